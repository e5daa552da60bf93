// The server's own address, raw reply lines and the numbered reply table.
#include "socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file.h"
#include "global.h"
#include "groups.h"
#include "local_login.h"
#include "log.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "quota.h"
#include "sitecust_run.h"
#include "topscreen.h"
#include "weft.h"

// Finds the server's IPv4 address, first from the configured bindif and otherwise from the host
// name, and ends the process when a name cannot be resolved. Until the last step localhost holds
// network byte order, and 0 means not found yet.
void socket_load() {
  localhost = 0;
  if (server_bindif) {
    // The configured text is kept as it was written, even when it is a name, because
    // greeting_or_address shows localhost_a when no greeting is set.
    snprintf(localhost_a, sizeof(localhost_a), "%s", server_bindif);
    struct in_addr addr;
    if (inet_aton(server_bindif, &addr)) {
      localhost = addr.s_addr;
    } else {
      // Text that inet_aton does not take as a numeric address is looked up as a host name. The
      // AF_INET test guards the 4-byte copy below, which fits an IPv4 address only.
      struct hostent *he = gethostbyname(server_bindif);
      if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
        printf("Can't determine bindif '%s' hostname: %s\n", server_bindif, strerror(errno));
        exit(1);
      }
      memcpy(&localhost, he->h_addr_list[0], 4);
    }
  }
  if (!localhost) {
    if (gethostname(localhost_a, sizeof(localhost_a)) != 0) {
      printf("Can't determine hostname: %s\n", strerror(errno));
      exit(1);
    }
    // gethostname need not end a name that it had to cut, so the last byte is set before the
    // buffer is used as a string.
    localhost_a[sizeof(localhost_a) - 1] = 0;
    struct hostent *he = gethostbyname(localhost_a);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
      printf("Can't determine hostname: %s\n", strerror(errno));
      exit(1);
    }
    uint32_t a;
    memcpy(&a, he->h_addr_list[0], 4);
    localhost = a;
  }
  localhost = ntohl((uint32_t)localhost);
  consolef("[socket] localhost is %s\n", weft_ntoa(localhost));
}

// Formats one raw reply and hands it to the session's handle, returning what weft_output returns,
// or 0 when nothing could be sent. The null test is relied on by the custom SITE commands:
// sitecust_exit clears the session of a running command, and its later end event still prints
// through here.
int socket_print(login_node *login, const char *format, ...) {
  // The buffer is static and shared by all callers, so its content lasts only until the next call.
  static char buffer[8192];
  if (!login || !login->handle) return 0;
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  if (len < 0) return 0;
  // vsnprintf returns the length the full text would have had. A text of 9000 bytes gives 9000
  // while the buffer holds 8191 and the ending zero, so the length is brought down to what was
  // written.
  if (len > (int)sizeof(buffer) - 1) len = sizeof(buffer) - 1;
  return weft_output(login->handle, buffer, len);
}

