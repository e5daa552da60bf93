// Announcements to bots in encrypted UDP datagrams, and the bots' queries.
// Results: int functions give 0, or -1; announcements return nothing; handlers follow weft.
#pragma once
#include <openssl/blowfish.h>

#include <string>

#include "weft.h"

// Starting vector of every datagram in both directions; the bots use the same.
inline constexpr unsigned char IRC_START_VECTOR[8] = {0x5e, 0x31, 0xa7, 0x0c, 0xd4, 0x92, 0x6b, 0xf8};
inline constexpr int IRC_LINE_MAX = 1499;  // longest line that one datagram carries

struct ircbot_struct {
  weft_t handle;        // the bot's UDP sub-handle, null when closed
  char *host;           // the bot's address as configured
  int port;             // the bot's UDP port
  char *pass;           // not used: the password is not kept
  int active;           // 1 once the handle exists
  BF_KEY key;           // made from the password
  ircbot_struct *next;  // next bot
};

extern ircbot_struct *ircbot_head;  // newest first
extern int ircbot_enabled;          // 1 when a bot's handle was opened

// What the bot queries need of one session, filled in by the session layer.
enum { IRC_XFER_NONE = 0, IRC_XFER_UP = 1, IRC_XFER_DOWN = 2 };
struct irc_session_info {
  const char *user;  // the session's user name
  weft_t data;       // socket of the newest data connection, null when none
  int xfer;          // IRC_XFER_*: what that connection carries
  const char *path;  // path of that transfer, null when none
};
// Session hook: fills info for a control connection's handle and returns 0, else -1.
extern int (*irc_session_hook)(weft_t handle, irc_session_info *info);

void irc_addbot(const char *host, int port, const char *password);  // new bot at the head of the list
int irc_init();                                                     // opens the bots' UDP handles; 0 or -1
int irc_init(int src_port);                                         // the same from another local port (0: any)
void irc_free();                                                    // closes the handles, empties the list
void irc_announce(const char *format, ...) __attribute__((format(printf, 1, 2)));  // one line to every bot
void irc_announce_one(ircbot_struct *bot, const char *format, ...)
    __attribute__((format(printf, 2, 3)));                                   // one line to one bot
int irc_handler(weft_t handle, void *bot, int event, int size, char *data);  // events of the bot handles
void irc_input_cmd(ircbot_struct *bot, char *text);                          // answers one decrypted query
void irc_crypt(const BF_KEY *key, const unsigned char *in, unsigned char *out, int len,
               int enc);                   // CFB64 from the vector
std::string irc_field(const char *value);  // value safe for a field: "|" to "!", control bytes to " "

// Periodic hooks: they send nothing.
void irc_topup();
void irc_topdn();
void irc_wall();
void irc_logo();
void irc_server();

// Event lines; string values go through irc_field (the race time text is the server's own, with its bold bytes).
void irc_announce_start();
void irc_announce_stop();
void irc_announce_rehash(const char *user);
void irc_announce_mkd(const char *section, const char *user, const char *dir);
void irc_announce_rmd(const char *section, const char *user, const char *dir);
void irc_announce_sfv(const char *section, const char *dir, const char *fname, const char *user, int count);
void irc_announce_mp3genre(const char *section, const char *year, const char *genre, const char *dir);
void irc_announce_imdb(const char *section, const char *dir, const char *url);
void irc_announce_complete(const char *section, const char *user, const char *dir);
void irc_announce_racernew(const char *section, const char *user, const char *group, const char *racers,
                           const char *dir, double speed);
void irc_announce_racerstart(const char *section, const char *user, const char *group, const char *dir, double speed);
void irc_announce_racehalf(const char *section, const char *user, const char *group, int half, int files,
                           const char *dir, int racercnt, int mins, int secs);
void irc_announce_raceend(const char *section, const char *dir, int racecnt, int hour, int min, int sec);
void irc_announce_racerend(const char *section, int rank, const char *user, const char *group, int files, int total,
                           double speed, double megs, double percent, const char *time);
void irc_announce_nuke(const char *section, const char *dir, const char *nuker, int multiplier, const char *reason);
void irc_announce_nukee(const char *section, const char *user, const char *group, int files, double mbytes,
                        double credits);
void irc_announce_unnuke(const char *section, const char *dir, const char *nuker, int multiplier, const char *reason);
void irc_announce_unnukee(const char *section, const char *user, const char *group, int files, double mbytes,
                          double credits);
void irc_announce_wall(const char *user, const char *msg);
void irc_announce_filled(const char *section, const char *user, const char *dir);
void irc_announce_newday(double gbup, unsigned fup, unsigned sup, double gbdn, unsigned fdn, unsigned sdn);

// Earlier names of the bot list, kept for the configuration tests.
using irc_botconf = ircbot_struct;
inline ircbot_struct *&irc_botconf_head = ircbot_head;
inline void irc_botconf_free() { irc_free(); }
