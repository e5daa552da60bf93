// Library-internal interface shared by the weft sources.
#pragma once
#include "connections.h"
#include "weft_wgroup.h"
#include <cstdarg>
#include <cstdio>
#include <sys/types.h>

extern unsigned int weft_buffer_size;  // buffer size of new handles
extern int weft_force_loop;            // the next cycle must not wait
extern int weft_default_outlimit;      // read pause bound of new TCP handles
extern FILE *weft_trace_fp;
extern connection_t *weft_handles;  // head of the handle list

// Handle records.
connection_t *connections_new(int type, void *user_data, int weft_flags);
connection_t *connections_adopt(int fd, int type, void *user_data);  // working handle on an open descriptor
void connections_release(connection_t *c);
void connections_cycle();                // first handle becomes the last
void weft_drop_all(connection_t *keep);  // forked child: close and free, no events, no writes

// Events.
void weft_event(connection_t *c, int event, int size, char *line);
void weft_event_errno(connection_t *c, int event, int err);  // size errno, line its message
void weft_fail_now(connection_t *c, int err);                // creating call failed without FULFILL
void weft_purge_mark(connection_t *c);
void weft_close_now(connection_t *c);               // no event when already ST_DISCONNECT
int weft_close_code(int type);                      // close event of a kind of handle
void weft_set_capped(connection_t *c, int capped);  // sets rate_out_capped; use it, not the field
void weft_trace(connection_t *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reports to the application's hook (nothing without one); errno is kept.
void weft_log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void weft_log_syscall(const char *what);                                     // the failed call and errno
void weft_log_fatal(const char *what, int status);                           // out of memory: errno and the exit status
void weft_log_trace(const connection_t *c, const char *format, va_list ap);  // a line of weft_trace

// Reading and writing.
void weft_io_read(connection_t *c);          // read turns until the descriptor must wait
int weft_io_flush(connection_t *c);          // weft_output without new bytes
void weft_io_settle(connection_t *c);        // working state after a step: queue ? BUFFERFULL : CONNECTED
void weft_io_unlink(connection_t *c);        // ends the sendfile() and splice() links of a handle
void weft_io_drop_relay();                   // closes the pipe of splice() (forked child)
void weft_io_gather_flush(connection_t *c);  // the gathered bytes go out now, as a direct write would
void weft_io_gather_drop(connection_t *c);   // at a close or release: one last write attempt, no events
void weft_io_gather_clear();                 // forked child: the list forgotten

// Whether the handle may be read now: reading on, not closing, output queue
// within its bound, input caps allow.
inline int weft_io_read_allowed(connection_t *c) {
  if (c->disable_read || c->soft_closed) return 0;
  if (c->outbuffer_limit > 0 && c->outbuffer > c->outbuffer_limit) return 0;
  return wgroup_in_allowed(c);
}

// Sockets.
int sockets_nonblock(int fd);                            // 0, or -1 reported, fd closed
int sockets_pair(int sv[2]);                             // non-blocking AF_UNIX stream pair
int sockets_peek(connection_t *c, unsigned char *byte);  // recv MSG_PEEK of one byte
int sockets_udp(int *port, unsigned long iface);         // bound non-blocking UDP socket, -1 errno
