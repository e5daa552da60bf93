// The event-driven I/O library: interface and event codes.
//
// Every descriptor the application uses (TCP socket, UDP socket, file, child
// channel) is a handle, weft_t. One poll cycle, weft_poll, drives all of them
// and reports what happens as numbered events to the handle's handler:
//   handler(handle, user_data, event, size, line)
// A handle without a handler of its own delivers to weft_userinput.
//
// Results: a call that makes a handle returns it, or null when it failed; a
// call that returns int gives 0 on success and -1 with errno set on failure.
// Calls with other results say so beside their declaration.
//
// The library never prints and never ends the process (only a child it
// forked ends, with its start function or weft_exitchild): what it has to
// say goes to the one report hook the application sets (weft_set_log_hook),
// and with no hook set it says nothing.
#pragma once
#include <cstdint>
#include <ctime>

#if __has_include("weft_misc.h")
#include "weft_misc.h"
#endif
#if __has_include("weft_wfnmatch.h")
#include "weft_wfnmatch.h"
#endif

typedef uint64_t weft64u_t;
typedef int64_t weft64_t;
typedef weft64u_t bytes_t;

typedef struct connection_struct *weft_t;
typedef int (*weft_handler_t)(weft_t node, void *user_data, int event, int size, char *line);
typedef int (*weft_visitor_t)(weft_t node, void *arg1, void *arg2);

// Events (size, line as the handler's fourth and fifth arguments).
// Failure events carry errno as size and its message as line.
enum net_status {
  WEFT_PIPE_FAILED = 0,   // child not started, exec failed, channel write or flush failed
  WEFT_PIPE_RUNNING = 1,  // child channel is up
  WEFT_PIPE_EXIT = 2,     // channel ended: size = exit code (-1 not yet known), 0 after a close
  WEFT_FILE_OPEN = 3,
  WEFT_FILE_CLOSED = 4,        // end of file (size errno, 0), or closed (0, null)
  WEFT_FILE_FAILED = 5,        // open, read, write or flush failed
  WEFT_CONNECTION_CLOSED = 6,  // peer closed (0 and its message), or closed (0, null)
  WEFT_CONNECTION_CONNECTED = 7,
  WEFT_CONNECTION_NEW = 8,   // listener readable: call weft_accept
  WEFT_CONNECTION_LOST = 9,  // connect, listen, accept, read, write or flush failed
  WEFT_BUFFER_EMPTY = 10,    // output queue drained or cap released: resume sending
  WEFT_BUFFER_USED = 11,     // output queued or cap reached: stop sending
  WEFT_BINARY = 12,          // size bytes of data (not NUL-terminated)
  WEFT_INPUT = 13,           // one line without its terminator, size = its length
  WEFT_CONNECTION_SECURE_FAILED = 14,
  WEFT_CONNECTION_SECURE_ENABLED = 15,  // line = cipher description
  // A line in line mode did not fit into the input buffer. It is never
  // delivered as WEFT_INPUT: line holds its first size bytes for the owner to
  // log, the rest up to its terminator is dropped, and reading goes on with
  // the next line. The handle stays open; the owner decides (reply, close).
  WEFT_LINE_TOO_LONG = 16
};

// Creation flags, or-ed into the flags argument of every creating call.
enum weft_flags {
  WEFT_FLAG_NONE = 0,
  WEFT_FLAG_FULFILL = 1,    // a failed creation still returns a handle; the failure comes as an event
  WEFT_FLAG_EXCLUSIVE = 2,  // files: whole-file write lock
  WEFT_FLAG_TRACE = 4,      // trace lines from creation on
  WEFT_FLAG_STDIO_AS_WEFT = 8
};

enum ssl_type { WEFT_SSL_OFF = 0, WEFT_SSL_CLIENT = 1, WEFT_SSL_SERVER = 2, WEFT_SSL_FILE = 3 };
enum weft_udp_flag { WEFT_UDP_UNBOUND = 0, WEFT_UDP_BOUND = 1 };

