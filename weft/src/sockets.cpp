// TCP listeners, connections and accepts; addresses and the FTP address text.
#include "weft_core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Creates non-blocking IPv4 sockets and wraps them in connection handles. Listening, accepting and
// connecting follow one path: take a handle from connections_new, prepare the descriptor, and
// store it in the handle once the needed calls have worked, or else leave through creation_failed.
// Callers pass and receive addresses and ports in host byte order, and the conversion happens next
// to the system calls. The text functions return static buffers, each overwritten by the next call
// of its function.
char ntoa_buffer[64];

// Replies go out in several small writes: without this the later ones wait
// for the peer's delayed ACK (some 40 ms a reply).
void sockets_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
char ftp_port_buffer[40];

// A creating call failed with err: a handle without descriptor with
// WEFT_FLAG_FULFILL, else the failure goes to the default handler at once.
weft_t creation_failed(connection_t *c, int err, int weft_flags, int state) {
  c->socket = -1;
  c->error_code = err;
  c->status = state;
  // With the flag the caller gets a handle that carries the error; without it the caller gets null
  // and must not expect a handle to clean up.
  if (weft_flags & WEFT_FLAG_FULFILL) {
    weft_force_loop = 1;
    return c;
  }
  weft_fail_now(c, err);
  errno = err;  // the caller may tell a full descriptor table from other failures
  return nullptr;
}

// close() may change errno, and callers still need the error of the call that failed before it.
void close_keep_errno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

// Takes host byte order. Address 0 means every local interface, and port 0 lets the kernel choose
// a free one.
void fill_addr(sockaddr_in *sa, unsigned long addr, int port) {
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(static_cast<uint32_t>(addr));
  sa->sin_port = htons(static_cast<uint16_t>(port));
}

}  // namespace

// Closes fd itself on failure, so a caller must not close it again.
int sockets_nonblock(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    weft_log_syscall("fnctl F_GETFL");
    close_keep_errno(fd);
    return -1;
  }
  // F_SETFL replaces the whole flag set, so the flags read before are kept by adding to them.
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    weft_log_syscall("fnctl F_SETFL O_NONBLOCK");
    close_keep_errno(fd);
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // started programs inherit only their channel
  return 0;
}

int sockets_pair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return -1;
  if (sockets_nonblock(sv[0]) < 0) {
    // The failing end is already closed by sockets_nonblock; only the other one is left to close.
    close_keep_errno(sv[1]);
    return -1;
  }
  if (sockets_nonblock(sv[1]) < 0) {
    close_keep_errno(sv[0]);
    return -1;
  }
  return 0;
}

// Gives 1 when a byte is waiting, and leaves it in the queue for the real read, 0 at the end of
// the stream and -1 on error. errno is cleared first so that no older error is mistaken for one of
// this call.
int sockets_peek(connection_t *c, unsigned char *byte) {
  errno = 0;
  return static_cast<int>(recv(c->socket, byte, 1, MSG_PEEK));
}

// port works both ways: it asks for a port, 0 for any free one, and receives the port that was
// bound. A null port also means any.
int sockets_udp(int *port, unsigned long iface) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    weft_log_syscall("socket(): ");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa;
  fill_addr(&sa, iface, port ? *port : 0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    weft_log_syscall("bind: ");
    close_keep_errno(fd);
    return -1;
  }
  // No close here, because sockets_nonblock has done it.
  if (sockets_nonblock(fd) < 0) return -1;
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    weft_log_syscall("getsockname: ");
    close_keep_errno(fd);
    return -1;
  }
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

weft_t weft_listen(int *port, unsigned long iface, int weft_flags, void *user_data) {
  connection_t *c = connections_new(WEFT_TYPE_SOCKET, user_data, weft_flags);
  if (!c) return nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Saved before logging and closing, either of which may change errno.
    int err = errno;
    weft_log_syscall("socket(): ");
    return creation_failed(c, err, weft_flags, ST_LISTEN);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa;
  fill_addr(&sa, iface, port ? *port : 0);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    int err = errno;
    weft_log_syscall("bind: ");
    close(fd);
    return creation_failed(c, err, weft_flags, ST_LISTEN);
  }
  socklen_t len = sizeof sa;
  // Only a port chosen by the kernel has to be asked for; otherwise sa still holds the requested
  // one, so the line that stores the port is right in both cases.
  if ((!port || *port == 0) && getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    int err = errno;
    weft_log_syscall("getsockname: ");
    close(fd);
    return creation_failed(c, err, weft_flags, ST_LISTEN);
  }
  if (port) *port = ntohs(sa.sin_port);
  // A crowd of clients arriving at once must not overflow the queue.
  if (listen(fd, SOMAXCONN) < 0) {
    int err = errno;
    weft_log_syscall("listen: ");
    close(fd);
    return creation_failed(c, err, weft_flags, ST_LISTEN);
  }
  c->socket = fd;
  c->status = ST_LISTEN;
  weft_trace(c, "listening on %d\n", port ? *port : 0);
  return c;
}

