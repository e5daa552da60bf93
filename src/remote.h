// Relay of remote sections: the session logs in to the section's FTP server
// and passes the commands of that section on, with every reply; data
// connections go straight between the client and that server.
// Results: remote_relay and its kin reply themselves (every command gets an answer, now or
// when the remote server replies or the relay fails); predicates give nonzero for yes.
#pragma once
#include <deque>
#include <string>

#include "weft.h"

struct login_node;
struct section_node;

enum remote_enum_t {
  REMOTE_CMD_NONE = 0,
  REMOTE_CMD_SIZE = 1,
  REMOTE_CMD_PASV = 2,
  REMOTE_CMD_LIST = 3,
  REMOTE_CMD_CWD = 4,
  REMOTE_CMD_RETR = 5,
  REMOTE_CMD_MDTM = 6,
  REMOTE_CMD_STOR = 7,
  REMOTE_CMD_APPE = 8,
  REMOTE_CMD_REST = 9,
  REMOTE_CMD_TYPE = 10,
  REMOTE_CMD_PROT = 11,
  REMOTE_CMD_NLST = 12,
  REMOTE_CMD_MKD = 13,
  REMOTE_CMD_DELE = 14,
  REMOTE_CMD_RMD = 15,
  REMOTE_CMD_RNFR = 16,
  REMOTE_CMD_RNTO = 17,
  REMOTE_CMD_PORT = 18,
  REMOTE_CMD_CCSN = 19,
  REMOTE_CMD_SSCN = 20,
  REMOTE_CMD_PRET = 21
};

enum remote_state_t {
  REMOTE_STATE_NONE = 0,
  REMOTE_STATE_CONNECTED = 1,
  REMOTE_STATE_AWAIT220 = 2,
  REMOTE_STATE_SENT_USER = 3,
  REMOTE_STATE_SENT_PASS = 4,
  REMOTE_STATE_SENT_AUTH_TLS = 5,
  REMOTE_STATE_SENT_AUTH_SSL = 6,
  REMOTE_STATE_AWAIT_SSL = 7,
  REMOTE_STATE_CHECK_PROT = 8,
  REMOTE_STATE_SENT_PROT = 9,
  REMOTE_STATE_CHECK_CCSN = 10,
  REMOTE_STATE_SENT_CCSN = 11,
  REMOTE_STATE_CHECK_SSCN = 12,
  REMOTE_STATE_SENT_SSCN = 13,
  REMOTE_STATE_CHECK_TYPE = 14,
  REMOTE_STATE_SENT_TYPE = 15,
  REMOTE_STATE_CHECK_DONE = 16,
  REMOTE_STATE_RELAY = 17
};

// One client command on its way: waiting for the dialogue, or sent and waiting for its reply.
struct remote_command {
  remote_enum_t command = REMOTE_CMD_NONE;
  std::string args;  // argument as the remote server gets it (LIST, NLST: the option words)
  std::string path;  // LIST, NLST: the real path; CWD: the virtual directory
  bool has_path = false;
  bool sent = false;
};

// The server a relay talks to, copied from its section so that a rehash leaves nothing dangling.
struct remote_target {
  unsigned long host = 0;  // host byte order
  int port = 0;
  std::string user, pass;
  bool tls_required = false;
  bool pinned = false;
  unsigned char pin[32] = {};
};

struct remote_struct {
  weft_t handle = nullptr;           // the relay connection, user data the session; null when none
  std::deque<remote_command> queue;  // oldest first; the head is the command being relayed
  section_node *section = nullptr;   // section of the last relayed command; only compared, never read
  remote_target target;
  std::string pret;                          // real path of a held PRET (empty: the working directory)
  remote_enum_t pret_for = REMOTE_CMD_NONE;  // the transfer the PRET named; NONE: no PRET held
  remote_state_t state = REMOTE_STATE_NONE;
  int open_code = 0;          // code of the multi-line reply being read, 0 none
  timers_t *timer = nullptr;  // limit of the login dialogue
  std::string pret_cwd;       // working directory when the PRET came
  int busy = 0;               // calls of this module under way on it
  bool released = false;      // the session let it go while busy: freed when the last call returns
};

// Entry points of the command handlers.
void remote_relay(login_node *t, remote_enum_t command, const char *arg);  // arg: real path or argument
void remote_relay_list(login_node *t, remote_enum_t command, const char *options, const char *path);
void remote_relay_pret(login_node *t, remote_enum_t transfer, const char *path);  // path null: cwd
int remote_wants(login_node *t, remote_enum_t command, const char *path);         // relay this command for path
int remote_ispret(login_node *t);      // 0 no PRET held, 2 it named LIST or NLST, 1 another transfer
void remote_clearpret(login_node *t);  // a PRET for a local path forgets the held one
void remote_release(login_node *t);    // end of the session: the relay ends without replies

// Handle events and the dialogue (here for the tests).
int remote_handler(weft_t node, void *user_data, int event, int size, char *line);
int remote_reply_code(int *open_code, const char *line);  // code of a line that ends a reply, else 0
void remote_path(const char *real, std::string &out);     // "/" and the path below the served root