// Reports. The hook runs inside the call that reports, errno is kept across
// it, and the call goes on (or fails) when the hook returns.
enum weft_log_kind {
  WEFT_LOG_LINE = 0,     // a console line: text ends in its line end
  WEFT_LOG_SYSCALL = 1,  // a call failed: text names it, err is its errno
  WEFT_LOG_FATAL = 2,    // out of memory: text and err as for WEFT_LOG_SYSCALL;
                         // status is the exit status to end with; the call fails
  WEFT_LOG_TRACE = 3     // a trace line while no trace file is set
};
struct weft_log_entry {
  int kind;          // weft_log_kind
  int err;           // errno of WEFT_LOG_SYSCALL and WEFT_LOG_FATAL, else 0
  int status;        // exit status of WEFT_LOG_FATAL, else 0
  const char *text;  // never null
};
typedef void (*weft_log_hook_t)(const weft_log_entry *entry);
weft_log_hook_t weft_set_log_hook(weft_log_hook_t hook);  // the hook before; null: reports are dropped

// The library clock in seconds, refreshed twice per cycle.
extern time_t weft_global_time;

// The application's default handler. The library carries a weak one that
// ignores every event; a definition in the application replaces it.
int weft_userinput(weft_t node, void *user_data, int event, int size, char *line);

// Handles and the poll cycle.
int weft_init();                            // 0, or the TLS set-up's negative code
void weft_free();                           // releases every handle without events
int weft_poll(int utimeout, int stimeout);  // 1 nothing ready, 0 otherwise, -1 poll failure
void io_force_loop();                       // the next cycle does not wait
weft_handler_t weft_set_handler(weft_t node, weft_handler_t event_handler);
weft_handler_t weft_get_handler(weft_t node);
void weft_set_userdata(weft_t node, void *user_data);
void *weft_get_userdata(weft_t node);
weft_t weft_find(weft_visitor_t user_function, void *arg1, void *arg2);
void weft_close(weft_t node);       // graceful: drains the output queue first
void weft_disconnect(weft_t node);  // immediate: drops the output queue
int weft_fileno(weft_t node);
int weft_gettype(weft_t node);
int weft_isconnected(weft_t node);
void weft_want_select(weft_t node, int want);
void weft_trace_file(const char *name);
void weft_enable_trace(weft_t node);
void weft_disable_trace(weft_t node);

// Line framing, output queue and flow control.
void weft_buffersize(unsigned int size);          // buffer size of handles made afterwards (default 1400)
void weft_set_buffersize(weft_t node, int size);  // binary read size of one handle
int weft_get_buffersize(weft_t node);
int weft_grow_buffer(weft_t node, int size);  // input buffer of size bytes, binary reads of that size: 0, -1
void weft_setbinary(weft_t node);             // toggles line and binary mode
void weft_enable_binary(weft_t node);
void weft_disable_binary(weft_t node);
// Line mode where only LF ends a line (a CR just before it is dropped); a CR or NUL
// inside stays, and the line's size counts every byte of it.
void weft_set_lf_lines(weft_t node);
void weft_disable_read(weft_t node);
void weft_enable_read(weft_t node);
int weft_printf(weft_t node, const char *format, ...) __attribute__((format(printf, 2, 3)));
int weft_send(weft_t node, char *buffer, int len);    // may rewrite buffer
int weft_output(weft_t node, char *buffer, int len);  // len 0 only flushes
int weft_queued(weft_t node);                         // bytes waiting in the output queue
// Writes to a gathering TCP handle made while events are handled (one poll
// slot's handlers, or what lies between weft_gather_begin and weft_gather_end)
// wait in its queue and go out in one write when the outermost of these ends.
void weft_set_gather(weft_t node);
void weft_gather_begin();
void weft_gather_end();
// While more than the limit waits in a handle's output queue, the library
// does not read that handle; reading resumes once the queue is back at or
// below it. The default applies to TCP handles made afterwards; 0 = none.
void weft_outlimit(int bytes);  // default 262144
void weft_set_outlimit(weft_t node, int bytes);
// Reads of the file go to the socket with sendfile() while both are plain
// (no TLS, no file cipher, no cap) and the socket queues nothing; otherwise
// reading delivers WEFT_BINARY as usual. A full socket gives it
// WEFT_BUFFER_USED, then WEFT_BUFFER_EMPTY; the end of the file WEFT_FILE_CLOSED.
void weft_set_sendfile(weft_t file, weft_t socket);  // null socket: off
// Bytes read from the socket go to the file with splice() while both are
// plain (no TLS, no file cipher, no cap, file not in append mode) and the
// file queues nothing; otherwise reading delivers WEFT_BINARY as usual. Each
// turn gives the file WEFT_BUFFER_EMPTY; the end of the socket its close event.
void weft_set_splice(weft_t socket, weft_t file);  // null file: off