weft_t weft_accept(weft_t node, int close_old, int weft_flags, void *user_data, unsigned long *remhost, int *remport) {
  if (!node) return nullptr;
  // The handle comes before the accept, so when none can be had the client stays in the listener's
  // queue and close_old has no effect.
  connection_t *c = connections_new(WEFT_TYPE_SOCKET, user_data, weft_flags);
  if (!c) return nullptr;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  // EBADF is what gets reported when the listener has no descriptor and accept4 is not reached.
  int fd = -1, err = EBADF;
  if (node->socket >= 0) {
    fd = accept4(node->socket, remhost ? reinterpret_cast<sockaddr *>(&sa) : nullptr, remhost ? &len : nullptr,
                 SOCK_NONBLOCK | SOCK_CLOEXEC);
    err = errno;
  }
  // The listener is retired even when the accept failed; err was saved above, so this cannot
  // disturb it.
  if (close_old) {
    node->status = ST_DISCONNECT;
    weft_purge_mark(node);
  }
  if (fd < 0) return creation_failed(c, err, weft_flags, ST_PENDING);
  // Without remhost accept4 got no address buffer, so remport is filled only together with
  // remhost.
  if (remhost) {
    *remhost = ntohl(sa.sin_addr.s_addr);
    if (remport) *remport = ntohs(sa.sin_port);
  }
  sockets_nodelay(fd);
  c->socket = fd;
  c->status = ST_PENDING;
  // Tells name_of that the local address is final and may be cached.
  c->accepted = 1;
  weft_trace(c, "accepted from listener %p\n", static_cast<void *>(node));
  return c;
}

// Returns while the connection may still be in progress, with status ST_PENDING. A host given as a
// name is looked up with gethostbyname, which blocks the whole process until it answers. iface and
// iport choose the local end; when both are 0 the kernel does.
weft_t weft_connect(const char *host, int port, unsigned long iface, int iport, int weft_flags, void *user_data) {
  connection_t *c = connections_new(WEFT_TYPE_SOCKET, user_data, weft_flags);
  if (!c) return nullptr;
  if (!host) return creation_failed(c, EINVAL, weft_flags, ST_PENDING);
  in_addr_t ia = inet_addr(host);
  if (ia == INADDR_NONE) {
    // gethostbyname reports through h_errno and may leave errno alone; clearing it makes the
    // EHOSTUNREACH fallback work instead of an old error.
    errno = 0;
    hostent *he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
      int err = errno ? errno : EHOSTUNREACH;
      return creation_failed(c, err, weft_flags, ST_PENDING);
    }
    memcpy(&ia, he->h_addr_list[0], sizeof ia);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == 0)  // keep descriptor 0 taken, take another
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    weft_log_syscall("socket_connect(socket())");
    return creation_failed(c, err, weft_flags, ST_PENDING);
  }
  sockaddr_in sa;
  if (iface || iport) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    fill_addr(&sa, iface, iport);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
      int err = errno;
      weft_log_syscall("bind: ");
      close(fd);
      return creation_failed(c, err, weft_flags, ST_PENDING);
    }
  }
  int lowat = static_cast<int>(weft_buffer_size);
  // Best effort: the result is ignored, and Linux does not let this option be changed.
  setsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &lowat, sizeof lowat);
  sockets_nodelay(fd);
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // Both inet_addr and the resolver deliver network byte order, so there is no htonl here as in
  // fill_addr.
  sa.sin_addr.s_addr = ia;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  errno = 0;
  // EINPROGRESS is the normal answer of a non-blocking connect and no failure.
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 && errno != EINPROGRESS && errno != EAGAIN) {
    int err = errno;
    close(fd);
    return creation_failed(c, err, weft_flags, ST_PENDING);
  }
  c->socket = fd;
  c->status = ST_PENDING;
  weft_trace(c, "connecting to %s:%d\n", host, port);
  return c;
}

