// Data connections of a session: PORT, PASV and EPSV, transfers, listings and their end.
#pragma once
#include <ctime>

#include "login.h"
#include "weft.h"

// data_node.type
constexpr int DATA_LIST = 0x1;
constexpr int DATA_RETR = 0x2;
constexpr int DATA_STOR = 0x4;
constexpr int DATA_PASV = 0x20;
constexpr int DATA_FREE = 0x40;  // a download covered by a FREE check rule
constexpr int DATA_RNFR = 0x80;
constexpr int DATA_APPE = 0x100;
constexpr int DATA_SSL = 0x200;  // TLS already requested on the data socket

// data_node.status
constexpr int DATA_ST_CONNECTED = 0x80;
constexpr int DATA_ST_PENDING = 0x400;      // the main loop is to call data_connected
constexpr int DATA_ST_ANNOUNCED = 0x20000;  // the 150 reply was sent: a 226 follows

// One data connection, waiting passive listener or RNFR source path.
struct data_node {
  weft_t handle;      // the data socket (listener until the client comes), null once closed
  weft_t althandle;   // the file or listing sent or written, or null
  int type;           // DATA_ bits
  int status;         // DATA_ST_ bits
  int mode;           // the session's MODE_ bits at creation
  int ret;            // not used
  int sort_by;        // listing flags of LIST and NLST
  time_t time;        // last activity
  unsigned int host;  // PORT address, or the accepted client's (host order)
  int port;
  weft64u_t bytes;       // download: file size; upload: bytes received
  char *name;            // real path of the file or directory, or RNFR source
  char *list_precat;     // text before every name of a listing, or null
  void *shadow;          // not used
  weft64u_t rest_value;  // REST offset the transfer started at
  data_node *next;       // next of the session's list, newest first
  login_node *login;     // the owning session
  void *timer_handle;    // a timer data_close cancels; none is armed
  // Not in the record of the Part: runtime bookkeeping.
  int accounted;   // data_update_stats ran
  int counted;     // took a running-transfer count of the quota record
  int started;     // the data connection started moving data (upload: file cut)
  int aborted;     // lost before its end: 426 in place of 226
  int failed;      // the upload file failed: not accounted
  int tls_failed;  // TLS on the data socket failed: the reply went out, the node ends
};

// Nodes, PORT and the passive listener.
data_node *data_init(login_node *t, int nocheck);      // new node, or the waiting passive one; null after 425
data_node *data_findtype(login_node *t, int type);     // first node whose type equals type
void data_clearall(login_node *t);                     // closes all but recent announced transfers
data_node *data_pasv(login_node *t, weft_t listener);  // the listener becomes the passive node
int data_process(data_node *d);                        // opens the active-mode connection
void data_connected(data_node *d);                     // starts a connected node (main loop, NLST)
int data_secure_refused(login_node *t, int port);      // secure-data rule: 1 after the refusal
int data_port(login_node *t, char *args);              // PORT after the checks of its handler
int data_passive(login_node *t, int epsv);             // PASV, "P@SV" (0) and EPSV (1)
int data_pasv_range(int *start, int *end);             // 1 and the passive ports when the range is sound, else 0

// Transfers and their end.
data_node *data_list(login_node *t, char *options, char *path);     // LIST and STAT with a path
data_node *data_nlst(login_node *t, char *options, char *path);     // NLST
int data_set_arguments(int flags, const char *options, int extra);  // option letters to listing flags
data_node *data_retr(login_node *t, char *path);                    // RETR of a checked real path
data_node *data_stor(login_node *t, char *path, int append);        // STOR, APPE (append DATA_APPE)
int data_rnfr(login_node *t, char *path);
int data_rnto(login_node *t, char *path);
void data_close(data_node *d);         // ends the node: 226 when announced
void data_update_stats(data_node *d);  // the transfer accounting, once
void data_set_rate_in(data_node *d);
void data_set_rate_out(data_node *d);

// Event handlers.
int data_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_list_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_file_read_handler(weft_t node, void *user_data, int event, int size, char *line);
int data_file_write_handler(weft_t node, void *user_data, int event, int size, char *line);
