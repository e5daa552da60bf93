// The session and user record, the quota record and their bit sets.
// Results: command handlers give 0 once they replied; lookups give the session or null; int
// predicates give nonzero for yes. Handlers follow weft.
#pragma once

#include <string>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct connection_struct;  // event handle behind weft_t
struct data_node;          // a data connection
struct group;              // a user group
struct remote_struct;      // relay of a remote section
struct sitecust_exec;      // a running custom SITE command
struct quota_node;

// Stored record sizes of the user and quota files.
constexpr int USER_RECORD_SIZE = 664;
constexpr int QUOTA_RECORD_SIZE = 408;

// Text field limits (characters, without the terminating NUL).
constexpr int USER_NAME_MAX = 12;
constexpr int USER_PASS_MAX = 16;
constexpr int USER_IDENT_MAX = 13;
constexpr int USER_MATCHIP_NUM = 10;
constexpr int USER_MATCHIP_MAX = 29;
constexpr int USER_TAGLINE_MAX = 31;

// A stored level of this value counts as every right.
constexpr uint32_t USER_LEVEL_OLDALL = 1023;

// login_node.status
constexpr uint32_t LOGIN_ST_LOGGEDIN = 0x1;
constexpr uint32_t LOGIN_ST_RELOGIN = 0x2;
constexpr uint32_t LOGIN_ST_NEWMSG = 0x4;
constexpr uint32_t LOGIN_ST_STATLIST = 0x8;
constexpr uint32_t LOGIN_ST_IDEN = 0x100;
constexpr uint32_t LOGIN_ST_KICKLOGIN = 0x400;
constexpr uint32_t LOGIN_ST_KICKDOWNLOAD = 0x800;
constexpr uint32_t LOGIN_ST_NOCAP = 0x10000;
constexpr uint32_t LOGIN_ST_SECUREDATA = 0x40000;
constexpr uint32_t LOGIN_ST_ENDED = 0x80000000;  // login_exit has run; the record waits to be freed

// user_record.options
constexpr uint32_t OPTION_COLOUR = 0x1;
constexpr uint32_t OPTION_EXTRA = 0x4;
constexpr uint32_t OPTION_XDUPE2 = 0x10;
constexpr uint32_t OPTION_XDUPE3 = 0x20;

// login_node.mode, copied into each data connection
constexpr int32_t MODE_BINARY = 0x1;
constexpr int32_t MODE_CCSN = 0x2;
constexpr int32_t MODE_SSCN = 0x4;

// login_node.waiting_for
constexpr int32_t WAIT_PASV = 32;
constexpr int32_t WAIT_IDENT = 256;

// One record of the user file: the fields the file keeps. In memory only:
// the file form is written by the codecs of dbutil.h, which store the
// session's slots between these fields as zeros.
struct user_record {
  char user[14];           // name, compared without case; empty = free slot
  char pass[18];           // crypt() hash, salt first
  char ident[14];          // ident at the last login
  uint32_t host;           // IPv4 address at the last login, host order
  time_t time;             // login time (last login in the file)
  int32_t level;           // UF_ bits, -1 every right (stored as u32)
  int64_t offset;          // position in the user file; -1 none
  time_t idle;             // time of the last command
  char matchip[10][30];    // ident@address patterns, empty = unused
  uint32_t notused1;       // reserved, carried as it stands
  uint32_t options;        // OPTION_ bits
  char tagline[34];        // at most 31 characters used
  time_t logoff_time;      // time of the last logout
  uint32_t num_logins;     // most simultaneous logins
  uint32_t num_uploads;    // most simultaneous uploads
  uint32_t num_downloads;  // most simultaneous downloads
  uint32_t notused3;       // reserved
  uint64_t notused4[4];    // reserved (notused4 .. notused7)
  uint32_t netused8[8];    // reserved (netused8 .. netused15)
};

