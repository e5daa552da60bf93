// Listener, sessions and command dispatch; login with USER, PASS and IDEN.
#include "login.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "data.h"
#include "dirlist.h"
#include "global.h"
#include "groups.h"
#include "help.h"
#include "ident.h"
#include "irc.h"
#include "log.h"
#include "login_path.h"
#include "login_tls.h"
#include "main.h"
#include "misc.h"
#include "quota.h"
#include "remote.h"
#include "site.h"
#include "sitecust_run.h"
#include "socket.h"
#include "user.h"
#include "weft.h"
#include "weft_own.h"

// Accepts control connections, keeps a record for each session and runs the commands a client
// sends, from the greeting through USER and PASS to the logout. The listener passes a new
// connection to login_handler, which makes the session at the connected event and gives input
// lines to login_command, which picks a function from two tables. login_find walks the shared
// session list; limits, kicks, rate groups and lookups by name are built on it. login_exit ends a
// session but leaves its record on login_remove_list, so callers still holding the pointer can
// finish; login_free_removed frees it later.
weft_t login_listen_handle = nullptr;
// Ended records chained through their next field; login_exit puts them here and login_free_removed
// empties the chain.
login_node *login_remove_list = nullptr;
// Set when a session ends, so that login_loop_sub stops the walk of the current pass; login_loop
// clears it before and after that walk.
int login_abort_loop = 0;

namespace {

// Size of the session buffer that holds a password while the ident reply is awaited. The wipes use
// the same constant, so allocation and wiping must change together.
constexpr size_t LOGIN_BUFFER_SIZE = 8192;
constexpr uint32_t LOCALHOST_ADDR = 0x7F000001;

const char *dotted(uint32_t host) { return weft_ntoa(host); }

int login_handler(weft_t node, void *user_data, int event, int size, char *line);

// Every session record from login_attach until it is freed, oldest first.
std::vector<login_node *> login_sessions;

// A session the walks see: not ended, and its connection not lent to a STAT listing.
bool login_visible(const login_node *t) {
  // The handler doubles as the mark of who owns the connection: login_statlist_begin swaps it,
  // which hides the session from login_find until login_statlist_end puts login_handler back.
  return !(t->status & LOGIN_ST_ENDED) && t->handle && weft_get_handler(t->handle) == login_handler;
}

// The session of a control connection, null for other handles and before it is made.
login_node *session_of(weft_t node) {
  // The handler is compared first because the user data of a connection with another handler need
  // not be a login_node.
  if (weft_get_handler(node) != login_handler) return nullptr;
  return static_cast<login_node *>(weft_get_userdata(node));
}

void login_line_too_long(login_node *t) {
  // Even a refused line counts as activity, so the idle time starts again.
  t->account.idle = global_clock();
  consolef("[login] %p: command line too long, refused\n", static_cast<void *>(t->handle));
  socket_print(t, "500 Command line too long.\r\n");
}

// A CR or NUL inside a line would make the command another one than was sent.
void login_line_broken(login_node *t) {
  t->account.idle = global_clock();
  consolef("[login] %p: command line with a CR or NUL inside, refused\n", static_cast<void *>(t->handle));
  socket_print(t, "500 Command line with a CR or NUL inside refused.\r\n");
}

}  // namespace

// The order of both tables is fixed: last_command indexes them.
const command_s commands[] = {
    {"HELP", login_help}, {"USER", login_user}, {"PASS", login_pass}, {"SYST", login_syst},
    {"QUIT", login_quit}, {"NOOP", login_noop}, {"IDEN", login_iden}, {"AUTH", login_auth},
    {"PBSZ", login_pbsz}, {"PROT", login_prot}, {nullptr, nullptr},
};

// These verbs need a login; login_command checks that before it calls one. ABOR stands in a
// literal of its own after the prefix bytes because A and B are hex digits and would be read as
// part of the escape; STAT can follow directly since S is not one.
const command_s commands2[] = {
    {"PORT", login_port},
    {"SITE", login_site},
    {"LIST", login_list},
    {"TYPE", login_type},
    {"RETR", login_retr},
    {"STOR", login_stor},
    {"CWD", login_cwd},
    {"PWD", login_pwd},
    {"CDUP", login_cdup},
    {"APPE", login_appe},
    {"STAT", login_stat},
    {"ABOR", login_abor},
    {"\xf2STAT", login_stat},
    {"\xf2"
     "ABOR",
     login_abor},
    {"\xff\xf4\xff\xf2"
     "ABOR",
     login_abor},
    {"NLST", login_nlst},
    {"MKD", login_mkd},
    {"DELE", login_dele},
    {"RMD", login_rmd},
    {"PASV", login_pasv},
    {"P@SV", login_pasv},
    {"EPSV", login_pasv},
    {"RNFR", login_rnfr},
    {"RNTO", login_rnto},
    {"REST", login_rest},
    {"SIZE", login_size},
    {"MDTM", login_mdtm},
    {"XPWD", login_pwd},
    {"CLNT", login_clnt},
    {"FEAT", login_feat},
    {"PRET", login_pret},
    {"CCSN", login_ccsn},
    {"SSCN", login_sscn},
    {nullptr, nullptr},
};

namespace {

// The closing null entry is not counted: the first table has 11 entries and 10 verbs, so its valid
// indexes run from 0 to 9.
constexpr int commands_count = sizeof(commands) / sizeof(commands[0]) - 1;
constexpr int commands2_count = sizeof(commands2) / sizeof(commands2[0]) - 1;

}  // namespace

// Turns last_command back into a verb. Numbers from 0 to 9 index the first table, so 2 gives PASS;
// the second table starts at LOGIN_COMMANDS2_BASE, so the base plus 1 gives SITE. A number outside
// both ranges gives an empty string, not null.
const char *login_verb_name(int last_command) {
  if (last_command >= 0 && last_command < commands_count) return commands[last_command].name;
  int k = last_command - LOGIN_COMMANDS2_BASE;
  if (k >= 0 && k < commands2_count) return commands2[k].name;
  return "";
}

// A flag in server_defaultflags grants its right to every session, whatever the account's level.
// When right holds several bits, one match is enough.
int login_hasright(const login_node *t, int right) { return ((t->account.level | server_defaultflags) & right) != 0; }

// ---- listener ----

