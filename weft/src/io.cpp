// Reading, line framing, the output queue and flow control.
#include "weft_compress.h"
#include "weft_core.h"
#include "weft_file.h"
#include "weft_pipe.h"
#include "weft_tls.h"
#include "weft_udp.h"
#include "weft_wgroup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

unsigned int weft_buffer_size = 1400;
int weft_default_outlimit = 262144;

namespace {

constexpr int kTlsTurnBytes = 17408;  // TLS fairness bound per cycle
char printf_buffer[8192];

bool must_wait(ssize_t r, int err) { return r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR); }

ssize_t read_kind(connection_t *c, char *buf, int n) {
  errno = 0;
  ssize_t r;
  switch (c->type) {
    case WEFT_TYPE_SOCKET:
    case WEFT_TYPE_PIPE: r = c->use_ssl ? tls_read(c, buf, n) : read(c->socket, buf, static_cast<size_t>(n)); break;
    case WEFT_TYPE_FILE:
      r = read(c->socket, buf, static_cast<size_t>(n));
      if (r > 0 && c->use_ssl) file_decrypt(c, buf, static_cast<int>(r));
      break;
    case WEFT_TYPE_UDP: r = udp_read(c, buf, n); break;
    default: errno = EBADF; return -1;
  }
  if (r > 0 && c->type == WEFT_TYPE_PIPE && c->bytes_in == 0)
    r = pipe_first_read(c, buf, static_cast<int>(r));  // an exec-failure marker is no data
  if (r > 0) {
    c->bytes_in += static_cast<bytes_t>(r);
    wgroup_count_in(c, static_cast<int>(r));
  }
  return r;
}

ssize_t write_kind(connection_t *c, const char *buf, int n) {
  errno = 0;
  ssize_t r;
  switch (c->type) {
    case WEFT_TYPE_SOCKET:
    case WEFT_TYPE_PIPE: r = c->use_ssl ? tls_write(c, buf, n) : write(c->socket, buf, static_cast<size_t>(n)); break;
    case WEFT_TYPE_FILE: r = write(c->socket, buf, static_cast<size_t>(n)); break;
    case WEFT_TYPE_UDP: r = udp_write(c, buf, n); break;
    default: errno = EBADF; return -1;
  }
  if (r > 0) {
    c->bytes_out += static_cast<bytes_t>(r);
    wgroup_count_out(c, static_cast<int>(r));
  }
  return r;
}

// Input events of a UDP handle go to the handle of the datagram's sender.
void deliver_input(connection_t *c, int event, int size, char *data) {
  connection_t *to = c->type == WEFT_TYPE_UDP ? udp_route(c) : c;
  if (to) weft_event(to, event, size, data);
}

bool input_over(const connection_t *c);

// The text of a compressed line is framed like ordinary input: one event per line, its
// size up to the first NUL, a line the input buffer could not hold refused.
void deliver_text(connection_t *c, const char *text, int len) {
  std::vector<char> copy(text, text + len);  // the handler may read further lines meanwhile
  copy.push_back(0);
  char *buf = copy.data();
  int p = 0;
  while (p < len && !input_over(c)) {
    int i = p;
    while (i < len && buf[i] != '\r' && buf[i] != '\n') i++;
    int term = i < len ? (buf[i] == '\r' && i + 1 < len && buf[i + 1] == '\n' ? 2 : 1) : 0;
    buf[i] = 0;
    char *line = buf + p;
    int raw = i - p;
    p = i + term;
    if (raw >= c->inbuffer_size) {
      weft_trace(c, "line too long\n");
      deliver_input(c, WEFT_LINE_TOO_LONG, static_cast<int>(strnlen(line, static_cast<size_t>(raw))), line);
      continue;
    }
    deliver_input(c, WEFT_INPUT, static_cast<int>(strnlen(line, static_cast<size_t>(raw))), line);
  }
}

void deliver_line(connection_t *c, char *line, int len) {
  if (len >= 4 && memcmp(line, "@CP!", 4) == 0) {
    const char *text = nullptr;
    int text_len = 0;
    switch (compress_in(line, len, &text, &text_len)) {
      case COMPRESS_TEXT: deliver_text(c, text, text_len); return;
      case COMPRESS_TOO_LONG:
        weft_trace(c, "compressed line too long\n");
        deliver_input(c, WEFT_LINE_TOO_LONG, len, line);
        return;
      case COMPRESS_PLAIN: break;
    }
  }
  deliver_input(c, WEFT_INPUT, len, line);
}

