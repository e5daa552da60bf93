// Announcer: one Blowfish-CFB64 datagram per bot and event, and the bots' queries.
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* is the cipher the bots share
#include "irc.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conf.h"
#include "global.h"
#include "log.h"
#include "weft_misc.h"

// Event lines and replies to bot queries leave here as encrypted datagrams. irc_addbot fills the
// bot list, irc_init then opens the handles, and irc_free closes them and empties the list; a bot
// added after irc_init has no handle. Outgoing lines pass through irc_format and irc_send.
// Incoming datagrams reach irc_handler, which decrypts them for irc_input_cmd; that gathers
// session figures through irc_session_hook and replies to the asking bot alone. The send path
// works in static buffers, so it must not be entered by two threads at once.
ircbot_struct *ircbot_head = nullptr;
int ircbot_enabled = 0;
int (*irc_session_hook)(weft_t handle, irc_session_info *info) = nullptr;

namespace {

// One byte more than the longest line, for the terminator that vsnprintf and the query decoder
// write.
constexpr int kDatagramMax = IRC_LINE_MAX + 1;

weft_t irc_udp = nullptr;  // the unbound handle while it is open

// Formats into a line of at most IRC_LINE_MAX bytes; its length, or -1.
int irc_format(char *line, const char *format, va_list ap) {
  // vsnprintf returns the length the whole text would have had, not what it stored. A 1600-byte
  // line is stored as 1499 bytes plus the terminator, so the length is cut to 1499 below; the
  // newline at its end is then lost.
  int len = vsnprintf(line, kDatagramMax, format, ap);
  if (len < 0) return -1;
  return len > IRC_LINE_MAX ? IRC_LINE_MAX : len;
}

void irc_send(ircbot_struct *bot, const char *line, int len) {
  static unsigned char out[kDatagramMax];
  // active stays 1 after a handle closes, so the handle is tested as well. A length of 0 or the -1
  // of irc_format also ends here, which is why the callers pass it on unchecked.
  if (!bot->active || !bot->handle || len <= 0) return;
  // CFB keeps the length, so out needs no padding room and exactly len bytes are sent, without the
  // terminator.
  irc_crypt(&bot->key, reinterpret_cast<const unsigned char *>(line), out, len, BF_ENCRYPT);
  weft_output(bot->handle, reinterpret_cast<char *>(out), len);
}

const char *irc_basename(const char *path) {
  if (!path) return "";
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

struct irc_scan {
  const char *user;                     // only this user's sessions, or all when null
  std::vector<irc_session_info> found;  // sessions with a data socket
};

// Called by weft_find for the handles it walks. It returns 1 whether the session was taken or
// passed over, so one unsuitable handle does not change the result of the walk step.
int irc_scan_sub(weft_t handle, void *arg1, void *) {
  auto scan = static_cast<irc_scan *>(arg1);
  // Zeroed first, so a field that the hook leaves alone reads as null or 0 in the tests that
  // follow.
  irc_session_info info{};
  if (irc_session_hook(handle, &info) != 0 || !info.data || !info.user) return 1;
  if (scan->user && mystrccmp(info.user, scan->user) != 0) return 1;
  // The entry keeps the hook's pointers, not copies of the texts; they are used within the same
  // query and must not be stored beyond it.
  scan->found.push_back(info);
  return 1;
}

struct irc_rate {
  float in = 0, out = 0;
  bytes_t bytes_in = 0, bytes_out = 0;
};

irc_rate irc_rate_of(weft_t data) {
  irc_rate r;
  weft_get_cps(data, &r.in, &r.out);
  weft_get_bytes(data, &r.bytes_in, &r.bytes_out);
  return r;
}

// Sends one TOP line, one USER line per session moving data in the asked direction, and one BOT
// line with the sum and count. With no matching session the TOP and BOT lines still go out, with a
// total of 0.
void irc_answer_transfers(ircbot_struct *bot, bool upload, const std::vector<irc_session_info> &found, const char *serv,
                          const char *chan, const char *upart, const char *user) {
  const char *tag = upload ? "UPL" : "DWN";
  const char *dir = upload ? "UP" : "DOWN";
  irc_announce_one(bot, "%sTOP|IRCSERV=%s|CHAN=%s%s%s\n", tag, serv, chan, upart, user);
  double sum = 0;
  int count = 0;
  for (const irc_session_info &s : found) {
    // found holds sessions of both directions and idle ones, so the direction is filtered here and
    // not during the scan.
    if (s.xfer != (upload ? IRC_XFER_UP : IRC_XFER_DOWN)) continue;
    irc_rate r = irc_rate_of(s.data);
    // Directions are seen from the server: what a user uploads is the data socket's incoming side.
    float rate = upload ? r.in : r.out;
    bytes_t moved = upload ? r.bytes_in : r.bytes_out;
    std::string name = irc_field(s.user);
    std::string file = irc_field(irc_basename(s.path));
    // The width and precision pairs both pad and cut: "bob" is filled with nine blanks to 12
    // characters, and a longer name loses its tail, so USER and FILE have fixed byte widths.
    // CURRENT is the amount moved, where 3145728 bytes print as 3.00.
    irc_announce_one(bot, "%sUSER|USER=%-*.*s|FILE=%-*.*s|%s=%7.2f|CURRENT=%7.2f|IRCSERV=%s|CHAN=%s%s%s\n", tag, 12, 12,
                     name.c_str(), 20, 20, file.c_str(), dir, rate, static_cast<double>(moved) / 1048576.0, serv, chan,
                     upart, user);
    sum += rate;
    count++;
  }
  irc_announce_one(bot, "%sBOT|%s=%7.2f|TOTAL=%7d|IRCSERV=%s|CHAN=%s%s%s\n", tag, dir, sum / 1048576.0, count, serv,
                   chan, upart, user);
}

}  // namespace

// Keeps a value from breaking the line format, in which "|" separates fields and a newline ends
// the line: "a|b\n" becomes "a!b ". Null gives an empty string.
std::string irc_field(const char *value) {
  std::string s = value ? value : "";
  for (char &c : s) {
    if (c == '|')
      c = '!';
    else if (static_cast<unsigned char>(c) < 32 || c == 127)
      c = ' ';
  }
  return s;
}

void irc_crypt(const BF_KEY *key, const unsigned char *in, unsigned char *out, int len, int enc) {
  unsigned char ivec[8];
  // BF_cfb64_encrypt advances the vector it is given, so it works on a copy. Starting from the
  // same vector and num 0 makes each datagram decodable alone, even when others are lost or arrive
  // out of order.
  memcpy(ivec, IRC_START_VECTOR, sizeof ivec);
  int num = 0;
  BF_cfb64_encrypt(in, out, len, key, ivec, &num, enc);
}

void irc_addbot(const char *host, int port, const char *password) {
  if (!host || !password) return;
  // calloc leaves handle, pass and active at zero, which irc_send and irc_free rely on for a bot
  // that irc_init has not reached.
  auto bot = static_cast<ircbot_struct *>(calloc(1, sizeof(ircbot_struct)));
  if (!bot) return;
  bot->host = strdup(host);
  if (!bot->host) {
    free(bot);
    return;
  }
  bot->port = port;
  // Only the key schedule made from the password is stored; the caller's string is not referenced
  // afterwards.
  BF_set_key(&bot->key, static_cast<int>(strlen(password)), reinterpret_cast<const unsigned char *>(password));
  bot->next = ircbot_head;
  ircbot_head = bot;
}

int irc_init() { return irc_init(server_irc_src_port); }

int irc_init(int src_port) {
  consolef("[irc] src_port set to %d\n", src_port);
  // A copy, because weft_udp_new takes the port by address; the value it holds afterwards is the
  // local port logged for each bot.
  int port = src_port;
  unsigned long iface = server_bindif ? weft_addr(server_bindif) : 0;
  weft_t udp = weft_udp_new(&port, iface, WEFT_FLAG_FULFILL, nullptr);
  if (!udp) return -1;
  weft_set_handler(udp, irc_handler);
  weft_setbinary(udp);
  weft_grow_buffer(udp, IRC_LINE_MAX);  // a query may take a whole datagram, not the handle buffer size
  // Published before the descriptor is checked: on that early return the handle stays open, and
  // irc_handler or irc_free must still be able to find it.
  irc_udp = udp;
  // A socket that failed reports it on its own handle in the next cycle.
  if (weft_fileno(udp) < 0) return -1;
  for (ircbot_struct *bot = ircbot_head; bot; bot = bot->next) {
    consolef("[IrcBot] Readying host %s port %d (local %d)\n", bot->host, bot->port, port);
    // The bot is passed as user data, which is how irc_handler later knows whose key decrypts a
    // datagram. A bot whose bind gives null is skipped and does not fail the call.
    bot->handle = weft_udp_bind(udp, weft_addr(bot->host), bot->port, bot);
    if (bot->handle) {
      weft_grow_buffer(bot->handle, IRC_LINE_MAX);
      bot->active = 1;
      ircbot_enabled = 1;
    }
  }
  // The sub-handles carry the traffic from here on. The pointer is cleared before the close, so
  // irc_free cannot close this handle a second time.
  irc_udp = nullptr;
  weft_close(udp);
  return 0;
}

void irc_free() {
  ircbot_struct *bot = ircbot_head;
  while (bot) {
    // Read before the node is freed at the end of the round.
    ircbot_struct *next = bot->next;
    if (weft_t h = bot->handle) {
      // The bot is detached from its handle in both directions before the close, so a close event
      // that arrives later sees no user data and cannot touch freed memory.
      bot->handle = nullptr;
      weft_set_userdata(h, nullptr);
      weft_close(h);
    }
    free(bot->host);
    free(bot->pass);
    // The key is wiped with OPENSSL_cleanse because a plain memset just before free may be
    // optimised away.
    OPENSSL_cleanse(&bot->key, sizeof bot->key);
    free(bot);
    bot = next;
  }
  ircbot_head = nullptr;
  if (weft_t h = irc_udp) {
    irc_udp = nullptr;
    weft_close(h);
  }
  ircbot_enabled = 0;
}

void irc_announce(const char *format, ...) {
  static char line[kDatagramMax];
  if (!ircbot_enabled) return;
  va_list ap;
  va_start(ap, format);
  int len = irc_format(line, format, ap);
  va_end(ap);
  // The line is formatted once and then encrypted anew for each bot, since each has its own key.
  for (ircbot_struct *bot = ircbot_head; bot; bot = bot->next) irc_send(bot, line, len);
}

void irc_announce_one(ircbot_struct *bot, const char *format, ...) {
  static char line[kDatagramMax];
  if (!ircbot_enabled || !bot) return;
  va_list ap;
  va_start(ap, format);
  int len = irc_format(line, format, ap);
  va_end(ap);
  irc_send(bot, line, len);
}

// The user data is the bot for a sub-handle and null for the unbound socket, so the events use it
// to tell the two apart. A closed or lost handle is only forgotten here, and irc_send then skips
// that bot.
int irc_handler(weft_t handle, void *user_data, int event, int size, char *data) {
  auto bot = static_cast<ircbot_struct *>(user_data);
  switch (event) {
    case WEFT_CONNECTION_CLOSED:
      consolef("[irc] closed %p/%p\n", static_cast<void *>(handle), user_data);
      // Compared first, so an event for some other handle does not clear the one the bot now uses.
      if (bot && bot->handle == handle) bot->handle = nullptr;
      if (handle == irc_udp) irc_udp = nullptr;
      break;
    case WEFT_CONNECTION_CONNECTED: consolef("[irc] armed %p/%p\n", static_cast<void *>(handle), user_data); break;
    case WEFT_CONNECTION_LOST:
      if (bot) {
        consolef("[irc] lost udp bind %p %d:%s\n", static_cast<void *>(handle), size, data ? data : "");
        if (bot->handle == handle) bot->handle = nullptr;
      } else {
        consolef("[irc] failed to open UDP socket: %d:%s\n", size, data ? data : "");
      }
      if (handle == irc_udp) irc_udp = nullptr;
      break;
    case WEFT_BUFFER_EMPTY:
    case WEFT_BUFFER_USED: consolef("[irc] buffering events are ignored...\n"); break;
    case WEFT_INPUT: consolef("[irc] input '%s'\n", data ? data : ""); [[fallthrough]];
    case WEFT_BINARY: {
      consolef("[irc] input from %p/%p size %d\n", static_cast<void *>(handle), user_data, size);
      // The upper bound on size protects text: 1499 bytes and the terminator fill its 1500
      // exactly. Queries are also dropped while server_irccmds is off.
      if (!bot || !server_irccmds || size < 1 || size > IRC_LINE_MAX || !data) break;
      char text[kDatagramMax];
      irc_crypt(&bot->key, reinterpret_cast<const unsigned char *>(data), reinterpret_cast<unsigned char *>(text), size,
                BF_DECRYPT);
      text[size] = '\0';
      consolef("which is '%s'\n", text);
      irc_input_cmd(bot, text);
      break;
    }
    default: break;
  }
  return 0;
}

// A query is a command, a server name, a channel and an optional user, separated by blanks:
// "IRC_SPEED srv chan bob". The first two arguments are echoed so that the bot can route the
// answer; a query with fewer than three words is dropped without a reply.
void irc_input_cmd(ircbot_struct *bot, char *text) {
  const char *words[4] = {nullptr, nullptr, nullptr, nullptr};
  char *cursor = text;
  int n = 0;
  for (char *w; n < 4 && (w = misc_token_cut(&cursor, " \t\r\n", false, nullptr));) words[n++] = w;
  const char *cmd = words[0];
  if (!cmd || !words[2]) return;
  std::string serv = irc_field(words[1]);
  std::string chan = irc_field(words[2]);
  std::string user = words[3] ? irc_field(words[3]) : std::string();
  // The reply formats end in two %s, prefix and name; without a fourth word both are empty and the
  // USER field disappears.
  const char *upart = words[3] ? "|USER=" : "";

  bool bw = mystrccmp(cmd, "IRC_BW") == 0;
  bool speed = mystrccmp(cmd, "IRC_SPEED") == 0;
  bool up = mystrccmp(cmd, "IRC_UPLOADERS") == 0;
  bool down = mystrccmp(cmd, "IRC_DOWNLOADERS") == 0;
  if (!bw && !speed && !up && !down) return;  // IRC_REQUEST and anything else get no answer

  irc_scan scan;
  // The comparison uses the word as it was sent, while the reply carries the cleaned copy. It
  // points into text, which must stay unchanged until the scan is done.
  scan.user = words[3];
  // Without a hook the scan stays empty and the query is answered with zeros. The hook must be set
  // before this walk, since irc_scan_sub calls it unchecked.
  if (irc_session_hook) weft_find(irc_scan_sub, &scan, nullptr);

  if (bw || speed) {
    double in = 0, out = 0;
    for (const irc_session_info &s : scan.found) {
      irc_rate r = irc_rate_of(s.data);
      in += r.in;
      out += r.out;
    }
    // UP is the sum of incoming rates and DOWN of outgoing ones. IRC_BW shares this reply but
    // leaves the user out.
    irc_announce_one(bot, "CPS|UP=%7.2f|DOWN=%7.2f|TOTAL=%7.2f|IRCSERV=%s|CHAN=%s%s%s\n", in, out, in + out,
                     serv.c_str(), chan.c_str(), bw ? "" : upart, bw ? "" : user.c_str());
    return;
  }
  irc_answer_transfers(bot, up, scan.found, serv.c_str(), chan.c_str(), upart, user.c_str());
}

void irc_topup() {}
void irc_topdn() {}
void irc_wall() {}
void irc_logo() {}
void irc_server() {}

// A field value made safe; the text lives until the end of the announcing statement.
#define F(s) irc_field(s).c_str()

void irc_announce_start() { irc_announce("START|time=%lu\n", static_cast<unsigned long>(global_clock())); }

void irc_announce_stop() { irc_announce("STOP|msg=Shutting down\n"); }

void irc_announce_rehash(const char *user) { irc_announce("REHASH|user=%s\n", F(user)); }

void irc_announce_mkd(const char *section, const char *user, const char *dir) {
  irc_announce("MKD|section=%s|user=%s|dir=%s|time=screwyou\n", F(section), F(user), F(dir));
}

void irc_announce_rmd(const char *section, const char *user, const char *dir) {
  irc_announce("RMD|section=%s|user=%s|dir=%s|time=screwyou\n", F(section), F(user), F(dir));
}

void irc_announce_sfv(const char *section, const char *dir, const char *fname, const char *user, int count) {
  irc_announce("SFV|section=%s|dir=%s|fname=%s|user=%s|count=%d\n", F(section), F(dir), F(fname), F(user), count);
}

void irc_announce_mp3genre(const char *section, const char *year, const char *genre, const char *dir) {
  irc_announce("MP3GENRE|section=%s|year=%s|genre=%s|dir=%s\n", F(section), F(year), F(genre), F(dir));
}

void irc_announce_imdb(const char *section, const char *dir, const char *url) {
  irc_announce("IMDB|section=%s|dir=%s|URL=%s\n", F(section), F(dir), F(url));
}

void irc_announce_complete(const char *section, const char *user, const char *dir) {
  irc_announce("COMPLETE|section=%s|user=%s|dir=%s|size=0\n", F(section), F(user), F(dir));
}

void irc_announce_racernew(const char *section, const char *user, const char *group, const char *racers,
                           const char *dir, double speed) {
  irc_announce("RACERNEW|section=%s|user=%s|group=%s|racers=%s|dir=%s|speed=%0.2f\n", F(section), F(user), F(group),
               F(racers), F(dir), speed);
}

void irc_announce_racerstart(const char *section, const char *user, const char *group, const char *dir, double speed) {
  irc_announce("RACERSTART|section=%s|user=%s|group=%s|dir=%s|speed=%0.2f\n", F(section), F(user), F(group), F(dir),
               speed);
}

void irc_announce_racehalf(const char *section, const char *user, const char *group, int half, int files,
                           const char *dir, int racercnt, int mins, int secs) {
  irc_announce("RACEHALF|section=%s|user=%s|group=%s|half=%d|files=%d|dir=%s|racercnt=%d|mins=%d|secs=%d\n", F(section),
               F(user), F(group), half, files, F(dir), racercnt, mins, secs);
}

void irc_announce_raceend(const char *section, const char *dir, int racecnt, int hour, int min, int sec) {
  irc_announce("RACEEND|section=%s|dir=%s|racecnt=%d|hour=%d|min=%d|sec=%d\n", F(section), F(dir), racecnt, hour, min,
               sec);
}

void irc_announce_racerend(const char *section, int rank, const char *user, const char *group, int files, int total,
                           double speed, double megs, double percent, const char *time) {
  // The space flag reserves a column for the sign, so a speed of 1.5 prints as " 1.50". time skips
  // irc_field to keep its control bytes; null is replaced because %s must not get it.
  irc_announce(
      "RACEREND|section=%s|rank=%d|user=%s|group=%s|files=%d|total=%d|speed=%- 5.2f|megs=%- 3.2f|"
      "percent=%2.1f|time=%s\n",
      F(section), rank, F(user), F(group), files, total, speed, megs, percent, time ? time : "");
}

void irc_announce_nuke(const char *section, const char *dir, const char *nuker, int multiplier, const char *reason) {
  irc_announce("NUKE|section=%s|dir=%s|nuker=%s|multiplier=%d|reason=%s\n", F(section), F(dir), F(nuker), multiplier,
               F(reason));
}

void irc_announce_nukee(const char *section, const char *user, const char *group, int files, double mbytes,
                        double credits) {
  irc_announce("NUKEE|section=%s|user=%s|group=%s|files=%d|mbytes=%0.2f|credits=%0.2f\n", F(section), F(user), F(group),
               files, mbytes, credits);
}

void irc_announce_unnuke(const char *section, const char *dir, const char *nuker, int multiplier, const char *reason) {
  irc_announce("UNNUKE|section=%s|dir=%s|nuker=%s|multiplier=%d|reason=%s\n", F(section), F(dir), F(nuker), multiplier,
               F(reason));
}

void irc_announce_unnukee(const char *section, const char *user, const char *group, int files, double mbytes,
                          double credits) {
  irc_announce("UNNUKEE|section=%s|user=%s|group=%s|files=%d|mbytes=%0.2f|credits=%0.2f\n", F(section), F(user),
               F(group), files, mbytes, credits);
}

void irc_announce_wall(const char *user, const char *msg) { irc_announce("WALL|user=%s|msg=%s\n", F(user), F(msg)); }

void irc_announce_filled(const char *section, const char *user, const char *dir) {
  irc_announce("FILLED|section=%s|user=%s|dir=%s\n", F(section), F(user), F(dir));
}

void irc_announce_newday(double gbup, unsigned fup, unsigned sup, double gbdn, unsigned fdn, unsigned sdn) {
  irc_announce("NEWDAY|GBUP=%.2f|FUP=%u|SUP=%u|GBDN=%.2f|FDN=%u|SDN=%u\n", gbup, fup, sup, gbdn, fdn, sdn);
}
#undef F

// The ircbot blocks of the configuration come here.
namespace {
// The variable exists for its initializer, which runs during static initialization and registers
// irc_addbot, so no start-up code has to call this file before the configuration is read.
const bool ircbot_blocks_known = [] {
  conf_blocks.ircbot = irc_addbot;
  return true;
}();
}  // namespace