namespace {

// Returns 0 or -1. A lookup that fails sets the address to 0xFFFFFFFF, but missing arguments or a
// handle without descriptor leave it untouched.
int name_of(weft_t node, unsigned long *addr, int *port, bool peer) {
  if (!node || node->socket < 0 || !addr) return -1;
  // A peer stored in the handle takes precedence over the system call. It is kept in network byte
  // order, unlike the cached local address below.
  if (peer && node->host) {
    *addr = ntohl(static_cast<uint32_t>(node->host));
    if (port) *port = ntohs(static_cast<uint16_t>(node->port));
    return 0;
  }
  if (!peer && node->local_known) {  // a bound TCP socket keeps its address
    *addr = node->local_host;
    if (port) *port = node->local_port;
    return 0;
  }
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  socklen_t len = sizeof sa;
  int r = peer ? getpeername(node->socket, reinterpret_cast<sockaddr *>(&sa), &len)
               : getsockname(node->socket, reinterpret_cast<sockaddr *>(&sa), &len);
  // Sockets of another family, such as the Unix pairs behind pipe handles, count as failures.
  if (r < 0 || sa.sin_family != AF_INET) {
    *addr = 0xFFFFFFFFul;
    return -1;
  }
  *addr = ntohl(sa.sin_addr.s_addr);
  if (port) *port = ntohs(sa.sin_port);
  // Cached only once accepted or connected, since before that the local address may not be settled
  // yet.
  if (!peer && node->type == WEFT_TYPE_SOCKET && (node->accepted || node->status == ST_CONNECTED)) {
    node->local_known = 1;
    node->local_host = *addr;
    node->local_port = ntohs(sa.sin_port);
  }
  return 0;
}

int multicast(weft_t node, unsigned long maddr, int option) {
  if (!node || node->socket < 0) return -1;
  ip_mreq m;
  memset(&m, 0, sizeof m);
  m.imr_multiaddr.s_addr = htonl(static_cast<uint32_t>(maddr));
  // Leaves the choice of the interface to the kernel.
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(node->socket, IPPROTO_IP, option, &m, sizeof m);
}

}  // namespace

int weft_getsockname(weft_t node, unsigned long *addr, int *port) { return name_of(node, addr, port, false); }

int weft_getpeername(weft_t node, unsigned long *addr, int *port) { return name_of(node, addr, port, true); }

// Text that is no address gives 0xFFFFFFFF, while null gives 0.
unsigned long weft_addr(const char *str) {
  if (!str) return 0;
  return ntohl(inet_addr(str));
}

const char *weft_ntoa(unsigned long addr) {
  snprintf(ntoa_buffer, sizeof ntoa_buffer, "%u.%u.%u.%u", static_cast<unsigned>((addr >> 24) & 255),
           static_cast<unsigned>((addr >> 16) & 255), static_cast<unsigned>((addr >> 8) & 255),
           static_cast<unsigned>(addr & 255));
  return ntoa_buffer;
}

// The port is split into high and low byte: 5001 becomes "19,137", as 19 * 256 + 137 = 5001.
const char *weft_ftp_port(unsigned long addr, int port) {
  snprintf(ftp_port_buffer, sizeof ftp_port_buffer, "%u,%u,%u,%u,%u,%u", static_cast<unsigned>((addr >> 24) & 255),
           static_cast<unsigned>((addr >> 16) & 255), static_cast<unsigned>((addr >> 8) & 255),
           static_cast<unsigned>(addr & 255), static_cast<unsigned>(port >> 8) & 255u,
           static_cast<unsigned>(port) & 255u);
  return ftp_port_buffer;
}

int weft_ftp_pasv(const char *line, unsigned long *addr, int *port) {
  if (!line || !*line || !addr || !port) return 0;
  const char *text = strchr(line, '(');
  text = text ? text + 1 : line;
  unsigned int h1, h2, h3, h4, p1, p2;
  if (sscanf(text, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) != 6) return 0;
  *addr = (static_cast<unsigned long>(h1 & 255) << 24) | ((h2 & 255) << 16) | ((h3 & 255) << 8) | (h4 & 255);
  *port = static_cast<int>((p1 & 255) * 256 + (p2 & 255));
  return 1;
}

int weft_add_multicast(weft_t node, unsigned long maddr) { return multicast(node, maddr, IP_ADD_MEMBERSHIP); }

int weft_drop_multicast(weft_t node, unsigned long maddr) { return multicast(node, maddr, IP_DROP_MEMBERSHIP); }