// The owner closed the handle: no further input is handed on.
bool input_over(const connection_t *c) {
  return c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT || c->soft_closed || c->want_mode == NET_WANT_CLOSE;
}

// A read ended the handle: deliver an unterminated last line, then the end event.
void read_ended(connection_t *c, ssize_t r, int err) {
  if (r == 0) err = 0;
  c->status = ST_DISCONNECT;
  weft_purge_mark(c);
  weft_trace(c, "read ended: %d\n", err);
  if (!c->binary && c->inbuffer > 0 && !c->line_overflow) {
    c->buffer[c->inbuffer] = 0;
    int n = c->inbuffer;
    c->inbuffer = 0;
    deliver_input(c, WEFT_INPUT, n, c->buffer);
  }
  c->inbuffer = 0;
  c->line_overflow = 0;
  switch (c->type) {
    case WEFT_TYPE_FILE: {
      int was_disabled = c->disable_read;
      weft_event_errno(c, r == 0 ? WEFT_FILE_CLOSED : WEFT_FILE_FAILED, err);
      // A handler that stops reading at the end keeps the file open.
      if (!was_disabled && c->disable_read && c->status == ST_DISCONNECT && c->socket >= 0) c->status = ST_CONNECTED;
      break;
    }
    case WEFT_TYPE_PIPE:
      if (c->error_code)
        weft_event_errno(c, WEFT_PIPE_FAILED, c->error_code);
      else
        weft_event(c, WEFT_PIPE_EXIT, pipe_exit_code(c), nullptr);
      break;
    default: weft_event_errno(c, r == 0 ? WEFT_CONNECTION_CLOSED : WEFT_CONNECTION_LOST, err); break;
  }
}

// Moves the unparsed rest [from, inbuffer) to the front of the buffer.
void keep_tail(connection_t *c, int from) {
  int rest = c->inbuffer - from;
  if (rest > 0 && from > 0) memmove(c->buffer, c->buffer + from, static_cast<size_t>(rest));
  c->inbuffer = rest > 0 ? rest : 0;
}

int find_terminator(const connection_t *c, const char *buf, int from, int end) {
  if (c->lf_lines) {
    const void *lf = memchr(buf + from, '\n', static_cast<size_t>(end > from ? end - from : 0));
    return lf ? static_cast<int>(static_cast<const char *>(lf) - buf) : -1;
  }
  for (int i = from; i < end; i++)
    if (buf[i] == '\n' || buf[i] == '\r') return i;
  return -1;
}

// Cuts the buffered bytes into lines and delivers them.
void parse_lines(connection_t *c) {
  char *buf = c->buffer;
  int p = 0;
  if (c->skip_lf && c->inbuffer > 0) {
    c->skip_lf = 0;
    if (buf[0] == '\n') p = 1;
  }
  if (c->line_overflow) {
    int i = find_terminator(c, buf, p, c->inbuffer);
    if (i < 0) {
      c->inbuffer = 0;
      return;
    }
    p = i + 1;
    if (buf[i] == '\r') {
      if (p < c->inbuffer) {
        if (buf[p] == '\n') p++;
      } else {
        c->skip_lf = 1;
      }
    }
    c->line_overflow = 0;
  }
  for (;;) {
    if (input_over(c)) {
      c->inbuffer = 0;
      return;
    }
    if (c->disable_read) {
      keep_tail(c, p);
      return;
    }
    if (c->binary) {
      int rest = c->inbuffer - p;
      c->inbuffer = 0;
      if (rest > 0) deliver_input(c, WEFT_BINARY, rest, buf + p);
      return;
    }
    int end = c->inbuffer;
    int i = find_terminator(c, buf, p, end);
    if (i < 0) {
      keep_tail(c, p);
      if (c->inbuffer >= c->inbuffer_size) {
        // No terminator in a full buffer: refuse the line, skip to its end.
        int n = c->inbuffer;
        buf[n] = 0;
        c->inbuffer = 0;
        c->line_overflow = 1;
        weft_trace(c, "line too long\n");
        deliver_input(c, WEFT_LINE_TOO_LONG, static_cast<int>(strnlen(buf, n)), buf);
      }
      return;
    }
    if (c->lf_lines) {
      int len = i - p;
      if (len > 0 && buf[i - 1] == '\r') len--;
      buf[p + len] = 0;
      char *line = buf + p;
      p = i + 1;
      deliver_line(c, line, len);
      continue;
    }
    int term = 1;
    if (buf[i] == '\r') {
      if (i + 1 < end) {
        if (buf[i + 1] == '\n') term = 2;
      } else {
        c->skip_lf = 1;  // its LF may start the next read
      }
    }
    buf[i] = 0;
    if (term == 2) buf[i + 1] = 0;
    char *line = buf + p;
    int len = static_cast<int>(strnlen(line, static_cast<size_t>(i - p)));
    p = i + term;
    deliver_line(c, line, len);
  }
}

