// The 220 greeting, the welcome screen of a login and SITE WHO.
#include "local_login.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "data.h"
#include "global.h"
#include "groups.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "quota.h"
#include "section.h"
#include "socket.h"

namespace {

// Each of the four colour strings is 10 bytes long and takes no room on the screen, yet printf
// counts those bytes in a field width. A width that pads coloured text must therefore be 10 larger
// for each colour change inside the text. ENDL drops the blue background before the line break.
#define WHITE "\33[1;37;44m"
#define BCYAN "\33[1;36;44m"
#define CYAN "\33[0;36;44m"
#define BBLUE "\33[1;34;44m"
#define ENDL "\33[0;40m\r\n"

const char *const BLANK_LINE =
    WHITE "                                                                                " ENDL;

// The attribute has its own declaration because GCC refuses one placed between a definition's
// parameter list and its body. It lets the compiler check the arguments against the format.
std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string strf(const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (len < 0) return std::string();
  // vsnprintf gives the length the full text would have had, not what it stored. Without the
  // clamp, a text of 3000 characters would make the string read past the 2048-byte buffer; with it
  // the first 2047 are kept.
  return std::string(buf, len < (int)sizeof(buf) ? len : (int)sizeof(buf) - 1);
}

// Copies the text out of ctime's shared static buffer and strips the newline it ends with, so the
// time can stand in the middle of a line. A time that ctime can't convert gives an empty string.
std::string ctime_text(time_t t) {
  char *s = ctime(&t);
  if (!s) return std::string();
  std::string r(s);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r;
}

// Zero takes the singular too, so 0 gives "0 login" and 2 gives "2 logins". A negative count turns
// into a large unsigned number and takes the plural.
const char *plural(unsigned n, const char *one, const char *many) { return n < 2 ? one : many; }

// The average rate of a transfer total in K/s, from whole bytes per second.
double rate_k(uint64_t bytes, uint32_t seconds) { return (double)(bytes / seconds) / 1024.0; }

// A blank line inside a reply holds one space: a client may stop at an empty
// line of a reply and wait for more before it reads the lines it already has.
constexpr char BLANK[] = " \r\n";

// The "230-" on the first line opens a multi-line FTP reply, and the lines after it need no code.
// None of the three welcome functions sends the closing "230 " line, so the reply is still open
// when they return.
void welcome_first(weft_t h) {
  weft_printf(h, "230- [ 1ST LOGIN ]\r\n");
  weft_printf(h, BLANK);
  weft_printf(h, "Welcome, this is your first login!\r\n");
  weft_printf(h, BLANK);
  weft_printf(h, "Do a SITE HELP to get info about the special site commands.\r\n");
  weft_printf(h, BLANK);
  weft_printf(h, "Be sure to check SITE COLOUR and SITE EXTRA\r\n");
  weft_printf(h, BLANK);
  weft_printf(h, "Have fun and upload lots :)\r\n");
  weft_printf(h, BLANK);
}

void welcome_plain(login_node *login, const quota_node *q) {
  weft_t h = login->handle;
  const char *site = server_greeting ? server_greeting : localhost_a;
  weft_printf(h, "230- [ LOGIN ]\r\n");
  weft_printf(h, BLANK);
  // Variable parts are joined into one string first, so that a single width such as %-40.40s can
  // pad or cut the whole phrase instead of each piece.
  std::string visit =
      strf("%s! This is your %d%s visit.", login->account.user, (int)q->login_times, postnumber((int)q->login_times));
  weft_printf(h, "Welcome to %s, %-40.40s\r\n", site, visit.c_str());
  weft_printf(h, "You last logged in at %s ", ctime_text(login->last_login).c_str());
  std::string from = strf("%s@%s", login->last_ident, weft_ntoa(login->last_host));
  weft_printf(h, "from %s\r\n", from.c_str());
  weft_printf(h, "Your Tagline is: %-32.32s\r\n", login->account.tagline);
  std::string member = strf("%s with active group %s", group_listgroups(login->account.user),
                            login->current_group ? login->current_group->name : "None");
  weft_printf(h, "You are member of %-50.50s\r\n", member.c_str());
  std::string allowed = strf("%d %s, %d %s and %d %s", (int)login->account.num_logins,
                             plural(login->account.num_logins, "login", "logins"), (int)login->account.num_uploads,
                             plural(login->account.num_uploads, "upload", "uploads"), (int)login->account.num_downloads,
                             plural(login->account.num_downloads, "download", "downloads"));
  weft_printf(h, "You are allowed %-35.35s simultaneusly.\r\n", allowed.c_str());
  if (login->account.level) weft_printf(h, "You have special access %-20.20s\r\n", flagstoa(login->account.level));
  // rate_k does an integer division by the seconds, so this test must stay in front of it. For
  // example, 3145728 bytes in 2 seconds print as 3.0 Mbytes at 1536.0 K/s.
  if (q->seconds_up) {
    std::string up = strf("%.1f Mbytes in %d Files at %.1f K/s", q->bytes_up / 1048576.0, (int)q->files_up,
                          rate_k(q->bytes_up, q->seconds_up));
    weft_printf(h, "You Uploaded:   %-40.40s\r\n", up.c_str());
  } else {
    weft_printf(h, "No Uploads until now.\r\n");
  }
  if (q->seconds_down) {
    std::string down = strf("%.1f Mbytes in %d Files at %.1f K/s", q->bytes_down / 1048576.0, (int)q->files_down,
                            rate_k(q->bytes_down, q->seconds_down));
    weft_printf(h, "You Downloaded: %-40.40s\r\n", down.c_str());
  } else {
    weft_printf(h, "No Downloads until now.\r\n");
  }
  weft_printf(h, BLANK);
  weft_printf(h, "Server has had %s uploaded.\r\n", byte_str(global_total_bytes_up));
  weft_printf(h, "Server has had %s downloaded.\r\n", byte_str(global_total_bytes_down));
  // A zero byte count means there is no top entry to show, and the line is left out. The divisor
  // is 2 to the power of 30.
  if (global_yubd)
    weft_printf(h, " Yesterday's top   up was %12.12s %7.2f GB in %5u files.\r\n", global_yuud,
                global_yubd / 1073741824.0, global_yufd);
  if (global_ydbd)
    weft_printf(h, " Yesterday's top down was %12.12s %7.2f GB in %5u files.\r\n", global_ydud,
                global_ydbd / 1073741824.0, global_ydfd);
  weft_printf(h, BLANK);
}

// Same content as welcome_plain, but each line has to fill exactly 80 visible columns or the blue
// background ends ragged. Changing a text or adding a colour means working out that line's field
// width again.
void welcome_colour(login_node *login, const quota_node *q) {
  weft_t h = login->handle;
  const char *site = server_greeting ? server_greeting : localhost_a;
  weft_printf(h, "230- [ LOGIN ]\r\n");
  weft_printf(h, "%s", BLANK_LINE);
  std::string visit = strf("%s" CYAN ", " BCYAN "%s" CYAN "! This is your " BCYAN "%d%s " CYAN "visit.", site,
                           login->account.user, (int)q->login_times, postnumber((int)q->login_times));
  // The phrase holds five colour changes, 50 bytes that don't show, so 117 leaves 67 visible
  // columns. With the 12 of " Welcome to " and the closing space that makes 80. The site name at
  // its start takes the WHITE set here.
  weft_printf(h, CYAN " Welcome to " WHITE "%-117.117s " ENDL, visit.c_str());
  // This line is finished by the next printf: 23 columns of text, 24 of ctime text and a space,
  // then "from " and 27 for the address, 80 together.
  weft_printf(h, CYAN " You last logged in at " BCYAN "%s ", ctime_text(login->last_login).c_str());
  std::string from = strf("%s@%s", login->last_ident, weft_ntoa(login->last_host));
  weft_printf(h, CYAN "from " BCYAN "%-27.27s" ENDL, from.c_str());
  weft_printf(h, CYAN " Your Tagline is: " BCYAN "%-45.45s                 " ENDL, login->account.tagline);
  std::string member = strf(BCYAN "%s " CYAN "with active group " BCYAN "%s", group_listgroups(login->account.user),
                            login->current_group ? login->current_group->name : "None");
  weft_printf(h, CYAN " You are member of %-91.91s" ENDL, member.c_str());
  std::string allowed =
      strf(BCYAN "%d %s" CYAN ", " BCYAN "%d %s " CYAN "and " BCYAN "%d %s " CYAN "simultaneusly.",
           (int)login->account.num_logins, plural(login->account.num_logins, "login", "logins"),
           (int)login->account.num_uploads, plural(login->account.num_uploads, "upload", "uploads"),
           (int)login->account.num_downloads, plural(login->account.num_downloads, "download", "downloads"));
  // Six colour changes take 60 of the 122 bytes, leaving 62 columns beside the 17 of the label and
  // the last space.
  weft_printf(h, CYAN " You are allowed %-122.122s " ENDL, allowed.c_str());
  if (login->account.level)
    weft_printf(h, CYAN " You have special access " BCYAN "%-55.55s" ENDL, flagstoa(login->account.level));
  if (q->seconds_up) {
    std::string up = strf(BCYAN "%.1f Mbytes " CYAN "in " BCYAN "%d Files " CYAN "at " BCYAN "%.1f K/s",
                          q->bytes_up / 1048576.0, (int)q->files_up, rate_k(q->bytes_up, q->seconds_up));
    // Five colour changes here: 113 less 50 is 63 columns, after a label of 17. The download line
    // uses the same sum.
    weft_printf(h, CYAN " You Uploaded:   %-113.113s" ENDL, up.c_str());
  } else {
    weft_printf(h, CYAN " No Uploads until now.                                                          " ENDL);
  }
  if (q->seconds_down) {
    std::string down = strf(BCYAN "%.1f Mbytes " CYAN "in " BCYAN "%d Files " CYAN "at " BCYAN "%.1f K/s",
                            q->bytes_down / 1048576.0, (int)q->files_down, rate_k(q->bytes_down, q->seconds_down));
    weft_printf(h, CYAN " You Downloaded: %-113.113s" ENDL, down.c_str());
  } else {
    weft_printf(h, CYAN " No Downloads until now.                                                        " ENDL);
  }
  weft_printf(h, "%s", BLANK_LINE);
  std::string total = strf("%s uploaded" CYAN ".", byte_str(global_total_bytes_up));
  weft_printf(h, CYAN " Server has had " BCYAN "%-65.65s         " ENDL, total.c_str());
  total = strf("%s downloaded" CYAN ".", byte_str(global_total_bytes_down));
  weft_printf(h, CYAN " Server has had " BCYAN "%-65.65s         " ENDL, total.c_str());
  if (global_yubd)
    weft_printf(h, CYAN " Yesterday's top   up was %12.12s %7.2f GB in %5u files.               " ENDL, global_yuud,
                global_yubd / 1073741824.0, global_yufd);
  if (global_ydbd)
    weft_printf(h, CYAN " Yesterday's top down was %12.12s %7.2f GB in %5u files.               " ENDL, global_ydud,
                global_ydbd / 1073741824.0, global_ydfd);
  weft_printf(h, "%s", BLANK_LINE);
  weft_printf(h, "230-\r\n");
}

}  // namespace

