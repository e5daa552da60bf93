// The data connection record of a session, without the functions over it.
// Types only.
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