// Descriptors that a short read leaves drained; files are read on to their end.
bool drained_by_short_read(const connection_t *c) {
  return (c->type == WEFT_TYPE_SOCKET || c->type == WEFT_TYPE_PIPE) && !c->use_ssl;
}

bool grow_queue(connection_t *c, int extra) {
  long need = static_cast<long>(c->outbuffer) + extra;
  if (need > INT_MAX) return false;
  if (need <= c->outbuffer_size) {
    if (c->outbuffer_start + need > c->outbuffer_size) {
      memmove(c->obuffer, c->obuffer + c->outbuffer_start, static_cast<size_t>(c->outbuffer));
      c->outbuffer_start = 0;
    }
    return true;
  }
  long size = c->outbuffer_size > 0 ? c->outbuffer_size : (weft_buffer_size ? weft_buffer_size : 1);
  while (size < need) size *= 2;
  if (size > INT_MAX) size = INT_MAX;
  auto grown = static_cast<char *>(malloc(static_cast<size_t>(size)));
  if (!grown) return false;
  if (c->outbuffer > 0) memcpy(grown, c->obuffer + c->outbuffer_start, static_cast<size_t>(c->outbuffer));
  free(c->obuffer);
  c->obuffer = grown;
  c->outbuffer_size = static_cast<int>(size);
  c->outbuffer_start = 0;
  return true;
}

// Appends to the queue; false after the queue was dropped for lack of memory.
bool queue_append(connection_t *c, const char *buf, int len) {
  if (!grow_queue(c, len)) {
    free(c->obuffer);
    c->obuffer = nullptr;
    c->outbuffer = c->outbuffer_size = c->outbuffer_start = 0;
    c->status = ST_DISCONNECT;
    weft_purge_mark(c);
    return false;
  }
  memcpy(c->obuffer + c->outbuffer_start + c->outbuffer, buf, static_cast<size_t>(len));
  c->outbuffer += len;
  return true;
}

void write_failed(connection_t *c, int err) {
  c->status = ST_DISCONNECT;
  weft_purge_mark(c);
  weft_trace(c, "write failed: %d\n", err);
  switch (c->type) {
    case WEFT_TYPE_FILE: weft_event_errno(c, WEFT_FILE_FAILED, err); break;
    case WEFT_TYPE_PIPE: weft_event_errno(c, WEFT_PIPE_FAILED, err); break;
    default: weft_event_errno(c, WEFT_CONNECTION_LOST, err); break;
  }
}

bool udp_soft_error(const connection_t *c, int err) {
  return c->type == WEFT_TYPE_UDP && (err == EMSGSIZE || err == ENOBUFS || err == EHOSTUNREACH);
}

// Whether bytes may go to the descriptor now rather than wait in the queue:
// not before a connect is done, nor during a client handshake.
bool can_write_now(const connection_t *c) {
  if (c->socket < 0) return false;
  if (c->type == WEFT_TYPE_SOCKET)
    return c->status == ST_CONNECTED || c->status == ST_BUFFERFULL || c->status == ST_READBUFFERFULL ||
           c->status == ST_RESUMEREAD;
  return true;
}

void finish_soft_close(connection_t *c) {
  c->status = ST_DISCONNECT;
  weft_purge_mark(c);
  weft_event(c, weft_close_code(c->type), 0, nullptr);
}

constexpr size_t kSendfileTurn = 1 << 20;

