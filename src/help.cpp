// Syntax help texts, looked up by the first four letters of the command word.
#include "help.h"

#include <cctype>
#include <cstring>

#include "login.h"
#include "misc.h"
#include "socket.h"

namespace {

// Answers a help request for a command word with constant syntax lines. help_commands has
// help_get4letter turn the word into an upper-case, space-padded key, scans help_table for the
// entry whose four characters match, and sends that entry's lines in order. A word without an
// entry gets a 502 reply instead. Nothing is kept between calls.
struct help_entry {
  const char *key;           // four characters
  const char *const *lines;  // reply lines, null-terminated
};

// The macro appends the nullptr itself, because no length is stored and help_commands walks an
// array until it meets a null pointer. Without it that loop would run past the end.
#define HELP_LINES(name, ...) const char *const name[] = {__VA_ARGS__, nullptr}

HELP_LINES(h_abor, "214 Syntax: ABOR (abort operation)\r\n");
HELP_LINES(h_addu, "214 Syntax: ADDUSER <user> <pass> [ <pattern> ... ] (Create a new user)\r\n");
HELP_LINES(h_auth, "214 Syntax: AUTH <sp> TLS | TLS-C | SSL (secure the control connection)\r\n");
HELP_LINES(h_appe, "214 Syntax: APPE <sp> offset (restart command)\r\n");
HELP_LINES(h_ccsn, "214 Syntax: CCSN ON|OFF (For secure site to site mode)\r\n");
HELP_LINES(h_cdup, "214 Syntax: CDUP (change to parent directory)\r\n");
HELP_LINES(h_chgr, "214 Syntax: CHGRP [ <group> ] (list or set active group)\r\n");
HELP_LINES(h_chow, "214 Syntax: chown user path (Change owner of file or directory)\r\n");
HELP_LINES(h_cwd, "214 Syntax: CWD [ <sp> directory-name ]\r\n");
HELP_LINES(h_dele, "214 Syntax: DELE <sp> file-name\r\n");
HELP_LINES(h_delu, "214 Syntax: DELUSER <user> (Delete a user)\r\n");
HELP_LINES(h_dupe, "214 Syntax: DUPE [+-]<file> (List, +add or -remove <file> from DUPE-DB)\r\n");
HELP_LINES(h_give, "214 Syntax: GIVE <user> <amount> (Give <amount>MB of your credits to <user>)\r\n");
HELP_LINES(h_grou, "214 Syntax: GROUP [ <group> ] (list groups or members of a group)\r\n");
HELP_LINES(h_gtop, "214 Syntax: GTOP WEEK|ALL (Show amounts transfered by each group (unsorted))\r\n");
HELP_LINES(h_help, "214 Syntax: HELP [ <sp> <string> ]\r\n");
HELP_LINES(h_kick, "214 Syntax: KICK <user> (requires admin status)\r\n");
// In an FTP reply of several lines, "214-" announces more lines and "214 " with a space marks the
// last. A new option line must go before the closing one and keep the hyphen, or the client takes
// the reply as finished too early.
HELP_LINES(h_list, "214-Syntax: LIST [ <sp> path-name ]\r\n", "214-   <sp> options are:\r\n",
           "214-   <la1XWG> view options: long, show-dot, short, XML, dir-size, genre\r\n",
           "214-   <tNSIDr> sort: time, name, size, case-insensitive, dirs-first, reverse\r\n",
           "214-   <R> recursive\r\n", "214 Syntax: LIST [ <sp> path-name ]\r\n");
HELP_LINES(h_mkd, "214 Syntax: MKD <sp> path-name\r\n");
HELP_LINES(h_mode, "214 Syntax: MODE (specify transfer mode)\r\n");
HELP_LINES(h_msg, "214 Syntax: MSG [ <user> message ] (Check for, or send messages)\r\n");
HELP_LINES(h_new, "214 Syntax: NEW last|yymmdd (Show new uploads since LAST or DATE)\r\n");
HELP_LINES(h_nlst, "214 Syntax: NLST [ <sp> path-name ]\r\n");
HELP_LINES(h_noop, "214 Syntax: NOOP \r\n");
HELP_LINES(h_nuke, "214 Syntax: NUKE <directory> (Rename <dir> and remove upload credits)\r\n");
// PASSWD shortens to PASS, the key of the login command, so this text has the key PAS2 and is
// found by a word that begins with "pas2". USE2 and USER divide the two USER texts in the same
// way.
HELP_LINES(h_pas2, "214 Syntax: PASSWD old new (Change password from old to new)\r\n");
HELP_LINES(h_pass, "214 Syntax: PASS <sp> password\r\n");
HELP_LINES(h_pasv, "214 Syntax: PASV (set server in passive mode)\r\n");
HELP_LINES(h_port, "214 Syntax: PORT <sp> b0, b1, b2, b3, b4, b5\r\n");
HELP_LINES(h_prot, "214 Syntax: PROT P|C (Set data channel privacy level, Clear|Private)\r\n");
HELP_LINES(h_pwd, "214 Syntax: PWD (return current directory)\r\n");
HELP_LINES(h_quit, "214 Syntax: QUIT (terminate service)\r\n");
HELP_LINES(h_reha, "214 Syntax: REHASH (Re-read configuration file)\r\n");
HELP_LINES(h_renu, "214 Syntax: RENUSER <oldname> <newname> (Rename a user)\r\n");
HELP_LINES(h_reqf, "214 Syntax: REQFILLED <directory> (Announce completion of request)\r\n");
HELP_LINES(h_requ, "214 Syntax: REQUEST [directory] (Add a new request, or list current active)\r\n");
HELP_LINES(h_rest, "214 Syntax: REST <sp> offset (restart command)\r\n");
HELP_LINES(h_retr, "214 Syntax: RETR <sp> file-name\r\n");
HELP_LINES(h_rmd, "214 Syntax: RMD <sp> path-name\r\n");
HELP_LINES(h_rnfr, "214 Syntax: RNFR <sp> file-name\r\n");
HELP_LINES(h_rnto, "214 Syntax: RNTO <sp> file-name\r\n");
HELP_LINES(h_setc, "214 Syntax: SETCRED <user> <+-amount> (Set, add or remove <amount>MB credits from <user>)\r\n");
// The line that is filled with the right names; every other line is sent as it stands.
#define HELP_FLAGS_LINE "214- %s\r\n"
// HELP_FLAGS_LINE must stay an element of its own, since help_commands recognises it by comparing
// the whole string.
HELP_LINES(h_setf, "214-Syntax: SETFLAGS <user> <flags> (Set user's userflag level)\r\n",
           "214-  SITE SETFLAGS ftp UF_PUNISH|UF_DUPE   - To set it.\r\n",
           "214-  SITE SETFLAGS ftp +UF_PUNISH|UF_DUPE  - To ADD flags\r\n",
           "214-  SITE SETFLAGS ftp -UF_PUNISH|UF_DUPE  - To DEL flags\r\n",
           "214-  SITE SETFLAGS ftp UF_ALL|~UF_ADDUSER  - To set to ALL but ADDUSER\r\n",
           "214- Currently available flags are:\r\n", HELP_FLAGS_LINE, "214 HELP SETFLAGS.\r\n");
HELP_LINES(h_setg, "214 Syntax: SETGROUP <+-user> <group> (Add or remove user from group)\r\n");
HELP_LINES(h_seti, "214 Syntax: SETIP <user> <entry> <pattern> (Set user'sIP pattern)\r\n");
HELP_LINES(h_setl, "214 Syntax: SETLIMIT <user> <login|down|up> <limit> (Set user's limits)\r\n");
HELP_LINES(h_setp, "214 Syntax: SETPASS <user> <newpass>\r\n");
HELP_LINES(h_site, "214 Syntax: SITE site-cmd [ <sp> arguments ]\r\n");
HELP_LINES(h_size, "214 Syntax: SIZE <sp> (Display SIZE of file in bytes)\r\n");
HELP_LINES(h_stat, "214 Syntax: STAT [ <sp> path-name ]\r\n");
HELP_LINES(h_stor, "214 Syntax: STOR <sp> file-name\r\n");
HELP_LINES(h_syst, "214 Syntax: SYST (get type of operating system)\r\n");
HELP_LINES(h_tagl, "214 Syntax: TAGLINE [ <line> ] (Set your tag line)\r\n");
HELP_LINES(h_tcps, "214 Syntax: TCPSTAT (list TCP connections, admin)\r\n");
HELP_LINES(h_topd, "214 Syntax: TOPDOWN <day|week|month|all> TOP lists\r\n");
HELP_LINES(h_topu, "214 Syntax: TOPUP <day|week|month|all> TOP lists\r\n");
HELP_LINES(h_type, "214 Syntax: TYPE <sp> [ A | E | I | L ]\r\n");
HELP_LINES(h_upti, "214 Syntax: UPTIME (Display server uptime and statistics)\r\n");
HELP_LINES(h_use2, "214 Syntax: USER [ <user> ] (Show stats about current login or <user>\r\n");
HELP_LINES(h_user, "214 Syntax: USER <sp> username\r\n");
HELP_LINES(h_wall, "214 Syntax: WALL [ <line> ] (Display or Add <line> to Message Wall)\r\n");
HELP_LINES(h_who, "214 Syntax: WHO (list active connections)\r\n");

#undef HELP_LINES

// Keys are compared over exactly four bytes, so a three-letter command carries a trailing space,
// as in "CWD ", to match the padding of the lookup key. Keys must be unique, because the scan
// stops at the first match; the order of entries has no other effect.
const help_entry help_table[] = {
    {"ABOR", h_abor}, {"ADDU", h_addu}, {"APPE", h_appe}, {"AUTH", h_auth}, {"CCSN", h_ccsn}, {"CDUP", h_cdup},
    {"CHGR", h_chgr}, {"CHOW", h_chow}, {"CWD ", h_cwd},  {"DELE", h_dele}, {"DELU", h_delu}, {"DUPE", h_dupe},
    {"GIVE", h_give}, {"GROU", h_grou}, {"GTOP", h_gtop}, {"HELP", h_help}, {"KICK", h_kick}, {"LIST", h_list},
    {"MKD ", h_mkd},  {"MODE", h_mode}, {"MSG ", h_msg},  {"NEW ", h_new},  {"NLST", h_nlst}, {"NOOP", h_noop},
    {"NUKE", h_nuke}, {"PAS2", h_pas2}, {"PASS", h_pass}, {"PASV", h_pasv}, {"PORT", h_port}, {"PROT", h_prot},
    {"PWD ", h_pwd},  {"QUIT", h_quit}, {"REHA", h_reha}, {"RENU", h_renu}, {"REQF", h_reqf}, {"REQU", h_requ},
    {"REST", h_rest}, {"RETR", h_retr}, {"RMD ", h_rmd},  {"RNFR", h_rnfr}, {"RNTO", h_rnto}, {"SETC", h_setc},
    {"SETF", h_setf}, {"SETG", h_setg}, {"SETI", h_seti}, {"SETL", h_setl}, {"SETP", h_setp}, {"SITE", h_site},
    {"SIZE", h_size}, {"STAT", h_stat}, {"STOR", h_stor}, {"SYST", h_syst}, {"TAGL", h_tagl}, {"TCPS", h_tcps},
    {"TOPD", h_topd}, {"TOPU", h_topu}, {"TYPE", h_type}, {"UPTI", h_upti}, {"USE2", h_use2}, {"USER", h_user},
    {"WALL", h_wall}, {"WHO ", h_who},
};
// Adding or removing an entry stops the build until this number is changed too, so a row lost in
// an edit is noticed.
static_assert(sizeof(help_table) / sizeof(help_table[0]) == 62);

// The mask whose right names SETFLAGS lists: every bit but the lowest.
constexpr int HELP_FLAGS_MASK = -2;

}  // namespace