// Child processes, each joined to this process by one socket pair (a pipe
// handle). WEFT_PIPE_EXIT carries the exit code: 128 + the signal for a child
// ended by a signal, -1 while the child is not yet reaped.
typedef int (*weft_child_t)(weft_t node, void *user_data, void *arg);  // runs in the child
weft_t weft_fork(weft_child_t start_address, int weft_flags, void *user_data, void *arg);
weft_t weft_execve(const char *base, char *const argv[], char *const envp[], int with_stderr, int weft_flags,
                   void *user_data);  // argv[0] with the channel as stdin/stdout
weft_t weft_system(const char *name_orig, int with_stderr, int weft_flags, void *user_data);
// weft_execve with the program's ids: it runs with uid and gid (no supplementary groups)
// when the process has or can take root rights, else with the process's real ids; it
// never starts as root (WEFT_PIPE_FAILED with EPERM), nor with any descriptor but the
// channel as its standard input, output and error, and it is killed when this process ends.
weft_t weft_execve_as(char *const argv[], int uid, int gid, int weft_flags, void *user_data);
// The same with an environment (null: the parent's) and with standard error into the
// channel or, with with_stderr 0, onto /dev/null; the program leads its own process group.
weft_t weft_execve_env_as(char *const argv[], char *const envp[], int with_stderr, int uid, int gid, int weft_flags,
                          void *user_data);
int weft_exit_signal(weft_t node);       // signal that ended the child, 0 for an exit, -1 while unknown
void weft_want_returncode(weft_t node);  // WEFT_PIPE_EXIT again once the code is known
void weft_killprocess(weft_t node);      // SIGKILL to the handle's child
void weft_killgroup(weft_t node);        // SIGKILL to the process group a weft_execve_as child leads
void weft_exitchild(int retcode);        // _exit

// Sockets (addresses and ports in host byte order).
weft_t weft_listen(int *port, unsigned long iface, int weft_flags, void *user_data);
weft_t weft_accept(weft_t node, int close_old, int weft_flags, void *user_data, unsigned long *remhost, int *remport);
weft_t weft_connect(const char *host, int port, unsigned long iface, int iport, int weft_flags, void *user_data);
int weft_getsockname(weft_t node, unsigned long *addr, int *port);
int weft_getpeername(weft_t node, unsigned long *addr, int *port);
unsigned long weft_addr(const char *str);                             // 0xFFFFFFFF for text that is no address
const char *weft_ntoa(unsigned long addr);                            // static buffer
const char *weft_ftp_port(unsigned long addr, int port);              // "h1,h2,h3,h4,p1,p2", static buffer
int weft_ftp_pasv(const char *line, unsigned long *addr, int *port);  // 1 parsed, 0 not
int weft_add_multicast(weft_t node, unsigned long maddr);
int weft_drop_multicast(weft_t node, unsigned long maddr);