// Writes the greeting line into the caller's buffer, ends it with a zero byte and returns the
// length without that byte. A null buffer or a size of 0 returns 0 and writes nothing. A text that
// doesn't fit loses its end, line break included, so the buffer should have room for the whole
// line.
int local_greeting(char *buffer, size_t size, time_t now) {
  if (!buffer || size == 0) return 0;
  std::string line;
  // A raw greeting gets only the line break added, so the configured text has to bring its own
  // reply code.
  if (server_rawgreeting) {
    line = std::string(server_rawgreeting) + "\r\n";
  } else {
    const char *site = server_greeting ? server_greeting : weft_ntoa(localhost);
    line = std::string("220 ") + site + " FTP server (" LOCAL_VERSION " build " + std::to_string(LOCAL_BUILD) +
           " " LOCAL_FEATURES " " + (ctime(&now) ? ctime(&now) : "");
    // ctime's text ends in a newline, which would split the greeting in two. Cutting at the first
    // line break lets ") ready." close the bracket on the same line.
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.resize(cut);
    line += ") ready.\r\n";
  }
  size_t len = line.size() < size - 1 ? line.size() : size - 1;
  memcpy(buffer, line.data(), len);
  buffer[len] = 0;
  return (int)len;
}

// Picks one of the three screens. A login count of 0 or 1 gets the first-login text whatever the
// colour option says; without a quota record nothing is sent.
void local_login(login_node *login) {
  if (!login || !login->handle) return;
  quota_node *q = quota_getquota(login);
  if (!q) return;
  if (q->login_times < 2)
    welcome_first(login->handle);
  else if (login->account.options & OPTION_COLOUR)
    welcome_colour(login, q);
  else
    welcome_plain(login, q);
}