// The state of one control connection. account is the user record as the
// session holds it: before a login only the name given with USER, who is
// connected (ident, host) and idle; after it, the stored record with the
// session's own ident, host and times.
struct login_node {
  user_record account;          // the fields the user file keeps
  uint16_t port;                // client port of the control connection
  uint32_t port_host;           // address given by PORT
  uint16_t port_port;           // port given by PORT
  uint32_t status;              // LOGIN_ST_ bits
  int32_t cap_group;            // the user's rate group
  int32_t mode;                 // MODE_ bits
  char *cwd;                    // virtual working directory
  int32_t waiting_for;          // WAIT_PASV or WAIT_IDENT
  int32_t data_active;          // number of data connections
  data_node *data;              // data connections, newest first
  login_node *next;             // link of the ended sessions waiting to be freed
  uint32_t inbuffer;            // input buffer use
  char *buffer;                 // held input
  uint32_t outbuffer;           // output buffer use
  connection_struct *handle;    // the control connection
  int32_t last_command;         // verb that ran last
  group *current_group;         // the session's current group
  char last_ident[14];          // ident of the previous login
  uint32_t last_host;           // address of the previous login
  time_t last_login;            // previous login time
  time_t last_logout;           // previous logout time
  char *auth;                   // ident@address given with IDEN
  quota_node *quota;            // the user's shared quota record
  uint64_t cwd_devid;           // device of the current directory
  uint32_t files_up_login;      // files uploaded in this login
  remote_struct *remote_slave;  // remote relay
  uint32_t seconds_up_login;    // upload seconds in this login
  uint32_t files_down_login;    // files downloaded in this login
  uint64_t data_restart;        // REST offset
  uint32_t seconds_down_login;  // download seconds in this login
  sitecust_exec *sitecust;      // running custom SITE command
  uint64_t bytes_up_login;      // bytes uploaded in this login
  uint64_t bytes_down_login;    // bytes downloaded in this login
  uint32_t peer_host;           // the control connection's own peer address; IDEN never changes it
  char peer_ident[14];          // the connection's own ident, kept when the first PASS runs
  int32_t failed_passwords;     // refused PASS commands on this connection
  void *pass_brake;             // timer that holds the reply to a refused PASS
  FILE *statlist;               // the listing file a STAT sends, null when none
};

// One user's accounting record of the quota file, shared by all its holders.
struct quota_node {
  int64_t offset;     // position in the quota file (index * 408)
  int32_t dirty;      // runtime: memory differs from the file
  int32_t ref_count;  // runtime: number of holders
  uint32_t daily;     // download allowance left today, bytes
  uint64_t bytes_down;
  uint64_t bytes_up;
  int32_t ratio;        // -1 leech, 0 none, n credit bytes per byte
  uint32_t time_limit;  // online minutes left today
  quota_node *next;     // runtime: held-records list
  uint32_t files_up;
  uint32_t files_down;
  uint32_t seconds_up;
  uint32_t seconds_down;
  uint32_t nuked_files;
  uint64_t nuked_bytes;
  uint32_t got_nuked_files;
  uint64_t got_nuked_bytes;
  uint32_t files_up_day;
  uint64_t bytes_up_day;
  uint32_t seconds_up_day;
  uint32_t highest_files_up_day;
  uint64_t highest_bytes_up_day;
  uint32_t times_topup_day;
  uint32_t files_down_day;
  uint64_t bytes_down_day;
  uint32_t seconds_down_day;
  uint32_t highest_files_down_day;
  uint64_t highest_bytes_down_day;
  uint32_t times_topdown_day;
  uint32_t files_up_week;
  uint64_t bytes_up_week;
  uint32_t seconds_up_week;
  uint32_t highest_files_up_week;
  uint64_t highest_bytes_up_week;
  uint32_t times_topup_week;
  uint32_t files_down_week;
  uint64_t bytes_down_week;
  uint32_t seconds_down_week;
  uint32_t highest_files_down_week;
  uint64_t highest_bytes_down_week;
  uint32_t times_topdown_week;
  uint32_t files_up_month;
  uint64_t bytes_up_month;
  uint32_t seconds_up_month;
  uint32_t highest_files_up_month;
  uint64_t highest_bytes_up_month;
  uint32_t times_topup_month;
  uint32_t files_down_month;
  uint64_t bytes_down_month;
  uint32_t seconds_down_month;
  uint32_t highest_files_down_month;
  uint64_t highest_bytes_down_month;
  uint32_t times_topdown_month;
  time_t time_on_day;
  time_t time_on_week;
  time_t time_on_month;
  time_t time_on_alltime;
  time_t last_nuked;        // time of the last nuke of this user's files
  uint32_t login_times;     // number of logins
  int32_t num_active_retr;  // runtime: downloads running now
  int32_t num_active_stor;  // runtime: uploads running now
  int64_t credits;          // download credit in bytes, may go below 0
  uint64_t notused1[4];     // reserved (notused1 .. notused4)
  uint32_t notused5[9];     // reserved (notused5 .. notused13)
};