// Rate caps in KB/s (0 none): per handle, per rate group, and global (group 0).
void weft_rate_in(weft_t node, int cps);
void weft_rate_out(weft_t node, int cps);
int weft_group_new();  // lowest free id from 1, -1 when the table cannot grow
void weft_group_free(int gid);
void weft_group_add(weft_t node, int gid);        // replaces the handle's earlier group
void weft_group_remove(weft_t node, int gid);     // only when the handle is in that group
void weft_group_add_outer(weft_t node, int gid);  // a second, wider group; both caps hold
void weft_group_rate_in(int gid, int cps);
void weft_group_rate_out(int gid, int cps);
void weft_global_rate_in(int cps);
void weft_global_rate_out(int cps);
void weft_get_bytes(weft_t node, bytes_t *in, bytes_t *out);  // byte counters, null outputs skipped
time_t weft_get_duration(weft_t node);                        // seconds since the handle came up
void weft_get_cps(weft_t node, float *in, float *out);        // average KB/s since it came up

// UDP handles (addresses and ports in host byte order). One socket is shared by
// its unbound handle and sub-handles bound to one peer each: a datagram goes to
// its sender's sub-handle, else to the unbound handle, else it is dropped.
weft_t weft_udp_new(int *port, unsigned long iface, int weft_flags, void *user_data);  // bound socket
weft_t weft_udp_bind(weft_t node, unsigned long host, int port,
                     void *user_data);                                     // sub-handle; null user_data: node's peer
weft_t weft_udp_bind_handle(weft_t node, weft_t remote, void *user_data);  // bound to remote's peer
int weft_udp_connect(weft_t node, unsigned long host, int port);           // connect() of the socket

// File handles. WEFT_FILE_OPEN follows in the next cycle; reading delivers
// WEFT_BINARY (or WEFT_INPUT), weft_output writes. With WEFT_FLAG_EXCLUSIVE
// the whole file is write-locked (F_SETLK) or the open fails.
weft_t weft_open(const char *file, int flags, int modes, int weft_flags, void *user_data);
void weft_ssl_setkey(weft_t node, const unsigned char *key, int len);  // Blowfish key of a file handle
void weft_ssl_clearkey(weft_t node);                                   // wipes the key schedule
// weft_ssl_set(node, WEFT_SSL_FILE) switches the cipher of a file handle on (TLS below).

// TLS on TCP handles through one process-wide context. The PEM file (certificate
// and key) and the EGD socket take effect at weft_init; the cipher list applies
// to every handshake that starts afterwards (a list OpenSSL refuses is reported
// and the one in force kept). Null or empty values change nothing.
// weft_ssl_set: WEFT_SSL_SERVER or WEFT_SSL_CLIENT starts the handshake on a
// connected handle (1), or arms a pending one (1) so that it starts when the
// connection is up; -3 or -4 when that side is unavailable, -1 when the start
// failed or the handle already uses TLS, -99 for another kind. The handshake
// ends in WEFT_CONNECTION_SECURE_ENABLED, or in WEFT_CONNECTION_SECURE_FAILED
// followed by WEFT_CONNECTION_LOST (unless the handler closed the handle).
// Plain bytes still buffered when a handshake starts are dropped. As client
// the peer's certificate must verify against the default trusted certificates.
void weft_ssl_ciphers(const char *value);
void weft_ssl_rsafile(const char *value);
void weft_ssl_egdfile(const char *value);
int weft_ssl_set(weft_t node, int type);
// As client, the peer's certificate must have this SHA-256 digest (32 bytes) in place of a
// chain that verifies; null clears it. Set it before weft_ssl_set.
void weft_ssl_pin(weft_t node, const unsigned char *sha256);
int weft_ssl_enabled(weft_t node);  // 1 while TLS or the file cipher runs
int weft_ssl_server_ready();        // 1 when a certificate and key are loaded

// Timers run by the poll cycle: after a delay, or at a time of day; once or repeating.
enum { TIMERS_TIMEOFDAY = 1, TIMERS_REPEAT = 2 };
typedef struct timers_struct timers_t;
typedef void (*weft_timer_t)(timers_t *timer, void *userdata);
timers_t *timers_new(unsigned long major, unsigned long minor, int flags, weft_timer_t callback,
                     void *userdata);  // null when it cannot be armed
int timers_cancel(timers_t *node);     // 1; the record is dropped when it comes due