// Callback that local_site_who hands to login_find: s is the session being listed, asker the one
// who receives the row, and totals gathers sums across calls. A hidden session returns the same 1
// as a printed one.
int local_site_who_sub(login_node *s, void *asker_arg, void *totals_arg) {
  login_node *asker = static_cast<login_node *>(asker_arg);
  local_who_totals *totals = static_cast<local_who_totals *>(totals_arg);

  data_node *d = s->data;
  float cps = 0;
  unsigned percent = 0;
  // Totals are added before the stealth test below, so a transfer whose row is hidden still counts
  // in the sums under the table.
  if (d && d->handle) {
    totals->num_data++;
    float in = 0, out = 0;
    weft_get_cps(d->handle, &in, &out);
    totals->total_cps_in += in;
    totals->total_cps_out += out;
    cps = in + out;
    // The caps of 9999 here and 999 for the percentage keep the numbers inside their columns, so
    // the frame stays aligned.
    if (cps > 9999) cps = 9999;
    // A size of zero would be a division by zero, so the percentage then stays 0. Otherwise the
    // restart offset counts as done: offset 400 plus 100 moved of 1000 bytes gives 50.
    if (d->bytes) {
      bytes_t got = 0, sent = 0;
      weft_get_bytes(d->handle, &got, &sent);
      uint64_t moved = got ? got : sent;
      uint64_t p = (d->rest_value + moved) * 100 / d->bytes;
      percent = p > 999 ? 999 : (unsigned)p;
    }
  }

  const char *cwd = s->cwd ? s->cwd : "";
  std::string path = cwd;
  std::string stealth_path = cwd;
  // A session at the root with a named transfer is listed under the directory of that file. The
  // shown path goes through hide_path and is cut after its last slash, so "/a/b/c" becomes
  // "/a/b/"; a name with no slash shows an empty path.
  if (strcmp(cwd, "/") == 0 && d && d->name) {
    path = hide_path(static_cast<const char *>(d->name));
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // The section is looked up by the real directory, which is under the root.
    stealth_path = d->name;
    size_t rs = stealth_path.rfind('/');
    if (rs != std::string::npos) stealth_path.resize(rs + 1);
  }
  // The see-all flag counts whether it comes from the asker's own level or from the server
  // defaults; either one skips the stealth lookup.
  if (!((asker->account.level | server_defaultflags) & UF_SEEALL) && section_stealth(stealth_path.c_str())) return 1;

  const char *file = d && d->name ? path2file(static_cast<const char *>(d->name)) : "";
  // A star in front of the user name marks TLS on the control connection, one in front of the
  // speed marks it on the data connection.
  char tls_ctrl = weft_ssl_enabled(s->handle) ? '*' : ' ';
  char tls_data = d && d->handle && weft_ssl_enabled(d->handle) ? '*' : ' ';
  const char *verb = login_verb_name(s->last_command);
  // The asker's colour option decides, not that of the listed session, since the row is written to
  // the asker.
  if (asker->account.options & OPTION_COLOUR)
    weft_printf(asker->handle,
                BCYAN "|%c" CYAN "%-8.8s " BCYAN "|%c" CYAN "%5.0f %-3u" BCYAN "| " CYAN "%-4.4s %-12.12s " BCYAN
                      "| " CYAN "%-34.34s " BCYAN "|" ENDL,
                tls_ctrl, s->account.user, tls_data, cps, percent, verb, file, path.c_str());
  else
    weft_printf(asker->handle, "|%c%-8.8s |%c%5.0f %-3u| %-4.4s %-12.12s | %-34.34s |\r\n", tls_ctrl, s->account.user,
                tls_data, cps, percent, verb, file, path.c_str());
  return 1;
}

