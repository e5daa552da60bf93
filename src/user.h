// User file and user records, password check and address match at login.
// Results: numbers are the value, or -1 when there is none or on failure; predicates give 1 or 0
// (user_addnew: 1 stored, 0 failed); lookups give a static copy, or null. Exception: user_load ends
// the process when the file cannot be opened (start-up only).
#pragma once
#include "login.h"

// Live sessions, which the session layer keeps and makes known here when it
// is linked in; unset, there are none.
struct user_session_hooks {
  login_node *(*find)(const char *name);  // the first logged-in session of the name, or null
  // fn on every session of the name (any case), logged in or not
  void (*each)(const char *name, void (*fn)(login_node *session, void *arg), void *arg);
};
extern user_session_hooks user_sessions;

// The user file
int user_open();    // open or create the user file: 0, -1 with a message, -2 declined upgrade
void user_load();   // user_open, or end the process with status 1
void user_close();  // close the user file
int user_isopen();  // nonzero while the user file is open
user_record *user_findbyname(const char *name);  // static copy of the user's record, or null
user_record *user_findbyuid(int uid);            // static copy of the record of a uid, or null
user_record *user_readindex(int index);          // static copy of record index (free slots too), or null
int user_addnew(user_record *record);            // store in the first free slot or append: 1 ok, 0 failed
int user_update(const user_record *record);      // write the record at its offset: 0, or -1
// Every record in file order (free slots too), read in chunks, until visit returns 0:
// 0, or -1 when the file is not open or a read failed.
int user_scan(int (*visit)(const user_record *record, void *arg), void *arg);
user_record *user_dumpall(int rewind);  // cursor over all records (free slots too), null at end
int user_count();                       // records in the file (free slots too), -1 when closed

// Names and owner numbers
int user_name_valid(const char *name);        // nonzero when the name may be stored
int user_getuid(const user_record *record);   // useridstart + index, or -1
int user_getuidbyname(const char *name);      // uid of a live or stored user, or -1
int user_getgidbyname(const char *name);      // gid of a logged-in user's current group, or -1
const char *user_get_username(int uid);       // owner name for a uid (the nobody text when none)
const char *user_get_name_by_uid(int index);  // cached name of record index, or null past the end
// The ids a program started for a user runs with: the user's uid and, with a group, its gid in
// the tree; else (and without a user) those of the system's nobody, read by user_nobody_load.
void user_program_ids(const user_record *account, const group *g, int *uid, int *gid);
void user_nobody_load();  // before the root is entered; unknown there: 65534

// Login
int user_pass(login_node *session, const char *password);  // 1 accepted, 0 refused
int user_crypt(char *buffer, const char *salt);  // hash the text in buffer (17 bytes): 0, or -1 (buffer emptied)
int user_ipmatch(const user_record *record, login_node *session);  // 1 when a pattern matches ident@address
int check_nocapmatch(const char *text);                            // 1 when a nocapip pattern matches