// Handles whose writes of the running gathering wait in their queues.
// More than one TLS record's worth goes out at once, so that the queue
// tells an owner what the peer has not taken, as with direct writes.
constexpr int kGatherMax = 16384;
int gather_depth = 0;
bool gather_flushing = false;
std::vector<connection_t *> gathered;

// A write now would go straight to the descriptor: nothing queued, no TLS step waiting.
bool may_gather(const connection_t *c) {
  return c->gather_listed ||
         (c->gather && gather_depth > 0 && c->type == WEFT_TYPE_SOCKET && c->status == ST_CONNECTED &&
          c->outbuffer == 0 && c->want_mode == NET_WANT_NONE && can_write_now(c));
}

void gather_unlist(connection_t *c) {
  if (!c->gather_listed) return;
  c->gather_listed = 0;
  auto it = std::find(gathered.begin(), gathered.end(), c);
  if (it != gathered.end()) gathered.erase(it);
}

int grow_input(connection_t *c, int size) {
  auto grown = static_cast<char *>(realloc(c->buffer, static_cast<size_t>(size) + 1));
  if (!grown) return -1;
  c->buffer = grown;
  c->inbuffer_size = size;
  return 0;
}

// The socket of a file's sendfile() may take bytes now.
bool splice_ready(const connection_t *s) {
  return s && s->type == WEFT_TYPE_SOCKET && s->socket >= 0 && s->status == ST_CONNECTED && s->outbuffer == 0 &&
         !s->use_ssl && !s->want_ssl && !s->auth_type && s->want_mode == NET_WANT_NONE && !s->soft_closed &&
         !s->rate_out && !s->group && !s->outer_group && !wgroup_global_out;
}