namespace {

// Colours of the screens, all on blue.
#define WHITE "\33[1;37;44m"
// The leading 1 means bright and the leading 0 resets attributes first, so CYAN also ends the
// brightness of a colour before it. Each code is 10 bytes long and takes no room on the screen,
// which matters wherever a padded field contains one.
#define BCYAN "\33[1;36;44m"
#define CYAN "\33[0;36;44m"
#define BBLUE "\33[1;34;44m"
// Goes back to a black background before the line break, so that the blue stops at the end of the
// row. It contains the CR LF itself; a colour row needs no other.
#define ENDL "\33[0;40m\r\n"

// The final line(s) of the reply being built.
char socket_buffer[8192];
// Length of the text in socket_buffer, where 0 means there is nothing to send. number() clears it
// before a reply is built, sends the buffer afterwards and clears it again.
int socket_len = 0;

// The format attribute lets the compiler check arguments against the format; GCC accepts it on a
// declaration but not on a definition, hence the separate line.
void reply(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Sets the reply text rather than sending it. A second call replaces the first, so a screen writes
// its body straight to the handle and leaves just its ending to this function; number() then sends
// that after the body.
void reply(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(socket_buffer, sizeof(socket_buffer), format, ap);
  va_end(ap);
  if (len < 0) len = 0;
  if (len > (int)sizeof(socket_buffer) - 1) len = sizeof(socket_buffer) - 1;
  socket_len = len;
}

std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a string, cut at 2047 bytes. The screens use it to join coloured pieces into one
// text that can then be padded and cut as a single field.
std::string strf(const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  if (len < 0) return std::string();
  return std::string(buf, len < (int)sizeof(buf) ? len : (int)sizeof(buf) - 1);
}

// A column of a colour frame: a run of middle dashes, or a title set in their place.
struct frame_col {
  // Counts only the middle of the column: four more dashes are always drawn around it. Not used
  // when a title is set.
  int dashes;
  const char *title;
};

// Draws one border row. A column is two dashes, the middle, two dashes and a "+", so a single
// column of 74 gives 1 + 78 + 1 = 80 visible characters. A title takes its own length plus 4 for
// the brackets and blanks: "TODAY" fills 9, the same as nine dashes.
std::string colour_frame(std::initializer_list<frame_col> cols) {
  std::string s = WHITE "+";
  for (const frame_col &c : cols) {
    s += BCYAN "-" CYAN "-";
    if (c.title)
      s += std::string(BBLUE "[ " CYAN) + c.title + BBLUE " ]";
    else
      s += BBLUE + std::string(c.dashes, '-');
    s += CYAN "-" BCYAN "-" WHITE "+";
  }
  return s + ENDL;
}

// The logout rule of "=" or "-" with a blank inside each corner.
std::string colour_logout_frame(char c) {
  // Two shaded characters on each side of 72 make 76, and the corners with their blanks add 4, so
  // the rule is 80 wide like the plain one in screen_logout.
  std::string s = WHITE "+ " BCYAN;
  s += c;
  s += CYAN;
  s += c;
  s += BBLUE + std::string(72, c) + CYAN;
  s += c;
  s += BCYAN;
  s += c;
  return s + WHITE " +" ENDL;
}

// The border across the whole screen is built on first use and kept, so the reference stays valid
// while the program runs.
const std::string &full_frame() {
  static const std::string s = colour_frame({{74, nullptr}});
  return s;
}

// Sends by length and without a format, so a percent sign in the text goes out unchanged.
void send_line(weft_t h, const std::string &line) { weft_output(h, const_cast<char *>(line.data()), (int)line.size()); }

// ctime returns a shared static buffer ending in a newline, or null for a time it cannot express.
// The text is copied at once and its line end removed, so it can stand in the middle of a row;
// null becomes an empty string.
std::string ctime_text(time_t t) {
  char *s = ctime(&t);
  if (!s) return std::string();
  std::string r(s);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
  return r;
}

// Zero takes the singular as well, so a limit of 0 reads "0 login".
const char *plural(unsigned n, const char *one, const char *many) { return n < 2 ? one : many; }

// A credit count, which may be below zero, as a byte text.
std::string credit_text(int64_t credits) {
  // The amount is negated as an unsigned number, because negating the lowest int64_t value
  // directly would overflow. For -1048576 the subtraction gives 1048576, and the minus sign is put
  // in front as text.
  if (credits < 0) return std::string("-") + misc_bytestr((uint64_t)0 - (uint64_t)credits);
  return misc_bytestr((uint64_t)credits);
}

// Falls back on the name or address that socket_load stored, so socket_load has to run before a
// logout screen is shown.
const char *greeting_or_address() { return server_greeting ? server_greeting : localhost_a; }

// 221: the logout screen.
void screen_logout(login_node *login, bool colour, time_t now) {
  // The body rows carry "221-", or no code at all, and go out directly; the closing "221 " line is
  // left in the reply buffer, so it comes last.
  weft_t h = login->handle;
  std::string when = ctime_text(now);
  weft_printf(h, "221- [ LOGOUT ]\r\n");
  if (!colour) {
    weft_printf(h, "   Hey %-8s\r\n", login->account.user);
    weft_printf(h, "   You Logged Out On: %s.\r\n", when.c_str());
    send_line(h, "+ " + std::string(76, '=') + " +\r\n");
    weft_printf(h, "   %s is waiting to see you soon %-8s\r\n", greeting_or_address(), login->account.user);
    send_line(h, "+ " + std::string(76, '-') + " +\r\n");
  } else {
    weft_printf(h, CYAN "   Hey " BCYAN "%-8s                                                                 " ENDL,
                login->account.user);
    // A ctime text without its newline is 24 characters long. The fixed field keeps the blue row
    // the same width even if the time came back empty.
    weft_printf(h, CYAN "   You Logged Out On: " BCYAN "%-24.24s" CYAN ".                                 " ENDL,
                when.c_str());
    send_line(h, colour_logout_frame('='));
    std::string inner =
        strf("%s " CYAN "is waiting to see you soon " BCYAN "%-8s", greeting_or_address(), login->account.user);
    // The width counts bytes, and the text holds two colour codes of 10 bytes each. Of the 96, 76
    // are therefore visible, and with three blanks before and one after the row is 80 wide. Adding
    // or removing a colour in the text means changing the 96 by 10.
    weft_printf(h, WHITE "   %-96.96s " ENDL, inner.c_str());
    send_line(h, colour_logout_frame('-'));
  }
  reply("221 Goodbye.\r\n");
}

// 226: the end of a transfer, with the account line for extra info.
void screen_transfer(login_node *login, bool colour) {
  // A session without a quota record, or one that has not switched extra info on, gets just the
  // plain completion line.
  quota_node *q = quota_getquota(login);
  if (!q || !(login->account.options & OPTION_EXTRA)) {
    reply("226 Transfer complete.\r\n");
    return;
  }
  if (login->status & LOGIN_ST_NEWMSG)
    weft_printf(login->handle, "226- You have new messages! Type SITE MSG to read.\r\n");
  // Both results are still in use when credit_text calls misc_bytestr again below, so that
  // function must keep at least three results valid at a time.
  const char *up = misc_bytestr(q->bytes_up);
  const char *down = misc_bytestr(q->bytes_down);
  // A negative ratio means that no ratio applies, so neither "1:n" nor a credit count is shown.
  if (q->ratio < 0) {
    if (!colour)
      reply("226 [ UP: %s ]=[ DN: %s ]=[ RATIO: NONE ]=[ CREDITS: UNLIMITED ]\r\n", up, down);
    else
      reply("226 " BBLUE "[ " WHITE "UP: " BCYAN "%s " BBLUE "]" WHITE "=" BBLUE "[ " WHITE "DN: " BCYAN "%s " BBLUE
            "]" WHITE "=" BBLUE "[ " WHITE "RATIO: " BCYAN "NONE " BBLUE "]" WHITE "=" BBLUE "[ " WHITE
            "CREDITS: " BCYAN "UNLIMITED " BBLUE "]" ENDL,
            up, down);
    return;
  }
  std::string credits = credit_text(q->credits);
  if (!colour)
    reply("226 [ UP: %s ]=[ DN: %s ]=[ RATIO: 1:%d ]=[ CREDITS: %s ]\r\n", up, down, q->ratio, credits.c_str());
  else
    reply("226 " BBLUE "[ " WHITE "UP: " BCYAN "%s " BBLUE "]" WHITE "=" BBLUE "[ " WHITE "DN: " BCYAN "%s " BBLUE
          "]" WHITE "=" BBLUE "[ " WHITE "RATIO: " BCYAN "1:%d " BBLUE "]" WHITE "=" BBLUE "[ " WHITE "CREDITS: " BCYAN
          "%s " BBLUE "]" ENDL,
          up, down, q->ratio, credits.c_str());
}

// 240: the message wall, up to its hint line.
void screen_wall(login_node *login, bool colour) {
  // Writes the wall without ending the reply. The callers add the following "200-" line: number()
  // for code 240, and screen_login when the wall is part of a login.
  weft_t h = login->handle;
  weft_printf(h, "200- [ WALL ]\r\n");
  // Both forms are 80 characters wide: the plain one is 78 dashes between two corners.
  std::string frame = colour ? full_frame() : "+" + std::string(78, '-') + "+\r\n";
  send_line(h, frame);
  for (int i = 0; i < 12; i++) {
    // Slots without a message are null and are passed over, so an empty wall shows just its two
    // borders and the hint.
    if (!global_mwm[i]) continue;
    if (!colour) {
      weft_printf(h, " <%s> %s\r\n", global_mwu[i], global_mwm[i]);
    } else {
      std::string inner = strf("%s" BBLUE "> " CYAN "%s", global_mwu[i], global_mwm[i]);
      // As in the logout screen, two colour codes take 20 of the 97 bytes. The 77 visible ones,
      // the two before and the blank after make 80.
      weft_printf(h, BBLUE " <" BCYAN "%-97.97s " ENDL, inner.c_str());
    }
  }
  send_line(h, frame);
  if (!colour)
    weft_printf(h, " Type SITE WALL <MESSAGE> to post a message.\r\n");
  else
    weft_printf(h, CYAN " Type " BCYAN "SITE WALL <MESSAGE> " CYAN
                        "to post a message.                                    " ENDL);
}

// 230: login accepted.
void screen_login(login_node *login, bool colour, const char *name) {
  // The setting governs more than the last login: with it off, the 230 message file, the wall and
  // the notice of waiting messages are left out too.
  if (server_showlastlogin) {
    local_login(login);
    file_checkmessage(login, 230);
    // The wall needs both a configured path and the switch for showing it at login.
    if (server_wallpath && server_walllogin) {
      screen_wall(login, colour);
      weft_printf(login->handle, "200-\r\n");
    }
    file_hasmessages(login);
  }
  // Set after the calls above, since the reply buffer is shared: had it been filled first, a
  // numbered reply sent by one of them would have replaced it.
  reply("230 User %s logged in.\r\n", name);
}

// 214: the SITE HELP screen.
struct help_row {
  // A blank, "+" for a gadmin command or "*" for an admin command, as the legend in
  // screen_site_help explains. It is only printed; no right is checked by it.
  char marker;
  const char *command;
  const char *desc;
};

// A row with a null command ends each of these tables, and help_rows depends on it to stop. The
// plain and colour screens have their own lists, so a change to a command they share has to be
// made in both.
const help_row help_general_plain[] = {{' ', "COLOUR <ON/OFF>", "Turn colours on/off"},
                                       {' ', "EXTRA <ON/OFF>", "Turn extra messages and info on/off"},
                                       {' ', "GIVE <USER> <AMOUNT>", "Give <AMOUNT> MB of your credits to <USER>"},
                                       {' ', "HELP <COMMAND>", "Show this screen, show more help about <COMMAND>"},
                                       {' ', "INCOMPLETES", "Show currently incomplete releases"},
                                       {' ', "MSG <USER> <MESSAGE>", "Read message(s), send <MESSAGE> to <USER>"},
                                       {' ', "NEW <LAST/YYMMDD/##>", "Show new uploads"},
                                       {' ', "PASSWD <OLD> <NEW>", "Change password from <OLD> to <NEW>"},
                                       {' ', "RACES", "Show current races"},
                                       {' ', "SECTION", "Show current section and settings."},
                                       {' ', "TAGLINE <TAGLINE>", "Show tagline; set tagline to <TAGLINE>"},
                                       {' ', "TOPUP <D/W/M/A>", "Show usertop upload <DAY/WEEK/MONTH/ALLTIME>"},
                                       {' ', "TOPDN <D/W/M/A>", "Show usertop download <DAY/WEEK/MONTH/ALLTIME>"},
                                       {' ', "WALL <MESSAGE>", "Show messagewall, write <MESSAGE> on messagewall"},
                                       {' ', "WHO", "Show online users"},
                                       {' ', "REQUEST <DIR>", "Request <DIR> or list requests"},
                                       {' ', "REQFILLED <DIR>", "Announce completed request"},
                                       {0, nullptr, nullptr}};

// Differs from the plain list by the additional LAST row.
const help_row help_general_colour[] = {{' ', "COLOUR <ON/OFF>", "Turn colours on/off"},
                                        {' ', "EXTRA <ON/OFF>", "Turn extra messages and info on/off"},
                                        {' ', "GIVE <USER> <AMOUNT>", "Give <AMOUNT> MB of your credits to <USER>"},
                                        {' ', "HELP <COMMAND>", "Show this screen, show more help about <COMMAND>"},
                                        {' ', "INCOMPLETES", "Show currently incomplete releases"},
                                        {' ', "LAST <USER>", "Show last <X> users who logged in"},
                                        {' ', "MSG <USER> <MESSAGE>", "Read message(s), send <MESSAGE> to <USER>"},
                                        {' ', "NEW <LAST/YYMMDD/##>", "Show new uploads"},
                                        {' ', "PASSWD <OLD> <NEW>", "Change password from <OLD> to <NEW>"},
                                        {' ', "RACES", "Show current races"},
                                        {' ', "SECTION", "Show current section and settings."},
                                        {' ', "TAGLINE <TAGLINE>", "Show tagline; set tagline to <TAGLINE>"},
                                        {' ', "TOPUP <D/W/M/A>", "Show usertop upload <DAY/WEEK/MONTH/ALLTIME>"},
                                        {' ', "TOPDN <D/W/M/A>", "Show usertop download <DAY/WEEK/MONTH/ALLTIME>"},
                                        {' ', "WALL <MESSAGE>", "Show messagewall, write <MESSAGE> on messagewall"},
                                        {' ', "WHO", "Show online users"},
                                        {' ', "REQUEST <DIR>", "Request <DIR> or list requests"},
                                        {' ', "REQFILLED <DIR>", "Announce completed request"},
                                        {0, nullptr, nullptr}};

// Used for both the plain and the colour screen, as is help_group.
const help_row help_admin[] = {{'*', "CHOWN <USER> <PATH>", "Change owner of file or directory"},
                               {'*', "NUKE <DIR> <MULTI> <RSN>", "Nuke a release"},
                               {'*', "UNNUKE <DIR> <MUL> <RSN>", "UnNuke a release"},
                               {'*', "REHASH", "Re-read configuration file"},
                               {'*', "TCPSTAT", "Show active TCPIP connections"},
                               {'*', "DUPE [+/-]<FILE>", "List, +add or -remove <FILE> from dupe-database"},
                               {0, nullptr, nullptr}};

const help_row help_user_plain[] = {
    {' ', "USER [USER]", "Show all users, show info about <USER>"},
    {'+', "ADDUSER <USR> <PW> <IPS>", "Create a new user"},
    {'+', "DELUSER <USR>", "Delete an existing user"},
    {'+', "RENUSER <USR> <NEW>", "Rename an existing user"},
    {'+', "SETLIMIT <USR> <LDU> <#>", "Set user's <login|down|up> limit"},
    {'*', "SETFLAGS <USR> <UF>", "Set user's userflag level"},
    {'+', "SETPASS <USER> <NEWPASS>", "Set user's password"},
    {'+', "SETRATIO <USER> <RATIO>", "Set user's ul/dl ratio, -1 = no ratio"},
    {'+', "SETIP <USER> <#> <ID@IP>", "Set user's ident@ip pattern on entry <#>"},
    {'*', "SETCRED <USER> +/-<AMNT>", "Set, +add or -remove <AMNT>MB credits from <USER>"},
    {'*', "KICK <USER>", "Kick user off the server"},
    {0, nullptr, nullptr}};

// Besides small differences in wording, this list has no SETFLAGS row, which the plain one has.
const help_row help_user_colour[] = {
    {' ', "USER [USER]", "Show all users, show info about <USER>"},
    {'+', "ADDUSER <USR> <PW> <IPS>", "Create a new user"},
    {'+', "DELUSER <USR>", "Delete an existing user"},
    {'+', "RENUSER <USR> <NEW>", "Rename an existing user"},
    {'+', "SETLIMIT <USR> <LDU> <#>", "Set users <login|down|up> limit"},
    {'+', "SETPASS <USER> <NEWPASS>", "Set users password"},
    {'+', "SETRATIO <USER> <RATIO>", "Set users ul/dl ratio, -1 = no ratio"},
    {'+', "SETIP <USER> <#> <ID@IP>", "Set users ident@ip pattern on entry <#>"},
    {'*', "SETCRED <USER> +/-<AMNT>", "Set, +add or -remove <AMNT>MB credits from <USER>"},
    {'*', "KICK <USER>", "Kick user off the server"},
    {0, nullptr, nullptr}};

const help_row help_group[] = {{' ', "CHGRP <GROUP>", "Show available groups, set active group"},
                               {'+', "GROUPINFO <GROUP>", "Show info about group"},
                               {'*', "GROUPLIST", "Show groups"},
                               {'*', "GROUPADD <GROUP> [...]", "Add a new group"},
                               {'*', "GROUPDEL <GROUP>", "Delete a group"},
                               {'*', "GROUPUSER <GRP> +-<USER>", "Add/remove a user from a group"},
                               {'*', "GTAGLINE <TAGLINE>", "Display & set active group's tagline to <TAGLINE>"},
                               {'*', "GTOPUP <D/W/M/A>", "Show grouptop uploads <DAY/WEEK/MONTH/ALLTIME>"},
                               {'*', "GTOPDN <D/W/M/A>", "Show grouptop downloads <DAY/WEEK/MONTH/ALLTIME>"},
                               {0, nullptr, nullptr}};

// Prints one titled part of the help screen. A row is 1 + 1 + 24 + 3 + 50 + 1 = 80 characters. The
// fields pad but do not cut, so a command above 24 or a description above 50 characters pushes the
// right border out.
void help_rows(weft_t h, const char *heading, const help_row *rows) {
  weft_printf(h, "%s", heading);
  for (; rows->command; rows++) weft_printf(h, "|%c%-24s - %-50s|\r\n", rows->marker, rows->command, rows->desc);
}

// Here colour selects the row lists only; the screen itself is sent without colour codes.
void screen_site_help(login_node *login, bool colour) {
  weft_t h = login->handle;
  weft_printf(h, "200- [ HELP ]\r\n");
  weft_printf(h, ".------------------------------------------------------------------------------.\r\n");
  weft_printf(h, "| SPECIAL SITE COMMANDS   (+ =>'s gadmin command, * =>'s admin command)        |\r\n");
  weft_printf(h, "|------------------------------------------------------------------------------|\r\n");
  help_rows(h, "|-[ GENERAL COMMANDS ]---------------------------------------------------------|\r\n",
            colour ? help_general_colour : help_general_plain);
  help_rows(h, "|-[ ADMIN COMMANDS ]-----------------------------------------------------------|\r\n", help_admin);
  help_rows(h, "|-[ USER RELATED COMMANDS ]----------------------------------------------------|\r\n",
            colour ? help_user_colour : help_user_plain);
  help_rows(h, "|-[ GROUP RELATED COMMANDS ]---------------------------------------------------|\r\n", help_group);
  // Writes its own heading and rows straight to the handle, and nothing when no custom command is
  // configured. It has to stand before the closing border, as its rows belong inside the box.
  sitecust_help(login);
  weft_printf(h, "|------------------------------------------------------------------------------|\r\n");
  weft_printf(h, "| Type SITE HELP <COMMAND> for more info about <COMMAND>                       |\r\n");
  weft_printf(h, "`------------------------------------------------------------------------------'\r\n");
  reply("200 Direct comments to %s.\r\n", server_email ? server_email : "");
}

// 3200 to 3290: the top-list screens, plain and colour.
typedef void (*top_screen)(login_node *, int, char *);
struct top_entry {
  int code;
  top_screen mono;
  top_screen colour;
};
// Within a period the upload list comes first and the download list 10 higher: 3240 is the month's
// uploads and 3250 its downloads. The last two are the lists without a period in their names.
const top_entry top_screens[] = {
    {3200, local_user_top_up_day_mono, local_user_top_up_day_colour},
    {3210, local_user_top_down_day_mono, local_user_top_down_day_colour},
    {3220, local_user_top_up_week_mono, local_user_top_up_week_colour},
    {3230, local_user_top_down_week_mono, local_user_top_down_week_colour},
    {3240, local_user_top_up_month_mono, local_user_top_up_month_colour},
    {3250, local_user_top_down_month_mono, local_user_top_down_month_colour},
    {3260, local_user_top_up_alltime_mono, local_user_top_up_alltime_colour},
    {3270, local_user_top_down_alltime_mono, local_user_top_down_alltime_colour},
    {3280, local_user_top_up_mono, local_user_top_up_colour},
    {3290, local_user_top_down_mono, local_user_top_down_colour},
};

// Only an exact code matches; 3205 gives null, and number() then goes on to its own switch.
const top_entry *top_find(int code) {
  for (const top_entry &e : top_screens)
    if (e.code == code) return &e;
  return nullptr;
}

// 6500: the newest uploads.
void screen_new(login_node *login, bool colour, time_t now) {
  weft_t h = login->handle;
  weft_printf(h, "200- [ NEW ]\r\n");
  // The column widths 10, 4 and 50 grow by four dashes each to 14, 8 and 54, which are the row
  // fields of 12, 6 and 52 with a blank on each side. With four corners that is 80.
  std::string frame = colour ? colour_frame({{10, nullptr}, {4, nullptr}, {50, nullptr}})
                             : "+--------------+--------+------------------------------------------------------+\r\n";
  send_line(h, frame);
  if (!colour)
    weft_printf(h, "| %-12.12s | %6.6s | %-52.52s |\r\n", "USERNAME", "AGE", "NAME");
  else
    weft_printf(h, BCYAN "| " WHITE "%-12.12s " BCYAN "| " WHITE "%6.6s " BCYAN "| " WHITE "%-52.52s " BCYAN "|" ENDL,
                "USERNAME", "AGE", "NAME");
  send_line(h, frame);
  // Goes from the highest of the 30 slots down to slot 0, leaving out empty ones.
  for (int i = 29; i >= 0; i--) {
    if (!global_newn[i]) continue;
    const char *age = idletime(now - global_newd[i]);
    if (!colour)
      weft_printf(h, "| %-12.12s | %6.6s | %-52.52s |\r\n", global_newu[i], age, global_newn[i]);
    else
      weft_printf(h, BCYAN "| %-12.12s | " CYAN "%6.6s " BCYAN "| " CYAN "%-52.52s |" ENDL, global_newu[i], age,
                  global_newn[i]);
  }
  send_line(h, frame);
  reply("200 NEW command successful.\r\n");
}

// 6300, 6200, 6400: the dupe listing.
std::string dupe_frame(bool colour) {
  // The middles 45, 3, 5 and 6 become columns of 49, 7, 9 and 10, matching the plain border. The
  // fields in dupe_row and the heading printed for 6300 must keep to these widths.
  if (colour) return colour_frame({{45, nullptr}, {3, nullptr}, {5, nullptr}, {6, nullptr}});
  return "+-------------------------------------------------+-------+---------+----------+\r\n";
}

// The row is set as the whole reply and not written to the handle, so each entry needs its own
// 6200 call.
void dupe_row(const dupe_node *d, bool colour, time_t now) {
  const char *age = idletime2(now - d->time);
  // This size is a marker for a directory and not a byte count, so it must be tested before the
  // division below.
  if (d->filesize == DUPE_DIRECTORY) {
    if (!colour)
      reply("| %-47.47s | %5s | %-7.7s | %-8.8s |\r\n", d->filename, "<dir>", age, d->username);
    else
      reply(BCYAN "| %-47.47s | " CYAN "%5s " BCYAN "| " CYAN "%-7.7s " BCYAN "| " CYAN "%-8.8s |" ENDL, d->filename,
            "<dir>", age, d->username);
    return;
  }
  // 1572864 bytes show as 1.5. The size field is six wide with no blank in front, one more than
  // the "<dir>" field, and still fills the column of 7.
  double mb = d->filesize / 1048576.0;
  if (!colour)
    reply("| %-47.47s |%6.1f | %-7.7s | %-8.8s |\r\n", d->filename, mb, age, d->username);
  else
    reply(BCYAN "| %-47.47s |" CYAN "%6.1f " BCYAN "| " CYAN "%-7.7s " BCYAN "| " CYAN "%-8.8s |" ENDL, d->filename, mb,
          age, d->username);
}

// 211: the colour account card of a user record.
std::string stats_head_frame() {
  // Has the same column widths as the untitled border that ends card_stats: "WEEKLY" in its
  // brackets takes 10, "MONTHLY" and "ALLTIME" 11 each. Another title length would shift the
  // corners away from the rows.
  return colour_frame({{13, nullptr}, {0, "TODAY"}, {0, "WEEKLY"}, {0, "MONTHLY"}, {0, "ALLTIME"}});
}

// Shows the counters in units of 1048576 bytes. A day field is 2 + 6 + 3 + 2 = 13 characters,
// equal to the border's 9 dashes plus 4; the wider periods follow the same rule.
void card_stats(weft_t h, const quota_node *q) {
  const double mb = 1048576.0;
  send_line(h, stats_head_frame());
  weft_printf(h, BCYAN "|" CYAN "       Uploaded  " BCYAN "|  %6.1f Mb  |  %7.1f Mb  |  %8.1f Mb  |  %8.1f Mb  |" ENDL,
              q->bytes_up_day / mb, q->bytes_up_week / mb, q->bytes_up_month / mb, q->bytes_up / mb);
  weft_printf(h,
              CYAN "|     Downloaded  |" BCYAN "  %6.1f Mb  " CYAN "|" BCYAN "  %7.1f Mb  " CYAN "|" BCYAN
                   "  %8.1f Mb  " CYAN "|" BCYAN "  %8.1f Mb  " CYAN "|" ENDL,
              q->bytes_down_day / mb, q->bytes_down_week / mb, q->bytes_down_month / mb, q->bytes_down / mb);
  weft_printf(h, BCYAN "|" CYAN "      Got Nuked  " BCYAN
                       "|     0.0 Mb  |      0.0 Mb  |       0.0 Mb  |       0.0 Mb  |" ENDL);
  send_line(h, colour_frame({{13, nullptr}, {9, nullptr}, {10, nullptr}, {11, nullptr}, {11, nullptr}}));
}

void card_last_login(weft_t h, const login_node *rec) {
  std::string when = ctime_text(rec->account.time);
  weft_printf(h, BCYAN "| " CYAN "Last Login: " BCYAN "%-29s", when.c_str());
  // User and address are joined first, so that the pair is padded and cut to 29 as one field. The
  // row is then 14 + 29 + 6 + 29 + 2 = 80 wide.
  std::string from = strf("%s@%s", rec->account.ident, weft_ntoa(rec->account.host));
  weft_printf(h, " " CYAN "from " BCYAN "%-29.29s |" ENDL, from.c_str());
}

// login is the session that reads the card and rec the account shown; they may be the same record.
// Output goes to login's handle, and rec is only read for its data.
void screen_card(login_node *login, const login_node *rec, time_t now) {
  weft_t h = login->handle;
  weft_printf(h, "200- [ USER ]\r\n");
  std::string head = colour_frame({{16, nullptr}, {53, nullptr}});
  send_line(h, head);
  weft_printf(h, BCYAN "| " CYAN "Username: " BCYAN "%-8s |" CYAN " Tagline: " BCYAN "%-46s |" ENDL, rec->account.user,
              rec->account.tagline);
  // An account record without an active group is looked up by user name instead; if that finds
  // nothing either, "None" is shown.
  group *g = rec->current_group ? rec->current_group : group_findcurr_byname(rec->account.user);
  std::string name = g ? g->name : "None";
  std::string groups = group_listgroups(rec->account.user);
  weft_printf(h, BCYAN "| " CYAN "Actv Grp: " BCYAN "%-8s |" CYAN "  Groups: " BCYAN "%-46s |" ENDL, name.c_str(),
              groups.c_str());
  send_line(h, head);
  quota_node *q = quota_getquota(rec);
  // The full card is for the user's own record or for a reader with the UF_STAT level bit. Own is
  // decided by comparing pointers, so a copy of the session's record would count as someone
  // else's.
  bool own = rec == login || (login->account.level & UF_STAT);
  if (own) {
    // Without a quota record the transfer table and the ratio row are left out, while the limits
    // and login details still follow.
    if (q) {
      card_stats(h, q);
      send_line(h, full_frame());
      if (q->ratio < 0)
        weft_printf(h,
                    BCYAN "| Ratio disabled" CYAN ", " BCYAN
                          "%4d Times Logged In                                         |" ENDL,
                    q->login_times);
      else
        weft_printf(h,
                    BCYAN "| Ratio 1:%d" CYAN ", " BCYAN "Credits %9.1f Mb" CYAN ", " BCYAN "%4.1f Mb Free/Day" CYAN
                          ", " BCYAN "%4d Times Logged In      |" ENDL,
                    q->ratio, q->credits / 1048576.0, q->daily / 1048576.0, q->login_times);
    }
    send_line(h, full_frame());
    std::string limits = strf(BCYAN "%d %s" CYAN ", " BCYAN "%d %s " CYAN "and " BCYAN "%d %s", rec->account.num_logins,
                              plural(rec->account.num_logins, "login", "logins"), rec->account.num_uploads,
                              plural(rec->account.num_uploads, "upload", "uploads"), rec->account.num_downloads,
                              plural(rec->account.num_downloads, "download", "downloads"));
    // The limits text contains five colour codes, so 50 of the 105 bytes are invisible and 55
    // remain. With the 18 characters before and the 7 after, the row is 80 wide.
    weft_printf(h, BCYAN "| " CYAN "Session Limits: %-105.105s      |" ENDL, limits.c_str());
    send_line(h, full_frame());
    if (server_usermatch) {
      int n = 0;
      for (int i = 0; i < USER_MATCHIP_NUM; i++) {
        char c = rec->account.matchip[i][0];
        // A slot counts as empty when it starts with a zero byte or with a line end.
        if (c == 0 || c == '\r' || c == '\n') continue;
        // The number counts the patterns shown and not the slots: if only slots 0 and 3 are
        // filled, they appear as 1 and 2.
        weft_printf(h, BCYAN "| " CYAN "IP Pattern %d: " BCYAN "%-62s |" ENDL, ++n, rec->account.matchip[i]);
      }
    }
    send_line(h, full_frame());
    send_line(h, full_frame());
    // Zero here stands for an account that has never logged in, so no times are printed for it.
    if (rec->account.idle) {
      card_last_login(h, rec);
      if (login_isloggedin(rec->account.user)) {
        weft_printf(h, BCYAN "| User is logged in.                                                           |" ENDL);
      } else {
        weft_printf(h, BCYAN "| " CYAN "Last Logout: " BCYAN "%s", ctime_text(rec->account.logoff_time).c_str());
        std::string ago = strf("%s ago", idletime(now - rec->account.idle));
        weft_printf(h, " " CYAN "which was " BCYAN "%-23.23s      |" ENDL, ago.c_str());
      }
    } else {
      weft_printf(h, BCYAN "| User has never logged in.                                                    |" ENDL);
    }
  } else {
    // Other readers get the transfer totals and the last login, but not the ratio, the session
    // limits or the IP patterns.
    if (q) card_stats(h, q);
    send_line(h, full_frame());
    if (rec->account.idle) {
      card_last_login(h, rec);
      if (login_isloggedin(rec->account.user)) {
        weft_printf(h, CYAN ", " BCYAN "user is logged in.                |" ENDL);
      } else {
        // Counted from account.time, the same login time that card_last_login has just printed.
        std::string ago = strf("%s ago", idletime(now - rec->account.time));
        weft_printf(h, " " CYAN "which was " BCYAN "%-24.24s |" ENDL, ago.c_str());
      }
    } else {
      weft_printf(h, BCYAN "| User has never logged in.                                                    |" ENDL);
    }
  }
  send_line(h, full_frame());
  reply("200 WHOIS command successful\r\n");
}

// The single-line replies; false when the code has none.
bool single_line(int code, const char *text, bool colour) {
  // t is for replies that print the text in any case, since a null must not reach "%s". The cases
  // that choose their wording by whether a text was given test text itself.
  const char *t = text ? text : "";
  switch (code) {
    case 200:
      if (text)
        reply("200 %s command successful.\r\n", text);
      else
        reply("200 command successful.\r\n");
      return true;
    case 215: reply("215 UNIX Type: L8 Version: duro2zov\r\n"); return true;
    case 250:
      // The text only selects the wording and is not printed: any text means the reply to RNTO,
      // null the one to CWD.
      if (text)
        reply("250 RNTO command successful.\r\n");
      else
        reply("250 CWD command successful.\r\n");
      return true;
    case 257:
      // Without a path no reply is set, yet true is returned, so number() sends nothing at all
      // rather than its unknown-code message.
      if (text) reply("257 \"%s\" is current directory.\r\n", text);
      return true;
    case 269: reply("269 KICK of user %s complete.\r\n", t); return true;
    case 280:
      if (text)
        reply("280 Your current active group is '%s'\r\n", text);
      else
        reply("280 You are not in any groups.\r\n");
      return true;
    case 290: reply("290 Added member to group %s.\r\n", t); return true;
    // A null text selects the prompt for a guest login, which asks for an e-mail address.
    case 331:
      if (text)
        reply("331 Password required for %s.\r\n", text);
      else
        reply("331 Guest login ok, send your complete e-mail address as password.\r\n");
      return true;
    case 350: reply("350 File exists, ready for destination name\r\n"); return true;
    case 421: reply("421 Service not available, remote server has closed connection\r\n"); return true;
    case 425:
      if (text)
        reply("425 Can't build data connection: %s\r\n", text);
      else
        reply("425 Can't build data connection: Connection refused.\r\n");
      return true;
    case 500: reply("500 '%s': command not understood.\r\n", t); return true;
    case 502: reply("502 Sorry, no help for '%s'.\r\n", t); return true;
    case 503: reply("503 Login with USER first.\r\n"); return true;
    case 530:
      if (text)
        reply("530 User %s unknown.\r\n", text);
      else
        reply("530 Login incorrect.\r\n");
      return true;
    case 550: reply("550 %s: No such file OR directory.\r\n", t); return true;
    case 553: reply("553 %s: Can't open for writing\r\n", t); return true;
    case 560: reply("560 Message System Disabled.\r\n"); return true;
    case 561: reply("561 %s exists in DB, duplicate entries denied.\r\n", t); return true;
    case 562: reply("562 %s is not present in DB\r\n", t); return true;
    case 567: reply("567 User %s already present.\r\n", t); return true;
    case 568: reply("568 User %s not found.\r\n", t); return true;
    case 569: reply("569 You have been kicked off the server by admin %s.\r\n", t); return true;
    case 580: reply("580 No such group %s.\r\n", t); return true;
    case 581: reply("581 You are not a member of group %s\r\n", t); return true;
    case 582: reply("582 No groups defined on this site.\r\n"); return true;
    case 583: reply("583 No more %s available in group.\r\n", t); return true;
    case 598: reply("598 Internal FTPD occured: %s.\r\n", t); return true;
    case 599:
      // The only reply in this function whose wording depends on the colour setting.
      if (colour)
        reply("599 Special priviledge level too low for %s.\r\n", t);
      else
        reply("599 Special privilege level too low for %s.\r\n", t);
      return true;
    // The four-digit codes are internal names for further wordings; the client sees the
    // three-digit code written in the text, such as 530 for 5301. 1200, 1230 and 2200 use the "-"
    // form, which announces that more lines follow.
    case 1200: reply("200-Deleting files: %s.\r\n", t); return true;
    case 1230: reply("230-%s has messages waiting. (SITE MSG)\r\n", t); return true;
    case 1290: reply("290 Removed member from group %s.\r\n", t); return true;
    case 1503: reply("503 PRET failed: %s\r\n", t); return true;
    case 2200: reply("200-Renaming directory: %s.\r\n", t); return true;
    case 4200: reply("200 You have no messages.\r\n"); return true;
    case 5301: reply("530 Please login with USER and PASS.\r\n"); return true;
    // Not an error: number() tries the top lists and its own screens next.
    default: return false;
  }
}

}  // namespace

namespace {

// What a numbered reply is about: a text, or for a few codes a record.
struct number_arg {
  // Each socket_number overload sets one of the three members and leaves the others null, so a
  // case that needs a record must test for it.
  const char *text = nullptr;
  const dupe_node *dupe = nullptr;   // 1553, 6200
  const login_node *card = nullptr;  // 211
};

// Builds and sends one numbered reply. The code is looked up among the single lines, then the top
// lists, then the screens, and the first match wins. Screens write their body to the handle as
// they go, and what they leave in the reply buffer is sent at the end. The result is 0 whether or
// not something was sent.
int number(login_node *login, int code, const number_arg &arg) {
  const char *text = arg.text;
  time_t now = global_clock();
  if (!login || !login->handle) return 0;
  // The setting of the session that receives the reply counts, also when the card of another user
  // is shown.
  const bool colour = (login->account.options & OPTION_COLOUR) != 0;
  // Cases that set no reply, such as 6200 without a record, then send nothing.
  socket_len = 0;
  if (single_line(code, text, colour)) {
    // handled
  } else if (const top_entry *top = top_find(code)) {
    (colour ? top->colour : top->mono)(login, code, const_cast<char *>(text));
    // The list itself was written by the called function; this adds a continuation line and not a
    // final one.
    reply("200-\r\n");
  } else {
    switch (code) {
      // The greeting is written straight into the reply buffer, so its length has to be stored
      // here, which reply() does otherwise.
      case 220: socket_len = local_greeting(socket_buffer, sizeof(socket_buffer), now); break;
      case 221:
        // A client that leaves before logging in gets only the closing line.
        if (login->status & LOGIN_ST_LOGGEDIN)
          screen_logout(login, colour, now);
        else
          reply("221 Goodbye.\r\n");
        break;
      case 226: screen_transfer(login, colour); break;
      case 230: screen_login(login, colour, text ? text : ""); break;
      case 240:
        screen_wall(login, colour);
        reply("200-\r\n");
        break;
      case 214: screen_site_help(login, colour); break;
      case 6500: screen_new(login, colour, now); break;
      case 6300:
        weft_printf(login->handle, "200- [ DUPE ]\r\n");
        send_line(login->handle, dupe_frame(colour));
        weft_printf(login->handle,
                    "| FILENAME                                        | MBYTE | AGE     | UPLOADER |\r\n");
        // The border under the heading is sent as the reply. The title, the upper border and the
        // heading have already gone to the handle, so the order is kept.
        reply("%s", dupe_frame(colour).c_str());
        break;
      case 6200:
        if (arg.dupe) dupe_row(arg.dupe, colour, now);
        break;
      case 6400:
        send_line(login->handle, dupe_frame(colour));
        reply("200 DUPE command successful\r\n");
        break;
      case 1553:
        if (const dupe_node *d = arg.dupe) {
          reply("553 Dupe check failed on %s (%s,%lu).\r\n", d->filename, d->username, (unsigned long)d->filesize);
        }
        break;
      case 211:
        // Only a colour session with a record gets the card. In plain mode, or when 211 came with
        // a text, control goes on to the default reply.
        if (colour && arg.card) {
          screen_card(login, arg.card, now);
          break;
        }
        [[fallthrough]];
      // At least three digits are printed, so code 42 would start with "042", while a longer
      // internal code appears in full.
      default: reply("%03d Cool, code asked for message #%d which I don't know.\r\n", code, code); break;
    }
  }
  // Sent last, so that the closing line follows the body rows already written to the same handle.
  if (socket_len > 0 && login->handle) weft_output(login->handle, socket_buffer, socket_len);
  socket_len = 0;
  socket_buffer[0] = 0;
  return 0;
}

}  // namespace

// text may be null; several codes then use another wording, and the rest print an empty text.
int socket_number(login_node *login, int code, const char *text) {
  return number(login, code, {text, nullptr, nullptr});
}

// Only the address is passed on and it is not kept after the call, so the record needs to live no
// longer than that. Codes 1553 and 6200 read it.
int socket_number(login_node *login, int code, const dupe_node &dupe) {
  return number(login, code, {nullptr, &dupe, nullptr});
}

// Passing the session's own record as card is what makes screen_card show the full version to an
// ordinary user.
int socket_number(login_node *login, int code, const login_node &card) {
  return number(login, code, {nullptr, nullptr, &card});
}