// key needs room for six bytes, five characters and the terminator, and word must not be null. "
// cwd" becomes "CWD" and two spaces; "adduser" becomes "ADDUS", of which the lookup uses "ADDU".
void help_get4letter(const char *word, char *key) {
  while (*word == ' ') word++;
  int i = 0;
  // The cast keeps bytes above 127 from reaching toupper as negative values, for which its
  // behaviour is undefined.
  for (; i < 5 && word[i]; i++) key[i] = (char)toupper((unsigned char)word[i]);
  for (; i < 5; i++) key[i] = ' ';
  key[5] = 0;
}

// Gives 0 once an entry was found and its lines were sent, and -1 after the 502 reply. What
// socket_print returns is not looked at.
int help_commands(login_node *login, const char *word) {
  // A null word is handled as an empty one: its key is all spaces, which matches no entry, so the
  // reply is 502.
  if (!word) word = "";
  char key[6];
  help_get4letter(word, key);
  for (const help_entry &entry : help_table) {
    if (memcmp(entry.key, key, 4) != 0) continue;
    for (const char *const *line = entry.lines; *line; line++) {
      // The text is compared rather than the address, since equal string literals need not share
      // one. The other lines are sent through "%s", so a percent sign in them would not be read as
      // a format.
      if (strcmp(*line, HELP_FLAGS_LINE) == 0)
        socket_print(login, HELP_FLAGS_LINE, flagstoa(HELP_FLAGS_MASK));
      else
        socket_print(login, "%s", *line);
    }
    return 0;
  }
  // The word is echoed as it was passed in, not as the shortened key.
  socket_print(login, "502 Sorry, no help for '%s'.\r\n", word);
  return -1;
}