// A socket that sendfile() feeds holds a part segment back until more comes
// or the socket closes: the tail of a small file leaves with the FIN.
void set_cork(connection_t *s, int on) {
  if (!s || s->type != WEFT_TYPE_SOCKET || s->socket < 0 || s->corked == on) return;
  s->corked = on;
  setsockopt(s->socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

// One sendfile() turn of a file handle: 1 go on, 0 stop, -1 read as usual.
int splice_turn(connection_t *c) {
  connection_t *s = c->splice;
  if (c->use_ssl || c->inbuffer > 0 || !splice_ready(s)) {
    set_cork(s, 0);  // written as usual from here
    return -1;
  }
  ssize_t n = sendfile(s->socket, c->socket, nullptr, kSendfileTurn);
  int err = errno;
  if (n > 0) {
    c->bytes_in += static_cast<bytes_t>(n);
    s->bytes_out += static_cast<bytes_t>(n);
    wgroup_count_in(c, static_cast<int>(n));
    wgroup_count_out(s, static_cast<int>(n));
    return 1;
  }
  if (n == 0) {
    read_ended(c, 0, 0);
    set_cork(s, 0);  // the owner keeps the socket open: the tail goes now
    return 0;
  }
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    s->status = ST_BUFFERFULL;
    weft_event(s, WEFT_BUFFER_USED, 0, nullptr);
    return 0;
  }
  if (err == EINVAL || err == ENOSYS || err == EOVERFLOW) {  // not for these descriptors
    set_cork(s, 0);
    s->splice = nullptr;
    c->splice = nullptr;
    return -1;
  }
  if (err == EIO) {
    read_ended(c, -1, err);
    return 0;
  }
  write_failed(s, err);
  return 0;
}

// The links of a file and a socket for sendfile() or splice() are a field
// of each pointing at the other.
using link_field = connection_t *connection_t::*;

void unlink_one(connection_t *c, link_field field) {
  if (c->*field) (c->*field)->*field = nullptr;
  c->*field = nullptr;
}

void link_two(connection_t *a, connection_t *b, link_field field) {
  unlink_one(a, field);
  unlink_one(b, field);
  a->*field = b;
  b->*field = a;
}

// Bytes spliced from a socket to a file pass through this pipe, which is
// empty again at the end of every turn, so one serves every handle.
class relay_pipe {
 public:
  relay_pipe() = default;
  ~relay_pipe() { drop(); }
  relay_pipe(const relay_pipe &) = delete;
  relay_pipe &operator=(const relay_pipe &) = delete;
  bool ready() { return fd_[0] >= 0 || make(); }
  int from() const { return fd_[0]; }
  int to() const { return fd_[1]; }
  int capacity() const { return capacity_; }
  void drop() {
    for (int &f : fd_)
      if (f >= 0) {
        close(f);
        f = -1;
      }
  }

 private:
  bool make() {
    if (pipe2(fd_, O_CLOEXEC | O_NONBLOCK) < 0) {
      fd_[0] = fd_[1] = -1;
      return false;
    }
    fcntl(fd_[1], F_SETPIPE_SZ, kSendfileTurn);  // a smaller pipe works too
    int size = fcntl(fd_[1], F_GETPIPE_SZ);
    capacity_ = size > 0 ? size : 65536;
    return true;
  }
  int fd_[2] = {-1, -1};
  int capacity_ = 0;
};

relay_pipe relay;

// The socket's bytes may go to its file by splice() now.
bool splice_in_ready(const connection_t *s) {
  const connection_t *f = s->splice_in;
  return f && f->type == WEFT_TYPE_FILE && f->socket >= 0 && f->status == ST_CONNECTED && !f->soft_closed &&
         f->outbuffer == 0 && !f->use_ssl && s->type == WEFT_TYPE_SOCKET && s->inbuffer == 0 && !s->use_ssl &&
         !s->want_ssl && !s->auth_type && s->want_mode == NET_WANT_NONE && !s->rate_in && !s->group &&
         !s->outer_group && !wgroup_global_in;
}

// Bytes left in the pipe when the file takes no splice() after all reach
// the socket's handler as WEFT_BINARY.
void relay_deliver(connection_t *c, ssize_t left) {
  while (left > 0 && !input_over(c)) {
    ssize_t r = read(relay.from(), c->buffer, static_cast<size_t>(std::min<ssize_t>(left, c->inbuffer_size)));
    if (r <= 0) break;
    left -= r;
    c->bytes_in += static_cast<bytes_t>(r);
    deliver_input(c, WEFT_BINARY, static_cast<int>(r), c->buffer);
  }
  relay.drop();  // never left holding bytes
}

// One splice() turn of a socket into its file: 1 go on, 0 stop, -1 read as usual.
int splice_in_turn(connection_t *c) {
  connection_t *f = c->splice_in;
  if (!splice_in_ready(c) || !relay.ready()) return -1;
  ssize_t n = splice(c->socket, nullptr, relay.to(), nullptr, static_cast<size_t>(relay.capacity()),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  int err = errno;
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 0;
    if (err == EINVAL || err == ENOSYS) {  // not for this socket
      weft_set_splice(c, nullptr);
      return -1;
    }
    read_ended(c, -1, err);
    return 0;
  }
  if (n == 0) {
    read_ended(c, 0, 0);
    return 0;
  }
  ssize_t left = n;
  while (left > 0) {
    ssize_t m = splice(relay.from(), nullptr, f->socket, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
    if (m > 0) {
      left -= m;
      c->bytes_in += static_cast<bytes_t>(m);
      f->bytes_out += static_cast<bytes_t>(m);
      continue;
    }
    err = m < 0 ? errno : EIO;
    if (err == EINTR) continue;
    if (left == n && (err == EINVAL || err == ENOSYS)) {  // not for this file: write as usual
      weft_set_splice(c, nullptr);
      relay_deliver(c, left);
      return 1;
    }
    relay.drop();  // the rest is lost with the file
    write_failed(f, err);
    return 0;
  }
  weft_event(f, WEFT_BUFFER_EMPTY, 0, nullptr);
  return n < relay.capacity() ? 0 : 1;  // a short turn emptied the socket
}

}  // namespace

void weft_set_sendfile(weft_t file, weft_t socket) {
  if (!file) return;
  if (file->type == WEFT_TYPE_FILE) set_cork(file->splice, 0);
  unlink_one(file, &connection_t::splice);
  if (socket && file->type == WEFT_TYPE_FILE && socket->type == WEFT_TYPE_SOCKET) {
    link_two(file, socket, &connection_t::splice);
    set_cork(socket, 1);
  }
}

void weft_set_splice(weft_t socket, weft_t file) {
  if (!socket) return;
  unlink_one(socket, &connection_t::splice_in);
  if (!file || socket->type != WEFT_TYPE_SOCKET || file->type != WEFT_TYPE_FILE || file->socket < 0) return;
  int flags = fcntl(file->socket, F_GETFL);
  if (flags >= 0 && !(flags & O_APPEND))  // splice() does not append
    link_two(socket, file, &connection_t::splice_in);
}

void weft_io_unlink(connection_t *c) {
  if (c->splice && c->splice->type == WEFT_TYPE_SOCKET) set_cork(c->splice, 0);
  unlink_one(c, &connection_t::splice);
  unlink_one(c, &connection_t::splice_in);
}

void weft_io_drop_relay() { relay.drop(); }

// ---- reading ----

void weft_io_settle(connection_t *c) {
  switch (c->status) {
    case ST_CONNECTED:
    case ST_BUFFERFULL:
    case ST_READBUFFERFULL:
    case ST_RESUMEREAD: c->status = c->outbuffer > 0 ? ST_BUFFERFULL : ST_CONNECTED; break;
    default: break;
  }
}

void weft_io_read(connection_t *c) {
  for (int turn = 0;; turn++) {
    if (c->use_ssl && c->type == WEFT_TYPE_SOCKET && static_cast<long>(c->inbuffer_size) * turn > kTlsTurnBytes &&
        !tls_pending(c))
      return;
    if (input_over(c) || c->disable_read || c->auth_type)  // a handshake reads for itself
      return;
    if (c->status == ST_RESUMEREAD) {
      weft_io_settle(c);
      parse_lines(c);
      continue;
    }
    if (!weft_io_read_allowed(c)) return;
    if (c->binary) {
      if (c->splice && c->type == WEFT_TYPE_FILE) {
        int r = splice_turn(c);
        if (r == 0) return;
        if (r == 1) continue;
      }
      if (c->splice_in && c->type == WEFT_TYPE_SOCKET) {
        int r = splice_in_turn(c);
        if (r == 0) return;
        if (r == 1) continue;
      }
      if (c->inbinary_size > c->inbuffer_size && grow_input(c, c->inbinary_size) < 0)
        c->inbinary_size = c->inbuffer_size;
      int size = c->inbinary_size > 0 && c->inbinary_size <= c->inbuffer_size ? c->inbinary_size : c->inbuffer_size;
      if (c->inbuffer >= size) {  // bytes left from line mode
        int n = c->inbuffer;
        c->inbuffer = 0;
        deliver_input(c, WEFT_BINARY, n, c->buffer);
        continue;
      }
      int room = size - c->inbuffer;
      ssize_t r = read_kind(c, c->buffer + c->inbuffer, room);
      int err = errno;
      if (must_wait(r, err)) return;
      if (r <= 0) {
        read_ended(c, r, err);
        return;
      }
      int start = 0, total = c->inbuffer + static_cast<int>(r);
      if (c->skip_lf) {  // set only when the buffer was emptied at a CR
        c->skip_lf = 0;
        if (c->inbuffer == 0 && c->buffer[0] == '\n') start = 1;
      }
      c->inbuffer = 0;
      if (total > start) deliver_input(c, WEFT_BINARY, total - start, c->buffer + start);
      if (r < room && drained_by_short_read(c)) return;
      continue;
    }
    int room = c->inbuffer_size - c->inbuffer;
    if (room <= 0) {  // a full buffer kept while reading was off
      parse_lines(c);
      continue;
    }
    ssize_t r = read_kind(c, c->buffer + c->inbuffer, room);
    int err = errno;
    if (must_wait(r, err)) return;
    if (r <= 0) {
      read_ended(c, r, err);
      return;
    }
    c->inbuffer += static_cast<int>(r);
    parse_lines(c);
    if (r < room && drained_by_short_read(c)) return;
  }
}

// ---- writing ----

int weft_output(weft_t c, char *buffer, int len) {
  if (!c || c->status == ST_DISCONNECT || c->type == WEFT_TYPE_NONE) return -1;
  if (!buffer || len < 0) len = 0;
  if (len > 0 && c->type == WEFT_TYPE_FILE && c->use_ssl) file_encrypt(c, buffer, len);
  if (len > 0 && may_gather(c)) {
    if (!queue_append(c, buffer, len)) return -1;
    if (!c->gather_listed) {
      c->gather_listed = 1;
      gathered.push_back(c);
    }
    if (c->outbuffer >= kGatherMax) weft_io_gather_flush(c);
    return c->status == ST_DISCONNECT ? -1 : len;
  }

  int written = 0;
  bool emptied = false;
  if (c->outbuffer > 0) {
    if (can_write_now(c)) {
      ssize_t r = write_kind(c, c->obuffer + c->outbuffer_start, c->outbuffer);
      int err = errno;
      if (r < 0 && !must_wait(r, err)) {
        if (udp_soft_error(c, err)) {  // the queued datagram is lost
          c->outbuffer = c->outbuffer_start = 0;
          weft_io_settle(c);
          return -1;
        }
        write_failed(c, err);
        return -1;
      }
      if (r > 0) {
        written = static_cast<int>(r);
        c->outbuffer -= written;
        c->outbuffer_start = c->outbuffer ? c->outbuffer_start + written : 0;
      }
    }
    if (c->outbuffer > 0) {
      if (len > 0 && !queue_append(c, buffer, len)) return -1;
      if (c->status == ST_CONNECTED) c->status = ST_BUFFERFULL;
      if (len > 0) weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
      return written;
    }
    emptied = true;
    if (c->status == ST_BUFFERFULL || c->status == ST_READBUFFERFULL) c->status = ST_CONNECTED;
  }

  if (len > 0) {
    ssize_t r = 0;
    if (can_write_now(c)) {
      r = write_kind(c, buffer, len);
      int err = errno;
      if (r < 0 && !must_wait(r, err)) {
        if (udp_soft_error(c, err)) return -1;
        write_failed(c, err);
        return -1;
      }
      if (r < 0) r = 0;
    }
    written = static_cast<int>(r);
    if (written < len) {
      if (!queue_append(c, buffer + written, len - written)) return -1;
      if (c->status == ST_CONNECTED) c->status = ST_BUFFERFULL;
      weft_set_capped(c, 0);
      weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
      return written;
    }
    if (c->soft_closed && c->in_event == 0) {
      finish_soft_close(c);
      return written;
    }
    if (!c->rate_out_capped && !wgroup_out_allowed(c)) {
      weft_set_capped(c, 1);
      weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
    }
    return written;
  }

  // A flush without new bytes; a socket that sendfile() filled is writable again.
  if (!emptied && c->outbuffer == 0 && c->status == ST_BUFFERFULL && c->type == WEFT_TYPE_SOCKET) {
    c->status = ST_CONNECTED;
    emptied = true;
  }
  if (emptied && c->soft_closed && c->in_event == 0) {
    finish_soft_close(c);
    return 0;
  }
  if (!wgroup_out_allowed(c)) {
    if (!c->rate_out_capped) {
      weft_set_capped(c, 1);
      weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
    }
  } else if (emptied) {
    weft_event(c, WEFT_BUFFER_EMPTY, 0, nullptr);
  }
  return written;
}

int weft_io_flush(connection_t *c) { return weft_output(c, nullptr, 0); }

void weft_io_gather_flush(connection_t *c) {
  if (!c->gather_listed) return;
  if (c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT || c->want_mode == NET_WANT_CLOSE) {
    weft_io_gather_drop(c);  // closing: the replies before the end still go out
    return;
  }
  gather_unlist(c);
  if (c->outbuffer == 0) return;
  if (can_write_now(c) && c->want_mode == NET_WANT_NONE) {
    ssize_t r = write_kind(c, c->obuffer + c->outbuffer_start, c->outbuffer);
    int err = errno;
    if (r < 0 && !must_wait(r, err)) {
      write_failed(c, err);
      return;
    }
    if (r > 0) {
      c->outbuffer -= static_cast<int>(r);
      c->outbuffer_start = c->outbuffer ? c->outbuffer_start + static_cast<int>(r) : 0;
    }
  }
  // What a direct write would have told: the rest waits, or the cap is reached.
  if (c->outbuffer > 0) {
    if (c->status == ST_CONNECTED) c->status = ST_BUFFERFULL;
    weft_set_capped(c, 0);
    weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
    return;
  }
  if (!c->rate_out_capped && !wgroup_out_allowed(c)) {
    weft_set_capped(c, 1);
    weft_event(c, WEFT_BUFFER_USED, 0, nullptr);
  }
}

void weft_io_gather_drop(connection_t *c) {
  if (!c->gather_listed) return;
  gather_unlist(c);
  if (c->outbuffer > 0 && c->socket >= 0 && c->type != WEFT_TYPE_NONE && !c->auth_type &&
      (c->want_mode == NET_WANT_NONE || c->want_mode == NET_WANT_CLOSE)) {
    ssize_t r = write_kind(c, c->obuffer + c->outbuffer_start, c->outbuffer);
    if (r > 0) {
      c->outbuffer -= static_cast<int>(r);
      c->outbuffer_start = c->outbuffer ? c->outbuffer_start + static_cast<int>(r) : 0;
    }
  }
}

void weft_io_gather_clear() {
  for (connection_t *c : gathered) c->gather_listed = 0;
  gathered.clear();
  gather_depth = 0;
}

void weft_set_gather(weft_t node) {
  if (node && node->type == WEFT_TYPE_SOCKET) node->gather = 1;
}

void weft_gather_begin() { gather_depth++; }

void weft_gather_end() {
  if (gather_depth > 0) gather_depth--;
  if (gather_depth > 0 || gather_flushing) return;
  // A flush may run events that gather anew: those go out in this loop too.
  gather_flushing = true;
  while (!gathered.empty()) weft_io_gather_flush(gathered.back());
  gather_flushing = false;
}

int weft_send(weft_t node, char *buffer, int len) {
  if (!node) return -1;
  if (buffer && len > 0) len = compress_out(node, buffer, len);
  return weft_output(node, buffer, len);
}

int weft_printf(weft_t node, const char *format, ...) {
  if (!node) return -1;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(printf_buffer, sizeof printf_buffer, format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof printf_buffer) - 1) n = static_cast<int>(sizeof printf_buffer) - 1;
  return weft_send(node, printf_buffer, n);
}