namespace {

// Out of descriptors: the listener rests a second instead of polling readable
// for ever; said once until a connection is taken again.
bool accept_pause_told = false;

// The listener may have been closed while the timer ran; its handle is null then and there is
// nothing to resume.
void accept_resume(timers_t *, void *) {
  if (login_listen_handle) weft_enable_read(login_listen_handle);
}

// Turns off read events on the listener and lets a one-second timer turn them on again through
// accept_resume.
void accept_pause(weft_t node, int err) {
  if (!accept_pause_told)
    consolef("[listen] accept: %s: not accepting for a second at a time until descriptors are free\n", strerror(err));
  accept_pause_told = true;
  weft_disable_read(node);
  // Without a timer nothing would wake the listener again, so reading is turned back on at once.
  if (!timers_new(1, 0, 0, accept_resume, nullptr)) weft_enable_read(node);
}

// What the bot queries see of a control connection.
int login_irc_session(weft_t handle, irc_session_info *info) {
  // Answers -1 for a handle that has no session behind it. On success the user and path pointers
  // lead into the session's own records, so they must not be kept past the session's life.
  login_node *t = session_of(handle);
  if (!t) return -1;
  info->user = t->account.user;
  // The head of the data list alone is reported; with no data connection the handle and path are
  // null and the kind is IRC_XFER_NONE.
  data_node *d = t->data;
  info->data = d ? d->handle : nullptr;
  info->xfer = !d                      ? IRC_XFER_NONE
               : (d->type & DATA_STOR) ? IRC_XFER_UP
               : (d->type & DATA_RETR) ? IRC_XFER_DOWN
                                       : IRC_XFER_NONE;
  info->path = d ? d->name : nullptr;
  return 0;
}

}  // namespace

// Opens the listener and announces the start. On failure it gives -1, sets io_exit so that the
// main loop can end, and copies the message to why unless that is null.
int login_listen(std::string *why) {
  irc_session_hook = login_irc_session;
  consolef("[login] Binding to %s\n", server_bindif ? server_bindif : localhost_a);
  // weft_listen takes the port by address, so it gets a copy and server_port keeps the configured
  // value.
  int port = server_port;
  unsigned long iface = server_bindif ? weft_addr(server_bindif) : 0;
  // All ones is treated as an address that could not be resolved and becomes 0, the same value
  // that is passed when no interface is configured.
  if (iface == 0xFFFFFFFFul) iface = 0;
  // Cleared so that the message below cannot report an error left over from an earlier call; if it
  // is still 0 afterwards, the text says "unknown error".
  errno = 0;
  login_listen_handle = weft_listen(&port, iface, 0, nullptr);
  if (!login_listen_handle) {
    int err = errno;
    char text[256];
    snprintf(text, sizeof text, "Failed to open listening socket on %s:%d: %s\n", server_bindif ? server_bindif : "*",
             server_port, err ? strerror(err) : "unknown error");
    consolef("%s", text);
    if (why) *why = text;
    io_exit = 1;
    return -1;
  }
  weft_set_handler(login_listen_handle, login_listen_handler);
  time_t t = global_clock();
  // ctime ends its text with a line feed, so the format has none of its own.
  log_user("\nServer started  %s", ctime(&t));
  consolef("[login] listen socket open - Server Started\n");
  irc_announce("START|time=%lu\n", static_cast<unsigned long>(t));
  return 0;
}

// The close event, handled in login_listen_handler, is what sets login_listen_handle to null. The
// second test therefore asks whether that event has already run.
void login_listen_free() {
  if (login_listen_handle) weft_close(login_listen_handle);
  // The close event normally runs at once; else let the library deliver it.
  if (login_listen_handle) weft_poll(0, 0);
}

// Takes new connections and does the shutdown work when the listening socket goes away. A lost
// socket falls through to the closed case, so both ways of ending write the log, send STOP and set
// io_exit.
int login_listen_handler(weft_t node, void *, int event, int size, char *line) {
  switch (event) {
    case WEFT_CONNECTION_NEW: {
      consolef("[listen] New connection\n");
      weft_t conn = weft_accept(node, 0, 0, nullptr, nullptr, nullptr);
      if (conn) {
        // A connection was taken, so the next shortage of descriptors is worth a message again.
        accept_pause_told = false;
        login_take_connection(conn);
      } else if (errno == EMFILE || errno == ENFILE) {
        accept_pause(node, errno);
      }
      break;
    }
    case WEFT_CONNECTION_LOST:
      consolef("[listen] lost listening socket? %d:%s\n", size, line ? line : "");
      [[fallthrough]];
    case WEFT_CONNECTION_CLOSED: {
      consolef("[listen] connection closed\n");
      // Tells login_listen_free and a pending accept_resume that the listener is gone.
      login_listen_handle = nullptr;
      time_t t = global_clock();
      log_user("Server shutdown %s\n", ctime(&t));
      consolef("STOP\n");
      // Must come before irc_free, since the announcement still needs what that call releases.
      irc_announce("STOP|msg=Shutting down\n");
      irc_free();
      io_exit = 1;
      break;
    }
    default: break;
  }
  return 0;
}

// ---- control connections ----

namespace {

// Handles the events of a control connection. user_data is null until the connected event has made
// the session, so the cases that use the session test it first.
int login_handler(weft_t node, void *user_data, int event, int size, char *line) {
  login_node *t = static_cast<login_node *>(user_data);
  switch (event) {
    case WEFT_CONNECTION_CONNECTED: {
      consolef("[login] connected: %p\n", static_cast<void *>(node));
      if (server_forceglobalonly) {
        unsigned long host = 0;
        int port = 0;
        weft_getpeername(node, &host, &port);
        char text[64];
        snprintf(text, sizeof(text), "zbnc@%s", dotted(static_cast<uint32_t>(host)));
        if (!misc_patt_match(global_patts, PATT_GLOBALMATCH, text)) {
          consolef("[login] connection NOT in global and forceglobalonly is on\n");
          weft_disconnect(node);
          break;
        }
      }
      t = login_new(node);
      if (!t) {
        weft_disconnect(node);
        break;
      }
      weft_set_userdata(node, t);
      unsigned long host = 0;
      int port = 0;
      weft_getpeername(node, &host, &port);
      t->account.host = t->peer_host = static_cast<uint32_t>(host);
      t->port = static_cast<uint16_t>(port);
      consolef("[login] connection from %s:%d\n", dotted(t->account.host), port);
      t->account.idle = global_clock();
      break;
    }
    case WEFT_INPUT:
      if (!t || !line) break;
      // A line cut short could act on another name (DELE, STOR, RNTO): refused whole.
      if (size > LOGIN_LINE_MAX) {
        // While a SITE command's process is attached, the refusal is offered to it first, so that
        // it can go out after that command's own output. It is sent here only if
        // sitecust_hold_refusal does not take it.
        if (!(t->sitecust && sitecust_hold_refusal(t->sitecust, login_line_too_long))) login_line_too_long(t);
        break;
      }
      // size counts the bytes received and strlen stops at the first NUL, so a difference means a
      // NUL inside: for "ab\0c" the size is 4 and strlen gives 2.
      if (memchr(line, '\r', static_cast<size_t>(size)) || strlen(line) != static_cast<size_t>(size)) {
        if (!(t->sitecust && sitecust_hold_refusal(t->sitecust, login_line_broken))) login_line_broken(t);
        break;
      }
      if (t->sitecust && sitecust_hold(t->sitecust, line)) break;  // answered after the command's end
      login_command(t, line);
      break;
    case WEFT_LINE_TOO_LONG:
      // Longer than the input buffer: the library dropped it.
      if (t && !(t->sitecust && sitecust_hold_refusal(t->sitecust, login_line_too_long))) login_line_too_long(t);
      break;
    case WEFT_BUFFER_USED:
      // The client's queue has filled: reading from the attached command stops until
      // WEFT_BUFFER_EMPTY, so its output does not pile up in memory.
      if (t && t->sitecust) sitecust_disable_read(t->sitecust);
      break;
    case WEFT_BUFFER_EMPTY:
      if (t && t->sitecust) sitecust_enable_read(t->sitecust);
      break;
    case WEFT_CONNECTION_LOST:
      consolef("[login] connection lost: %s [%p] (%d:%s)\n", t ? t->account.user : "", static_cast<void *>(node), size,
               line ? line : "");
      [[fallthrough]];
    case WEFT_CONNECTION_CLOSED:
      if (event == WEFT_CONNECTION_CLOSED)
        consolef("[login] connection closed: %s [%p]\n", t ? t->account.user : "", static_cast<void *>(node));
      if (t) {
        weft_set_userdata(node, nullptr);
        // The connection is already gone. With a null handle login_exit does not close it a second
        // time.
        t->handle = nullptr;
        login_exit(t);
      }
      break;
    case WEFT_CONNECTION_SECURE_ENABLED:
      consolef("[ssl] %p/%p (%s) successful.\n", static_cast<void *>(node), user_data, line ? line : "");
      break;
    case WEFT_CONNECTION_SECURE_FAILED:
      consolef("[ssl] %p/%p (%s) failed.\n", static_cast<void *>(node), user_data, line ? line : "");
      break;
    default: break;
  }
  return 0;
}

}  // namespace