// One entry of a command table: the verb and its handler, called with the
// session and the argument text (never null).
struct command_s {
  const char *name;
  int (*function)(login_node *t, char *args);
};

extern const command_s commands[];          // verbs accepted at any time; ends with a null name
extern const command_s commands2[];         // verbs accepted after login; ends with a null name
constexpr int LOGIN_COMMANDS2_BASE = 1024;  // last_command of commands2[i] is 1024 + i
constexpr int LOGIN_LINE_MAX = 256;         // longer command lines are refused

extern connection_struct *login_listen_handle;  // the listening socket, null while none
extern login_node *login_remove_list;           // sessions ended in this cycle, freed after it
extern int login_abort_loop;                    // a session ended: stops the data-start walk

// Listener and the per-pass work of the main loop.
int login_listen(std::string *why);     // opens the control listening socket: 0, or -1, io_exit set and why told
void login_listen_free();               // closes it; its close event runs the stop sequence
void login_loop();                      // starts at most one pending data connection
void login_free_removed();              // frees the session records ended in this cycle
void login_free_all();                  // stop: frees every session record without its logout work
const char *login_gid_lookup(int gid);  // group name for a gid (list helpers' owner lookup)
void login_countstats();                // statistics hook per new session and minute; does nothing

// Event handlers. Control connections get theirs through login_take_connection,
// login_attach and the STAT calls below.
int login_listen_handler(connection_struct *node, void *user_data, int event, int size, char *line);
int login_statlist_handler(connection_struct *node, void *user_data, int event, int size, char *line);

// The session list: every record of login_new or login_attach until it is
// freed. Walks see the live sessions only: not ended, and with their control
// connection not lent to a STAT listing.
// login_find visits them newest first and returns the session whose visitor
// returned 0, or null.
typedef int (*login_visitor_t)(login_node *t, void *arg1, void *arg2);
login_node *login_find(login_visitor_t visitor, void *arg1, void *arg2);
void login_attach(login_node *t, connection_struct *node);  // t becomes the session of control connection node
void login_detach(login_node *t);                           // t leaves the list and its connection (before it is freed)
void login_take_connection(connection_struct *node);        // a new control connection, its session not made yet
int login_count_connections();                              // control connections, also those without a session yet
void login_statlist_begin(login_node *t);                   // STAT: the control connection relays a listing
void login_statlist_end(login_node *t);                     // the listing ended: commands are read again

// Sessions.
login_node *login_new(connection_struct *node);  // the record of a new connection, or null
void login_command(login_node *t, char *line);   // dispatches one command line
void login_exit(login_node *t);                  // ends a session (a relogin keeps it)
login_node *login_isloggedin(const char *name);  // first logged-in session of a user, or null
login_node *login_isloggedin_notus(const char *name, const login_node *skip);  // the same, passing skip
int login_isloggedin_sub(login_node *t, void *name, void *skip);               // visitor of both
int login_from_localhost(const login_node *t);          // nonzero when the connection itself comes from 127.0.0.1
user_record *login_stored_record(const login_node *t);  // fresh copy of a session's stored record, null when gone
int login_store_session(const login_node *t);           // writes what the session owns over it: 0, or -1
const char *login_verb_name(int last_command);          // verb of a last_command value, "" when none
int login_hasright(const login_node *t, int right);     // nonzero when level or defaultflags has the bit

// Login commands and HELP (table commands).
int login_help(login_node *t, char *args);
int login_user(login_node *t, char *args);
int login_pass(login_node *t, char *args);
int login_syst(login_node *t, char *args);
int login_quit(login_node *t, char *args);
extern int login_pass_delay;  // seconds before a refused PASS is answered; 0 answers at once
int login_iden(login_node *t, char *args);
void login_ident_reply(char *ident_field);  // an ident query ended: resumes a waiting PASS

// Login rules, shared with the unit tests.
int login_kick_prefix(const char *name);                               // LOGIN_ST_KICKLOGIN, LOGIN_ST_KICKDOWNLOAD or 0
int login_limit_check(const login_node *t, int total, int same_user);  // 0 allowed, else the refusing rule
constexpr int LOGIN_LIMIT_SHUT = 1;                                    // maximumlogins 0 and no rights
constexpr int LOGIN_LIMIT_USER = 2;                                    // the user's num_logins reached
constexpr int LOGIN_LIMIT_SITE = 3;                                    // maximumlogins reached and no rights