// Sends the table in order: frame, header, frame, one row per visible session from the callback,
// frame, then the sums. These can be printed only after login_find has returned, because the
// callback fills them.
int local_site_who(login_node *login) {
  if (!login || !login->handle) return 0;
  weft_t h = login->handle;
  const bool colour = (login->account.options & OPTION_COLOUR) != 0;
  std::string frame;
  if (colour) {
    frame = WHITE "+";
    // Four more dashes surround each run, so the cells are 10, 10, 19 and 36 wide, as in the plain
    // frame. The row formats in local_site_who_sub have to keep these widths.
    for (int dashes : {6, 6, 15, 32})
      frame += BCYAN "-" CYAN "-" BBLUE + std::string(dashes, '-') + CYAN "-" BCYAN "-" WHITE "+";
    frame += ENDL;
  } else {
    frame = "+----------+----------+-------------------+------------------------------------+\r\n";
  }
  weft_printf(h, "200- [ WHO ]\r\n");
  weft_printf(h, "%s", frame.c_str());
  if (colour)
    weft_printf(h, BCYAN "| " WHITE "USER     " BCYAN "| " WHITE "CPS   %%  " BCYAN "| " WHITE
                         "ACTION            " BCYAN "| " WHITE "CWD                                " BCYAN "|" ENDL);
  else
    weft_printf(h, "| USER     | CPS   %%  | ACTION            | CWD                                |\r\n");
  weft_printf(h, "%s", frame.c_str());
  local_who_totals totals{};
  totals.num_users = login_count_connections();  // with those whose session is not made yet
  login_find(local_site_who_sub, login, &totals);
  weft_printf(h, "%s", frame.c_str());
  weft_printf(h, "Total k/s Upload: %7.2f    Download: %7.2f   Total: %7.2f\r\n", totals.total_cps_in,
              totals.total_cps_out, totals.total_cps_in + totals.total_cps_out);
  if (colour)
    weft_printf(h, "Total users online:   %3u            Total active data:     %3u\r\n", totals.num_users,
                totals.num_data);
  else
    weft_printf(h, "Total users online: %3u              Total active data: %3u     \r\n", totals.num_users,
                totals.num_data);
  // The code must equal the one in "200-" above, as an FTP client takes a multi-line reply as
  // finished only at a line with the same code.
  socket_number(login, 200, "WHO");
  return 0;
}