int weft_queued(weft_t node) { return node ? node->outbuffer : 0; }

void weft_outlimit(int bytes) { weft_default_outlimit = bytes > 0 ? bytes : 0; }

void weft_set_outlimit(weft_t node, int bytes) {
  if (node) node->outbuffer_limit = bytes > 0 ? bytes : 0;
}

// ---- modes ----

void weft_buffersize(unsigned int size) {
  if (size > 0 && size <= 64u * 1024 * 1024) weft_buffer_size = size;
}

void weft_set_buffersize(weft_t node, int size) {
  if (!node) return;
  bool fits = size > 0 && static_cast<unsigned>(size) <= weft_buffer_size && size <= node->inbuffer_size;
  node->inbinary_size = fits ? size : 0;
}

int weft_grow_buffer(weft_t node, int size) {
  if (!node || size <= 0 || size > 64 * 1024 * 1024) return -1;
  // A file that sendfile() sends needs the buffer only if it must be read after all.
  if (size > node->inbuffer_size && !(node->splice && node->type == WEFT_TYPE_FILE) && grow_input(node, size) < 0)
    return -1;
  node->inbinary_size = size;
  return 0;
}

int weft_get_buffersize(weft_t node) {
  if (!node) return static_cast<int>(weft_buffer_size);
  return node->inbinary_size ? node->inbinary_size : static_cast<int>(weft_buffer_size);
}

void weft_setbinary(weft_t node) {
  if (!node) return;
  node->binary = !node->binary;
  node->line_overflow = 0;
}

void weft_enable_binary(weft_t node) {
  if (!node) return;
  node->binary = 1;
  node->line_overflow = 0;
}

void weft_set_lf_lines(weft_t node) {
  if (node) node->lf_lines = 1;
}

void weft_disable_binary(weft_t node) {
  if (!node) return;
  node->binary = 0;
  node->line_overflow = 0;
}

void weft_disable_read(weft_t node) {
  if (node) node->disable_read = 1;
}

void weft_enable_read(weft_t node) {
  if (!node) return;
  node->disable_read = 0;
  if (node->inbuffer > 0 &&
      (node->status == ST_CONNECTED || node->status == ST_BUFFERFULL || node->status == ST_READBUFFERFULL)) {
    node->status = ST_RESUMEREAD;
    weft_force_loop = 1;
  }
}
