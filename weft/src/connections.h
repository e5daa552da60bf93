// The handle record behind weft_t; only the library looks inside it.
#pragma once
#include "weft.h"
#include <openssl/blowfish.h>
#include <sys/types.h>
#include <ctime>

struct ssl_st;

// Kind of a handle.
enum weft_type {
  WEFT_TYPE_NONE = 0,    // closed, waiting to be released
  WEFT_TYPE_SOCKET = 1,  // TCP, connected or listening
  WEFT_TYPE_FILE = 2,
  WEFT_TYPE_PIPE = 3,  // channel to a child process
  WEFT_TYPE_UDP = 4
};

// State of a handle.
enum connection_state {
  ST_NONE = 0,
  ST_PENDING = 1,
  ST_CONNECTED = 2,
  ST_LISTEN = 3,
  ST_BUFFERFULL = 4,
  ST_READBUFFERFULL = 5,
  ST_WANTRETURN = 6,
  ST_RESUMEREAD = 7,
  ST_SSL_NEG = 8,
  ST_DISCONNECT = 9
};

// The readiness a retried TLS step waits for.
enum net_want {
  NET_WANT_NONE = 0,
  NET_NEG_WANT_READ = 1,
  NET_NEG_WANT_WRITE = 2,
  NET_READ_WANT_READ = 3,
  NET_READ_WANT_WRITE = 4,
  NET_WRITE_WANT_READ = 5,
  NET_WRITE_WANT_WRITE = 6,
  NET_WANT_CLOSE = 7
};

struct connection_struct {
  int type;          // weft_type
  int status;        // connection_state
  int socket;        // descriptor, -1 when none
  int binary;        // 0 line mode, 1 binary mode
  int disable_read;  // 1 while the owner stopped reading
  int soft_closed;   // graceful close waiting for the queue or the event
  int inbuffer;      // bytes held in the input buffer
  char *buffer;      // input buffer, inbuffer_size bytes (+1 guard byte)
  int inbuffer_size;
  int inbinary_size;  // binary read size when nonzero
  int outbuffer;      // bytes in the output queue
  char *obuffer;      // output queue
  int outbuffer_size;
  int use_ssl;    // TLS running (file handle: Blowfish cipher on)
  int want_ssl;   // TLS armed before the connection was up: 1 client, 2 server
  int auth_type;  // handshake under way: 1 client, 2 server
  ssl_st *ctx;    // TLS session object
  int want_mode;  // net_want
  void *user_data;
  int rate_in, rate_out;  // own caps in KB/s, 0 none
  time_t time_start;      // when the handle came up (clock - 1)
  bytes_t bytes_in, bytes_out;
  int rate_out_capped;       // BUFFER_USED sent because of an output cap
  int group;                 // rate group, 0 none
  int outer_group;           // a wider group that holds the handle too (all users), 0 none
  int pid;                   // child of a pipe handle, 0 none
  volatile int return_code;  // raw wait status once reaped, -1 before
  int error_code;            // errno kept for a later failure event
  unsigned long host;        // UDP peer, network order (0 none)
  unsigned int port;
  unsigned int udp_flags;  // WEFT_UDP_BOUND / WEFT_UDP_UNBOUND
  unsigned long udp_host;  // sender of the last datagram, network order
  unsigned int udp_port;
  unsigned int trace;
  unsigned int in_event;  // depth of handler calls for this handle
  weft_handler_t event_handler;
  connection_struct *next;

  // Library bookkeeping.
  connection_struct *prev;
  int outbuffer_start;           // offset of the first queued byte in obuffer
  int outbuffer_limit;           // reading pauses while the queue holds more (0 none)
  int skip_lf;                   // the last line ended in CR at the end of the data
  int line_overflow;             // dropping the rest of an over-long line
  int lf_lines;                  // lines end only at LF; other bytes, CR and NUL too, stay in the line
  int purge_queued;              // on the purge list
  int pid_owner;                 // process that forked the child of a pipe handle
  connection_struct *poll_next;  // next handle on the same poll slot this cycle
  connection_struct *splice;     // file sent to this socket by sendfile, or that socket; null none
  connection_struct *splice_in;  // file this socket's bytes go to by splice(), or that socket; null none
  int accepted;                  // came from accept(): connected already, no connect error to ask for
  int local_known;               // local_host and local_port hold the socket's own address
  unsigned long local_host;      // host order
  int local_port;
  int tls_pinned;  // as TLS client: the peer's certificate must have this SHA-256
  unsigned char tls_pin[32];
  int gather;         // writes inside a gathering wait for its end
  int gather_listed;  // bytes of this gathering wait in the queue
  int corked;         // TCP_CORK set while sendfile() feeds the socket

  // The file cipher's 4 KB key schedule comes last, so that the fields every
  // cycle reads share a few cache lines.
  BF_KEY bf_key;             // file cipher key schedule
  unsigned char bf_ivec[8];  // its CFB64 vector
  int bf_num;                // its CFB64 position
};

typedef struct connection_struct connection_t;