// Prepares an accepted connection but makes no session. That happens at the connected event in
// login_handler; until then session_of gives null for this handle.
void login_take_connection(weft_t node) {
  weft_set_handler(node, login_handler);
  weft_set_lf_lines(node);  // a bare CR must not split a command in two
  weft_set_gather(node);    // the lines of one reply go out in one write
  // An urgent abort sends its line's last byte, the LF, as urgent data: it stays in the line.
  int one = 1;
  if (weft_fileno(node) >= 0) setsockopt(weft_fileno(node), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

// Ties record and connection together and appends the record, which keeps login_sessions ordered
// from oldest to newest.
void login_attach(login_node *t, weft_t node) {
  t->handle = node;
  weft_set_handler(node, login_handler);
  weft_set_userdata(node, t);
  login_sessions.push_back(t);
}

// Undoes login_attach. The connection is touched only if it still points back at this record, and
// a record that is not in the list is ignored.
void login_detach(login_node *t) {
  if (t->handle && weft_get_userdata(t->handle) == t) {
    weft_set_userdata(t->handle, nullptr);
    weft_set_handler(t->handle, weft_userinput);
  }
  for (auto it = login_sessions.begin(); it != login_sessions.end(); ++it)
    if (*it == t) {
      login_sessions.erase(it);
      return;
    }
}

// Walks the visible sessions from newest to oldest and gives the first for which the visitor
// returns 0, or null when none does. A visitor that returns 1 throughout turns this into a plain
// visit of them all. Sessions added during the walk are not visited, since they are appended
// behind the index.
login_node *login_find(login_visitor_t visitor, void *arg1, void *arg2) {
  for (size_t i = login_sessions.size(); i-- > 0;) {
    // The visitor may have shortened the list; an index now past its end is skipped.
    if (i >= login_sessions.size()) continue;
    login_node *t = login_sessions[i];
    if (login_visible(t) && visitor(t, arg1, arg2) == 0) return t;
  }
  return nullptr;
}

namespace {

int login_count_connections_sub(weft_t node, void *count, void *) {
  if (weft_get_handler(node) == login_handler) ++*static_cast<int *>(count);
  return 1;
}

}  // namespace

// Counts connections, not sessions: it walks the library's handles, so one that has no session yet
// is included, while one lent to a STAT listing is not.
int login_count_connections() {
  int count = 0;
  weft_find(login_count_connections_sub, &count, nullptr);
  return count;
}

void login_statlist_begin(login_node *t) { weft_set_handler(t->handle, login_statlist_handler); }

// Gives the connection back to normal commands. It also works when no listing file was opened, and
// when the connection has gone it just lets go of the file.
void login_statlist_end(login_node *t) {
  if (t->statlist) {
    weft_file_owner done(t->statlist);
    t->statlist = nullptr;
  }
  if (!t->handle) return;
  weft_enable_read(t->handle);
  weft_set_handler(t->handle, login_handler);
}

// Makes the record of a new connection and sends the greeting. It gives null when memory runs out,
// with nothing left allocated; the caller then disconnects.
login_node *login_new(weft_t node) {
  login_node *t = static_cast<login_node *>(calloc(1, sizeof(login_node)));
  char *buffer = static_cast<char *>(calloc(1, LOGIN_BUFFER_SIZE));
  char *cwd = misc_strdup("/");
  if (!t || !buffer || !cwd) {
    // free accepts null, so whichever of the three allocations succeeded is released without a
    // test.
    free(t);
    free(buffer);
    free(cwd);
    return nullptr;
  }
  t->buffer = buffer;
  t->cwd = cwd;
  t->account.offset = -1;  // no record behind the session until a login
  // The record has to be attached before the greeting and the ident request, because both work on
  // the session and its handle.
  login_attach(t, node);
  socket_number(t, 220, nullptr);
  // The address of the ident field is passed along; login_ident_reply later finds the session by
  // comparing that address.
  ident_request(t, t->account.ident);
  login_countstats();
  return t;
}

void login_countstats() {}

// Splits the line into verb and arguments and calls the matching function. The first table is open
// to anyone; a verb of the second gets 5301 before login, so it is not mistaken for an unknown
// one, which gets 500.
void login_command(login_node *t, char *line) {
  t->account.idle = global_clock();
  char *cursor = line;
  char *verb = digtoken(&cursor, " ");
  // Without arguments the functions get an empty string, not null, and may test *args directly. It
  // is a literal, so they must not write to it.
  char *args = cursor ? cursor : const_cast<char *>("");
  if (!verb) {
    socket_number(t, 500, "");
    return;
  }
  for (int i = 0; commands[i].name; i++) {
    if (mystrccmp(verb, commands[i].name) == 0) {
      // Set before the call, so that the running command already shows as the last one.
      t->last_command = i;
      commands[i].function(t, args);
      return;
    }
  }
  for (int i = 0; commands2[i].name; i++) {
    if (mystrccmp(verb, commands2[i].name) != 0) continue;
    if (!(t->status & LOGIN_ST_LOGGEDIN)) {
      socket_number(t, 5301, nullptr);
      return;
    }
    t->last_command = LOGIN_COMMANDS2_BASE + i;
    commands2[i].function(t, args);
    return;
  }
  socket_number(t, 500, verb);
  consolef("Command(%p) :%s:%s\n", static_cast<void *>(t), verb, *args ? args : "N/A");
}

// ---- the end of a session ----

user_record *login_stored_record(const login_node *t) {
  // Finds the stored record behind the session. The offset must be a whole multiple of the record
  // size: three times USER_RECORD_SIZE gives index 3, while -1, the value of a session without an
  // account, gives null.
  const user_record &a = t->account;
  if (a.offset < 0 || a.offset % USER_RECORD_SIZE != 0) return nullptr;
  user_record *stored = user_readindex(static_cast<int>(a.offset / USER_RECORD_SIZE));
  // The slot may have been emptied or given to another user since the login, so the name has to
  // match as well.
  if (!stored || !stored->user[0] || mystrccmp(stored->user, a.user) != 0) return nullptr;
  return stored;
}

// Copies the session's own fields into a freshly looked-up record and writes that. Writing
// t->account whole would undo changes made to the stored account during the session. Gives -1 when
// the record no longer belongs to this user.
int login_store_session(const login_node *t) {
  const user_record &a = t->account;
  user_record *stored = login_stored_record(t);
  if (!stored) {
    consolef("[login] %s: no stored record at %ld any more, nothing written\n", a.user, static_cast<long>(a.offset));
    return -1;
  }
  // Only what the session owns; the password, rights, patterns and limits stay as stored.
  stored->time = a.time;
  stored->logoff_time = a.logoff_time;
  stored->idle = a.idle;
  memcpy(stored->ident, a.ident, sizeof(stored->ident));
  stored->host = a.host;
  stored->options = a.options;
  memcpy(stored->tagline, a.tagline, sizeof(stored->tagline));
  return user_update(stored);
}

namespace {

// Another live session holds the same rate group.
int login_capgroup_holder_sub(login_node *s, void *self, void *gid) {
  // The asking session holds the group itself and must not count as another holder.
  if (s == self) return 1;
  return s->cap_group == *static_cast<int *>(gid) ? 0 : 1;
}

// Several sessions of a user can share one rate group, so it is freed only when login_find meets
// no other session with the same number. Does nothing when the number is 0.
void login_release_capgroup(login_node *t) {
  if (!t->cap_group) return;
  if (!login_find(login_capgroup_holder_sub, t, &t->cap_group)) {
    consolef("[login] releasing weft_group %d\n", t->cap_group);
    weft_group_free(t->cap_group);
  }
  t->cap_group = 0;
}

// The logout work of a logged-in session: quota record, user record, log line.
void login_logout(login_node *t) {
  // The quota is dealt with before the user record is written, and its pointer is cleared so that
  // nothing later in login_exit lets go of it again.
  if (t->quota) {
    quota_exit_logout(t);
    t->quota = nullptr;
  }
  t->account.logoff_time = global_clock();
  login_store_session(t);
  log_user("%s logged off %s", t->account.user, ctime(&t->account.logoff_time));
}

}  // namespace

// Ends a session, or with LOGIN_ST_RELOGIN just its login. Both ways close the data connections
// and do the logout work; a relogin then stops early and keeps the connection, the buffers and the
// record for the next USER.
void login_exit(login_node *t) {
  // A reply that fails to go out ends the session from inside the handler
  // that sent it; the handler's own login_exit then finds it ended.
  if (t->status & LOGIN_ST_ENDED) return;
  consolef("login_exit() ...\n");
  for (data_node *d = t->data, *next; d; d = next) {
    // Read before data_close, after which d may no longer be used.
    next = d->next;
    d->status = 0;
    data_close(d);
  }
  if (t->status & LOGIN_ST_LOGGEDIN) {
    // A login that was never completed has no record to update and no logout to log; it gives back
    // its quota reference and nothing more.
    login_logout(t);
  } else if (t->quota) {
    quota_exit(t);
    t->quota = nullptr;
  }
  if (t->status & LOGIN_ST_RELOGIN) {
    t->status &= ~(LOGIN_ST_LOGGEDIN | LOGIN_ST_RELOGIN);
    login_release_capgroup(t);
    return;
  }
  // The timer carries a pointer to this record and would otherwise fire after the record is freed.
  if (t->pass_brake) {
    timers_cancel(static_cast<timers_t *>(t->pass_brake));
    t->pass_brake = nullptr;
  }
  ident_remove(t->account.ident);
  if (t->sitecust) {
    sitecust_exit(t->sitecust);
    t->sitecust = nullptr;
  }
  if (t->statlist) {
    weft_file_owner done(t->statlist);
    t->statlist = nullptr;
  }
  if (t->remote_slave) remote_release(t);
  free(t->cwd);
  // The buffer may still hold a password that was waiting for the ident reply. explicit_bzero is
  // used because a plain memset before free may be optimised away.
  if (t->buffer) explicit_bzero(t->buffer, LOGIN_BUFFER_SIZE);
  free(t->buffer);
  free(t->auth);
  t->cwd = t->buffer = t->auth = nullptr;
  if (t->handle) {
    // Handler and user data are replaced before closing, so the close event cannot come back to
    // login_handler with this record.
    weft_set_handler(t->handle, weft_userinput);
    weft_set_userdata(t->handle, nullptr);
    weft_close(t->handle);
    t->handle = nullptr;
  }
  consolef("login_exit(%p)\n", static_cast<void *>(t));
  // Must come before the memset, which would clear the group number and leave the group
  // unreleased.
  login_release_capgroup(t);
  // The record stays allocated and in login_sessions, but zeroed: callers further up the stack
  // find null pointers and a null handle instead of freed memory. LOGIN_ST_ENDED, set after the
  // wipe, makes login_visible skip it and a second login_exit return at once.
  memset(static_cast<void *>(t), 0, sizeof(*t));
  t->account.offset = -1;
  t->status = LOGIN_ST_ENDED;
  t->next = login_remove_list;
  login_remove_list = t;
  login_abort_loop = 1;
}

// Frees the ended records. Call it only where no function up the stack still holds one of them,
// and not from inside a login_find visitor.
void login_free_removed() {
  while (login_remove_list) {
    login_node *n = login_remove_list;
    login_remove_list = n->next;
    login_detach(n);
    free(n);
  }
}

// Drops what is left at the end of the program. Unlike login_exit it writes no user record, sends
// no reply and does not close the connection; it just detaches it. Counting down keeps the
// remaining indexes valid while entries are erased.
void login_free_all() {
  // Ended records are on the remove list; login_free_removed frees them.
  for (size_t i = login_sessions.size(); i-- > 0;) {
    login_node *t = login_sessions[i];
    if (t->status & LOGIN_ST_ENDED) continue;
    login_sessions.erase(login_sessions.begin() + static_cast<std::ptrdiff_t>(i));
    if (t->handle) {
      weft_set_userdata(t->handle, nullptr);
      weft_set_handler(t->handle, weft_userinput);
    }
    ident_remove(t->account.ident);
    free(t->cwd);
    if (t->buffer) explicit_bzero(t->buffer, LOGIN_BUFFER_SIZE);
    free(t->buffer);
    free(t->auth);
    free(t);
  }
  login_free_removed();
}

// ---- per pass: the pending data connections ----

namespace {

int login_loop_sub(login_node *t, void *, void *) {
  // Returning 0 makes login_find report a session, which tells login_loop that the walk was cut
  // short.
  if (login_abort_loop) return 0;
  if (!t->data) return 1;
  data_node *d = t->data;
  if (!(d->status & DATA_ST_PENDING)) return 1;
  // Cleared before the call, so that the same connection is not started again in the next pass.
  d->status &= ~DATA_ST_PENDING;
  consolef("[login] calling data_connected\n");
  data_connected(d);
  return 1;
}

}  // namespace

// Starts the data connections marked as pending. The gather calls bracket the whole walk, and when
// it is cut short io_force_loop asks for another pass.
void login_loop() {
  login_abort_loop = 0;
  // A session that ended during the walk cuts it short: the rest start next pass.
  weft_gather_begin();
  if (login_find(login_loop_sub, nullptr, nullptr)) io_force_loop();
  weft_gather_end();
  login_abort_loop = 0;
}

// ---- lookups ----

// Only a logged-in session is a user's live session: one that has only given
// USER holds no record, and nothing may be written through it.
int login_isloggedin_sub(login_node *t, void *name, void *skip) {
  // skip leaves out one session, normally the asker's own; a null skip leaves out none.
  if (t == skip || !(t->status & LOGIN_ST_LOGGEDIN)) return 1;
  return strcasecmp(t->account.user, static_cast<const char *>(name)) == 0 ? 0 : 1;
}

login_node *login_isloggedin(const char *name) { return login_isloggedin_notus(name, nullptr); }

login_node *login_isloggedin_notus(const char *name, const login_node *skip) {
  if (!name) return nullptr;
  // The casts only fit the void pointers of login_find; the visitor does not write through either.
  return login_find(login_isloggedin_sub, const_cast<char *>(name), const_cast<login_node *>(skip));
}

namespace {
struct named_visit {
  const char *name;
  void (*fn)(login_node *, void *);
  void *arg;
};

// Visits every session; calls fn on those of the name. Never stops the walk.
int login_named_sub(login_node *t, void *visit, void *) {
  const named_visit *v = static_cast<const named_visit *>(visit);
  if (!mystrccmp(t->account.user, v->name)) v->fn(t, v->arg);
  return 1;
}

void login_each_named(const char *name, void (*fn)(login_node *, void *), void *arg) {
  // The visit lives on the stack, which is enough because login_find has finished with it before
  // this function returns.
  named_visit v{name, fn, arg};
  login_find(login_named_sub, &v, nullptr);
}

// The record modules find live sessions through these.
const bool login_sessions_known = [] {
  user_sessions = {login_isloggedin, login_each_named};
  return true;
}();
}  // namespace

// Uses peer_host, the address of the connection itself, and not account.host.
int login_from_localhost(const login_node *t) { return t->peer_host == LOCALHOST_ADDR; }

// Gives null when server_lookupuid is set. Otherwise the offset is taken off first: with
// server_useridstart at 1000, gid 1003 looks up group 3. An unknown group gets the configured
// nobody name or "nobody".
const char *login_gid_lookup(int gid) {
  if (server_lookupuid) return nullptr;
  if (group *g = group_find_bygid(gid - server_useridstart)) return g->name;
  return server_nobody ? server_nobody : "nobody";
}

// ---- STAT listing relay ----

namespace {

// Bytes a STAT listing may hold queued for a client that does not read.
constexpr int kStatQueued = 65536;

// Sends the listing file's lines while the client's queue has room; the rest
// follows at WEFT_BUFFER_EMPTY, and the file's end ends the reply.
void statlist_pump(login_node *t) {
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n = 0;
  while (t->statlist && t->handle && weft_queued(t->handle) < kStatQueued &&
         (n = getline(&line, &cap, t->statlist)) >= 0) {
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    socket_print(t, " %s\r\n", line);
  }
  free(line);
  if (t->statlist && n < 0) {
    socket_print(t, "213 End of status\r\n");
    login_statlist_end(t);
  }
}

void statlist_send_file(login_node *t, const char *name) {
  t->statlist = fopen(name, "re");
  // The name is removed right after opening; the open stream can still read the data, and no file
  // is left behind if the session ends halfway.
  unlink(name);
  if (!t->statlist) {
    socket_print(t, "213 End of status\r\n");
    login_statlist_end(t);
    return;
  }
  statlist_pump(t);
}

}  // namespace

// Stands in for login_handler while a STAT listing runs. Input lines are read as dirlist replies,
// not as client commands: a line is relayed, a file is sent by statlist_pump, and an end or a
// refusal closes the reply with 213 and restores normal handling.
int login_statlist_handler(weft_t node, void *user_data, int event, int size, char *line) {
  login_node *t = static_cast<login_node *>(user_data);
  if (event != WEFT_BUFFER_USED && event != WEFT_BUFFER_EMPTY) consolef("[login] statlist: received event %d\n", event);
  // While a listing file is open the buffer events drive it and go no further, so login_handler
  // does not see them.
  if (t && t->statlist && (event == WEFT_BUFFER_USED || event == WEFT_BUFFER_EMPTY)) {
    if (event == WEFT_BUFFER_EMPTY) statlist_pump(t);
    return 0;
  }
  if (event == WEFT_INPUT) {
    if (!t || !line) return 0;
    dirlist_reply r = dirlist_reply_parse(line);
    if (r.kind == DIRLIST_REPLY_FILE) {
      statlist_send_file(t, r.text);
      return 0;
    }
    if (r.kind != DIRLIST_REPLY_LINE) {
      if (r.kind == DIRLIST_REPLY_FOLLOWS) return 0;
      if (r.kind == DIRLIST_REPLY_END)
        consolef("[login] statlist finished, resuming normal ops...\n");
      else
        consolef("[login] dirlist said no\n");
      socket_print(t, "213 End of status\r\n");
      login_statlist_end(t);
      return 0;
    }
    socket_print(t, " %s\r\n", r.text);
    return 0;
  }
  if (event == WEFT_CONNECTION_CLOSED || event == WEFT_CONNECTION_LOST) {
    consolef("[data] %p/%p Got close/lost even while dirlisting!\n", static_cast<void *>(node), user_data);
    // The listing has to be cancelled before login_handler ends the session, since its replies
    // would otherwise go to a connection that is gone.
    dirlist_cancel(node);
  }
  if (t) login_handler(node, user_data, event, size, line);
  return 0;
}

// ---- HELP ----

int login_help(login_node *t, char *args) {
  if (*args) {
    help_commands(t, args);
    return 0;
  }
  bool colour = t->account.options & OPTION_COLOUR;
  if (colour)
    socket_print(t, "214-\33[1;33mThe following commands are recognized (* =>'s unimplemented).\33[0m\r\n");
  else
    socket_print(t, "214-The following commands are recognized (* =>'s unimplemented).\r\n");
  std::string row;
  int on_line = 0;
  auto add = [&](const char *verb) {
    // The Telnet-prefixed entries show without their prefix: raw IAC bytes in
    // a reply are commands to a Telnet-aware client, and no text to others.
    while (static_cast<unsigned char>(*verb) >= 0x80) verb++;
    char cell[32];
    // The first cell of a row is indented by three blanks; the verbs are padded to eight
    // characters to line up the columns.
    snprintf(cell, sizeof(cell), on_line == 0 ? "   %-8s" : "%-8s", verb);
    row += cell;
    if (++on_line == 7) {
      socket_print(t, "%s\r\n", row.c_str());
      row.clear();
      on_line = 0;
    }
  };
  for (int i = 0; commands[i].name; i++) add(commands[i].name);
  if (t->status & LOGIN_ST_LOGGEDIN)
    for (int i = 0; commands2[i].name; i++) add(commands2[i].name);
  // Sends the last row when it has fewer than seven verbs; a full one has already gone out.
  if (on_line) socket_print(t, "%s\r\n", row.c_str());
  const char *email = server_email ? server_email : "";
  if (colour)
    socket_print(t, "214 \33[1;32mDirect comments to \33[1;35m%s.\33[0m\r\n", email);
  else
    socket_print(t, "214 Direct comments to %s.\r\n", email);
  return 0;
}

// ---- USER, PASS, IDEN, SYST, QUIT ----

int login_kick_prefix(const char *name) {
  if (name[0] == '!') return LOGIN_ST_KICKLOGIN;
  if (name[0] == '%') return LOGIN_ST_KICKDOWNLOAD;
  return 0;
}

// Decides whether a login fits the limits; 0 means that it does. An account with a level, or any
// default flag, passes a shut or full site but is still held to its own num_logins. With
// num_logins at 2, one other session is accepted and two are refused. A negative
// server_maximumlogins sets no site limit.
int login_limit_check(const login_node *t, int total, int same_user) {
  bool rights = (t->account.level | server_defaultflags) != 0;
  if (server_maximumlogins == 0 && !rights) return LOGIN_LIMIT_SHUT;
  if (static_cast<uint32_t>(same_user) >= t->account.num_logins) return LOGIN_LIMIT_USER;
  if (server_maximumlogins > 0 && total >= server_maximumlogins && !rights) return LOGIN_LIMIT_SITE;
  return 0;
}

namespace {

// What a session keeps of its account when it has none: the name given with
// USER, who is connected and when the last command came.
user_record login_bare_account(const user_record &a) {
  user_record bare{};
  memcpy(bare.user, a.user, sizeof(bare.user));
  memcpy(bare.ident, a.ident, sizeof(bare.ident));
  bare.host = a.host;
  bare.idle = a.idle;
  // With an offset of -1 login_stored_record finds nothing, so no stored account can be written
  // through this session.
  bare.offset = -1;
  return bare;
}

// The copy of the account that a password check took, and its quota reference.
void login_drop_account(login_node *t) {
  if (t->quota) {
    quota_exit(t);
    t->quota = nullptr;
  }
  // Wiped explicitly, because the compiler could drop an ordinary clearing of memory that is
  // overwritten next.
  explicit_bzero(t->account.pass, sizeof(t->account.pass));
  t->account = login_bare_account(t->account);
  memset(t->last_ident, 0, sizeof(t->last_ident));
  t->last_host = 0;
  t->last_login = t->last_logout = 0;
  t->status &= ~LOGIN_ST_NOCAP;
}

// A new USER: nothing of the previous user's session stays.
void login_fresh_session(login_node *t) {
  t->status &= ~(LOGIN_ST_LOGGEDIN | LOGIN_ST_RELOGIN | LOGIN_ST_NEWMSG | LOGIN_ST_KICKLOGIN | LOGIN_ST_KICKDOWNLOAD);
  t->account.user[0] = 0;
  // A password kept for the old name must not be used for the new one when the ident reply comes
  // in.
  if (t->waiting_for == WAIT_IDENT) {
    t->waiting_for = 0;
    explicit_bzero(t->buffer, LOGIN_BUFFER_SIZE);
  }
  login_drop_account(t);
  if (t->sitecust) {
    sitecust_exit(t->sitecust);
    t->sitecust = nullptr;
  }
  if (t->remote_slave) remote_release(t);
  // A string that is not empty has room for at least two bytes, so "/" and its terminator fit in
  // place and no allocation can fail here.
  if (t->cwd && t->cwd[0]) {
    t->cwd[0] = '/';
    t->cwd[1] = 0;
  } else if (char *root = misc_strdup("/")) {
    free(t->cwd);
    t->cwd = root;
  }
  t->cwd_devid = 0;
  t->current_group = nullptr;
  login_release_capgroup(t);
  t->port_host = 0;
  t->port_port = 0;
  t->data_restart = 0;
  t->files_up_login = t->files_down_login = 0;
  t->seconds_up_login = t->seconds_down_login = 0;
  t->bytes_up_login = t->bytes_down_login = 0;
}

}  // namespace

// Starts a login under a new name. The name is not looked up: any valid one gets 331, so the reply
// does not tell whether the account exists.
int login_user(login_node *t, char *args) {
  if (t->status & LOGIN_ST_LOGGEDIN) {
    consolef("USER hook\n");
    // Makes login_exit stop after the logout work, so the connection survives. This runs before
    // the argument is looked at, so a USER without a name also logs the old user out.
    t->status |= LOGIN_ST_RELOGIN;
    login_exit(t);
    login_fresh_session(t);
  }
  if (!*args) {
    socket_number(t, 530, nullptr);
    return 0;
  }
  login_fresh_session(t);
  if (int kick = login_kick_prefix(args)) {
    t->status |= kick;
    args++;
  }
  snprintf(t->account.user, USER_NAME_MAX + 1, "%s", args);
  if (!user_name_valid(t->account.user)) {
    t->account.user[0] = 0;
    t->status &= ~(LOGIN_ST_KICKLOGIN | LOGIN_ST_KICKDOWNLOAD);
    socket_number(t, 530, nullptr);
    return 0;
  }
  if (mystrccmp(t->account.user, "ftp") == 0 || mystrccmp(t->account.user, "anonymous") == 0) {
    if (server_anonymous) {
      // Both anonymous names become "ftp", the name login_pass tests for. The kick flags are
      // dropped because unrelated visitors share this account and could otherwise end each other's
      // sessions.
      strcpy(t->account.user, "ftp");
      t->status &= ~(LOGIN_ST_KICKLOGIN | LOGIN_ST_KICKDOWNLOAD);
      socket_number(t, 331, nullptr);
    } else {
      socket_number(t, 530, t->account.user);
    }
    return 0;
  }
  socket_number(t, 331, args);
  return 0;
}

namespace {

struct login_counts {
  int total;
  int same_user;
};

int login_count_logins_sub(login_node *s, void *self, void *counters) {
  login_node *t = static_cast<login_node *>(self);
  login_counts *c = static_cast<login_counts *>(counters);
  // total rises for every session visited, the asking one included; same_user leaves the asker
  // out.
  c->total++;
  // Only sessions that proved the password count against the user's limit.
  if (s != t && (s->status & LOGIN_ST_LOGGEDIN) && strcmp(s->account.user, t->account.user) == 0) c->same_user++;
  return 1;
}

// Ends the user's other logged-in sessions (all, or those whose newest transfer is a download).
int login_dupe_kicksub(login_node *s, void *self, void *) {
  login_node *t = static_cast<login_node *>(self);
  if (s == t || !(s->status & LOGIN_ST_LOGGEDIN) || strcmp(s->account.user, t->account.user) != 0) return 1;
  // For the "%" prefix the head of the data list decides; a session without a data connection is
  // left alone.
  if ((t->status & LOGIN_ST_KICKDOWNLOAD) && !(s->data && (s->data->type & DATA_RETR))) return 1;
  bool by_login = t->status & LOGIN_ST_KICKLOGIN;
  log_user("%s auto kick %s\n", t->account.user, by_login ? "login" : "download");
  login_abort_loop = 1;
  socket_print(s, "221 Auto-kicked by %c%s login\r\n", by_login ? '!' : '%', t->account.user);
  login_exit(s);
  return 1;
}

// Another logged-in session of the same name (any case) that has a rate group.
int login_capgroup_sub(login_node *s, void *self, void *) {
  login_node *t = static_cast<login_node *>(self);
  if (s == t || !(s->status & LOGIN_ST_LOGGEDIN) || !s->cap_group) return 1;
  return strcasecmp(s->account.user, t->account.user) == 0 ? 0 : 1;
}

// A refused PASS: the session is back to no user name, without the account it copied.
// A refused password is answered after a pause, with the connection unread
// meanwhile; the third refusal on one connection ends it.
constexpr int kPasswordTries = 3;

}  // namespace

// Seconds before a refused password is answered; 0 or less answers at once.
int login_pass_delay = 1;

namespace {

// Sends the delayed 530, then closes the connection after the third refusal or reads from it
// again. If the send itself ended the session, the record has been zeroed: the count is 0 and the
// handle null, so neither step is taken.
void login_brake_end(timers_t *, void *user_data) {
  login_node *t = static_cast<login_node *>(user_data);
  t->pass_brake = nullptr;
  socket_number(t, 530, nullptr);
  if (t->failed_passwords >= kPasswordTries) {
    consolef("[login] %d refused passwords from %s: connection closed\n", t->failed_passwords, dotted(t->peer_host));
    login_exit(t);
    return;
  }
  if (t->handle) weft_enable_read(t->handle);
}

void login_brake(login_node *t) {
  // Counted per connection and not reset by USER or by a successful login: the refusals numbered 1
  // and 2 are answered, and number 3 also closes the connection.
  t->failed_passwords++;
  timers_t *timer = t->handle && login_pass_delay > 0
                        ? timers_new(static_cast<unsigned long>(login_pass_delay), 0, 0, login_brake_end, t)
                        : nullptr;
  // Without a connection, a delay or a free timer the refusal is answered directly, so the client
  // still gets its 530.
  if (!timer) {
    login_brake_end(nullptr, t);
    return;
  }
  // Kept so that login_exit can cancel the timer if the session ends during the pause.
  t->pass_brake = timer;
  weft_disable_read(t->handle);
}

// Clears the name as well as the account, so the client has to send USER again; a PASS alone gets
// 503.
void login_refuse(login_node *t) {
  t->status &= ~LOGIN_ST_LOGGEDIN;
  t->account.user[0] = 0;
  login_drop_account(t);
}

// No-cap patterns look at the connection itself, never at an address given with IDEN.
void login_nocap_by_peer(login_node *t) {
  // When the account still carries the connection's own address and ident, the flag stands as it
  // was set. Otherwise it is worked out again from the peer's values, and without server_usermatch
  // it stays off.
  if (t->account.host == t->peer_host && strcmp(t->account.ident, t->peer_ident) == 0) return;
  t->status &= ~LOGIN_ST_NOCAP;
  if (!server_usermatch) return;
  char text[64];
  snprintf(text, sizeof(text), "%s@%s", t->peer_ident, dotted(t->peer_host));
  if (check_nocapmatch(text)) t->status |= LOGIN_ST_NOCAP;
}

}  // namespace

// Checks come in a fixed order: state, ident, encryption, password, kicks and limits.
// LOGIN_ST_LOGGEDIN is set after the last of them, so a refusal at any step leaves nothing for
// login_exit to write back or log as a logout.
int login_pass(login_node *t, char *args) {
  consolef("login_pass(%p)\n", static_cast<void *>(t));
  if (!t->account.user[0] || (t->status & LOGIN_ST_LOGGEDIN)) {
    socket_number(t, 503, nullptr);
    return 0;
  }
  if (server_useident && !t->account.ident[0]) {
    consolef("Waiting for ident reply\n");
    // The password is parked in the session buffer and no reply is sent. When the ident arrives,
    // login_ident_reply_sub calls this function again with it.
    t->waiting_for = WAIT_IDENT;
    explicit_bzero(t->buffer, LOGIN_BUFFER_SIZE);
    snprintf(t->buffer, LOGIN_BUFFER_SIZE, "%s", args);
    return 0;
  }
  // Filled once, from the first ident known for the connection, and left alone after that;
  // login_nocap_by_peer compares against it.
  if (!t->peer_ident[0]) memcpy(t->peer_ident, t->account.ident, sizeof(t->peer_ident));
  // Before the password is checked, so that a plain connection learns nothing about it.
  if (server_allow_only_secure && !weft_ssl_enabled(t->handle) && !login_from_localhost(t)) {
    const char *host = dotted(t->account.host);
    consolef("FAILED LOGIN on %s from %s:%d ident %s - not secure login\n", t->account.user, host, t->port,
             t->account.ident);
    log_user("FAILED LOGIN on %s from %s:%d ident %s - not secure login\n", t->account.user, host, t->port,
             t->account.ident);
    socket_print(t, "530 Only SECURE/ENCRYPTED logins permitted\r\n");
    login_refuse(t);
    return 0;
  }
  const char *password = args;
  // An empty password is refused without calling user_pass, except for "ftp", where a placeholder
  // is checked instead.
  if (strcmp(t->account.user, "ftp") == 0 && !*password) password = "<blankpass>";
  if (!*password || !user_pass(t, password)) {
    const char *host = dotted(t->account.host);
    consolef("FAILED LOGIN on %s from %s:%d ident %s\n", t->account.user, host, t->port, t->account.ident);
    // The account is dropped before the pause, so no copy of it stays in the session while the
    // timer runs.
    login_refuse(t);
    login_brake(t);
    return 0;
  }
  login_nocap_by_peer(t);
  t->account.time = global_clock();
  const char *host = dotted(t->account.host);
  if (t->status & (LOGIN_ST_KICKLOGIN | LOGIN_ST_KICKDOWNLOAD)) {
    // The kicks come before the counting, so sessions ended here no longer use up the user's
    // limit.
    login_find(login_dupe_kicksub, t, nullptr);
    t->data_active = 0;
    if (quota_node *q = t->quota) {
      q->num_active_retr = 0;
      q->num_active_stor = 0;
      q->dirty = 1;
    }
  }
  login_counts counts = {0, 0};
  // The first check uses zero counts to learn whether the site is shut to this user; if so, the
  // sessions need not be counted.
  if (login_limit_check(t, 0, 0) != LOGIN_LIMIT_SHUT) login_find(login_count_logins_sub, t, &counts);
  // Every refusal is a 530: a client must never read it as a login.
  switch (login_limit_check(t, counts.total, counts.same_user)) {
    case LOGIN_LIMIT_SHUT:
      consolef("[loginpass] Server is shutdown!  Denied %s from %s:%d ident %s\n", t->account.user, host, t->port,
               t->account.ident);
      log_user("Server is shutdown!  Denied %s from %s:%d ident %s\n", t->account.user, host, t->port,
               t->account.ident);
      socket_print(t, "530 LOGIN DENIED, server is shutdown!\r\n");
      login_refuse(t);
      return 0;
    case LOGIN_LIMIT_USER:
      consolef("Concurrent logins denied on user %s from %s:%d ident %s\n", t->account.user, host, t->port,
               t->account.ident);
      log_user("Concurrent logins denied on user %s from %s:%d ident %s\n", t->account.user, host, t->port,
               t->account.ident);
      socket_print(t, "530 LOGIN DENIED, Only %d logins allowed.\r\n", static_cast<int>(t->account.num_logins));
      login_refuse(t);
      return 0;
    case LOGIN_LIMIT_SITE:
      consolef("[loginpass] Maximum logins reached, denied user %s from %s:%d ident %s\n", t->account.user, host,
               t->port, t->account.ident);
      log_user("Maximum logins reached, denied user %s from %s:%d ident %s\n", t->account.user, host, t->port,
               t->account.ident);
      socket_print(t, "530 LOGIN DENIED, site is full!\r\n");
      login_refuse(t);
      return 0;
    default: break;
  }
  // From here on other sessions find this one by name, and login_exit does the full logout for it.
  t->status |= LOGIN_ST_LOGGEDIN;
  consolef("login_pass(%p): Looking for group\n", static_cast<void *>(t));
  t->current_group = group_findcurr_byname(t->account.user);
  if (!t->current_group) t->current_group = group_findany_byname(t->account.user);
  if (quota_node *q = quota_getquota(t)) {
    q->login_times++;
    q->dirty = 1;
  }
  if (server_capping && (server_cap_user_download || server_cap_user_upload)) {
    // Sessions of one user share a rate group, so the cap holds for their sum and not for each. If
    // none has a group yet, a new one is made; if that fails, cap_group stays 0 and the login goes
    // on.
    login_node *other = login_find(login_capgroup_sub, t, nullptr);
    if (other) {
      t->cap_group = other->cap_group;
    } else {
      int gid = weft_group_new();
      if (gid > 0) {
        t->cap_group = gid;
        // Directions are seen from the server: what comes in is the user's upload, what goes out
        // is the download.
        weft_group_rate_in(gid, server_cap_user_upload);
        weft_group_rate_out(gid, server_cap_user_download);
      }
    }
  }
  socket_number(t, 230, t->account.user);
  consolef("login_pass(%p): User %s logged in %s", static_cast<void *>(t), t->account.user, ctime(&t->account.time));
  log_user("%s logged in  %s", t->account.user, ctime(&t->account.time));
  return 0;
}

namespace {

int login_ident_reply_sub(login_node *t, void *field, void *) {
  // The field is compared by address, not by text, which picks out the one session the request was
  // made for.
  if (t->waiting_for != WAIT_IDENT || t->account.ident != field) return 1;
  consolef("Resuming login.. \n");
  t->waiting_for = 0;
  // Copied out before the buffer is wiped, because login_pass may write to that buffer again. The
  // copy is wiped after use as well.
  std::string password(t->buffer);
  explicit_bzero(t->buffer, LOGIN_BUFFER_SIZE);
  login_pass(t, password.data());
  explicit_bzero(password.data(), password.size());
  return 0;
}

// IDEN's argument: an ident without "@" or blanks, "@", and a dotted IPv4 address.
bool login_iden_valid(const char *text) {
  const char *at = strchr(text, '@');
  if (!at || at == text || at - text > USER_NAME_MAX) return false;
  for (const char *p = text; p < at; p++)
    if (*p <= ' ' || *p == 127) return false;
  in_addr addr;
  return inet_pton(AF_INET, at + 1, &addr) == 1;
}

}  // namespace

void login_ident_reply(char *ident_field) {
  consolef("[login] ident reply\n");
  login_find(login_ident_reply_sub, ident_field, nullptr);
}

// Stores an ident and address given by a peer that matches the global patterns. The client gets no
// reply, whether the argument is kept or ignored; only the console tells.
int login_iden(login_node *t, char *args) {
  if (!*args) return 0;
  char text[USER_MATCHIP_MAX + 1];
  snprintf(text, sizeof(text), "iden-cmd@%s", dotted(t->peer_host));  // never an address an IDEN gave
  if (!misc_patt_match(global_patts, PATT_GLOBALMATCH, text)) {
    consolef("[login] iden: un-authorised IDEN command. (Not from global ip match list)\n");
    return 0;
  }
  if (!login_iden_valid(args)) {
    consolef("[login] iden: malformed IDEN argument ignored\n");
    return 0;
  }
  consolef("user_iden(%d): valid GLOBAL pattern '%s'\n", -1, text);
  // Copied before the old value is freed, so when memory runs out the earlier IDEN stays in force.
  char *copy = misc_strdup(args);
  if (!copy) return 0;
  free(t->auth);
  t->auth = copy;
  t->status |= LOGIN_ST_IDEN;
  return 0;
}

int login_syst(login_node *t, char *) {
  socket_number(t, 215, nullptr);
  return 0;
}

int login_quit(login_node *t, char *) {
  // The reply goes out while the handle still exists. If sending it ends the session, the
  // login_exit below finds it ended and returns.
  socket_number(t, 221, nullptr);
  login_abort_loop = 1;
  login_exit(t);
  return 0;
}
