// UDP handles: one socket shared by an unbound handle and sub-handles bound to one peer each.
#include "weft_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "weft_core.h"

namespace {

// Sub-handles hold the same descriptor number as the handle they were bound from, so equal numbers
// mean one socket.
bool udp_on_socket(const connection_t *h, int fd) {
  return h->type == WEFT_TYPE_UDP && h->socket >= 0 && h->socket == fd;
}

// The handle no longer takes input: closed, closing or finished.
bool udp_closing(const connection_t *h) {
  return h->status == ST_DISCONNECT || h->status == ST_NONE || h->soft_closed || h->want_mode == NET_WANT_CLOSE;
}

// Send errors that concern one datagram, not the socket: the datagram is lost.
bool udp_error_passes(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, this label would be a duplicate case and not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
    case EMSGSIZE:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    // On a connected socket this is the ICMP answer to an earlier datagram, reported on a later
    // call.
    case ECONNREFUSED:
    case EACCES:
    case EPERM: return true;
    default: return false;
  }
}

// A bound non-blocking UDP socket, or -1 with errno kept.
int udp_socket(int *port, unsigned long iface) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Logging may change errno, so it is saved first and put back for the caller.
    int err = errno;
    weft_log_syscall("socket(): ");
    errno = err;
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // iface comes in host byte order; 0 is the wildcard address and takes datagrams on all
  // interfaces.
  sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(iface));
  // A null port or a value of 0 leaves the choice to the kernel.
  sa.sin_port = htons(static_cast<uint16_t>(port ? *port : 0));
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
    int err = errno;
    weft_log_syscall("bind: ");
    close(fd);
    errno = err;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  // Tells the caller which port the socket got: with *port at 0 and the kernel choosing 40123,
  // *port becomes 40123.
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

weft_t weft_udp_new(int *port, unsigned long iface, int weft_flags, void *user_data) {
  connection_t *c = connections_new(WEFT_TYPE_UDP, user_data, weft_flags);
  if (!c) return nullptr;
  c->udp_flags = WEFT_UDP_UNBOUND;
  c->status = ST_PENDING;
  c->socket = udp_socket(port, iface);
  if (c->socket < 0) {
    int err = errno;
    c->error_code = err;
    // With WEFT_FLAG_FULFILL the caller still gets a handle. It stays pending with socket -1, and
    // the next cycle reports WEFT_CONNECTION_LOST with error_code. Without the flag that event
    // comes right here and the result is null.
    if (!(weft_flags & WEFT_FLAG_FULFILL)) {
      weft_fail_now(c, err);
      return nullptr;
    }
  }
  // The handle is pending and becomes connected in the cycle, so the next weft_poll() must not
  // wait first.
  weft_force_loop = 1;
  weft_trace(c, "udp socket %d on port %d\n", c->socket, port ? *port : 0);
  return c;
}

weft_t weft_udp_bind(weft_t node, unsigned long host, int port, void *user_data) {
  if (!node || node->type != WEFT_TYPE_UDP) return nullptr;
  // Without user_data no sub-handle is made: the call only sets where node sends to. Null is then
  // the normal result and not a failure.
  if (!user_data) {
    node->host = htonl(static_cast<uint32_t>(host));
    node->port = htons(static_cast<uint16_t>(port));
    return nullptr;
  }
  connection_t *s = connections_new(WEFT_TYPE_UDP, user_data, node->trace ? WEFT_FLAG_TRACE : 0);
  if (!s) return nullptr;
  // The descriptor is shared and not duplicated. weft_close_now() asks udp_shared() and closes it
  // only with the last handle that uses it.
  s->socket = node->socket;
  // A parent still pending gives a pending sub-handle, which gets its own
  // WEFT_CONNECTION_CONNECTED; from a connected parent it is ready at once, without that event.
  s->status = node->status;
  s->error_code = node->error_code;
  s->binary = node->binary;
  s->disable_read = node->disable_read;
  s->rate_in = node->rate_in;
  s->rate_out = node->rate_out;
  s->time_start = node->time_start;
  s->event_handler = node->event_handler;
  s->trace = node->trace;
  s->host = htonl(static_cast<uint32_t>(host));
  s->port = htons(static_cast<uint16_t>(port));
  s->udp_flags = WEFT_UDP_BOUND;
  if (s->status == ST_PENDING) weft_force_loop = 1;
  weft_trace(s, "udp bound to %s:%d\n", weft_ntoa(host), port);
  return s;
}

weft_t weft_udp_bind_handle(weft_t node, weft_t remote, void *user_data) {
  if (!node || !remote) return nullptr;
  // Handles keep host and port in network order, while weft_udp_bind() takes host order and
  // converts again.
  return weft_udp_bind(node, ntohl(static_cast<uint32_t>(remote->host)), ntohs(static_cast<uint16_t>(remote->port)),
                       user_data);
}

int weft_udp_connect(weft_t node, unsigned long host, int port) {
  if (!node) return -1;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(static_cast<uint32_t>(host));
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Sets the kernel's peer for the whole socket, so every handle that shares it then receives from
  // that peer only.
  return connect(node->socket, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
}

ssize_t udp_read(connection_t *c, char *buf, int n) {
  // Dropped datagrams are skipped here, so the caller sees either a whole datagram or an error.
  for (;;) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    // MSG_TRUNC gives the datagram's real length, so a cut one is seen.
    ssize_t r = recvfrom(c->socket, buf, static_cast<size_t>(n), MSG_TRUNC, reinterpret_cast<sockaddr *>(&sa), &len);
    if (r < 0) {
      // Only errors that mean a broken descriptor or bad arguments get through as they are.
      if (errno != EBADF && errno != ENOTSOCK && errno != EFAULT && errno != EINVAL)
        errno = EAGAIN;  // a reported ICMP error or the like: nothing to read now
      return -1;
    }
    // With n at 1024, a datagram of 2000 bytes gives r = 2000 although only 1024 were stored, so
    // it is cut and useless.
    if (r == 0 || r > n) {
      weft_trace(c, "udp datagram of %zd bytes dropped\n", r);
      continue;  // empty, or longer than the buffer: dropped whole
    }
    // The sender is kept in network order, ready for udp_route() to compare with host and port as
    // they are.
    c->udp_host = sa.sin_addr.s_addr;
    c->udp_port = sa.sin_port;
    return r;
  }
}

ssize_t udp_write(connection_t *c, const char *buf, int n) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  // host and port are already in network order here.
  sa.sin_addr.s_addr = static_cast<in_addr_t>(c->host);
  sa.sin_port = static_cast<in_port_t>(c->port);
  ssize_t r = sendto(c->socket, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  if (r < 0 && udp_error_passes(errno)) {
    // The datagram is lost but the handle stays. Nothing is queued, so that
    // datagrams never run together into one.
    weft_trace(c, "udp send failed: %d\n", errno);
    // One code stands for all passing errors, and it is not EAGAIN, which would ask for the same
    // datagram again.
    errno = ENOBUFS;
  }
  return r;
}

// Finds the handle that a datagram just read by c belongs to. A sub-handle bound to the exact
// sender wins over the unbound one, so the list is walked on even after an unbound handle was
// found.
connection_t *udp_route(connection_t *c) {
  connection_t *unbound = nullptr;
  for (connection_t *h = weft_handles; h; h = h->next) {
    if (!udp_on_socket(h, c->socket)) continue;
    if (h->udp_flags == WEFT_UDP_BOUND) {
      // If the sub-handle of this peer is closing, the datagram goes to nobody; it is not handed
      // to the unbound handle, which would take it for a new peer.
      if (h->host == c->udp_host && h->port == c->udp_port) return udp_closing(h) ? nullptr : h;
    } else if (!udp_closing(h)) {
      unbound = h;
    }
  }
  if (unbound) {
    // The sender becomes the target, so a write on the unbound handle answers whoever was heard
    // last.
    unbound->host = c->udp_host;
    unbound->port = c->udp_port;
  }
  return unbound;
}

// Any other handle on the descriptor counts, bound or unbound, so parent and sub-handles can be
// closed in any order.
int udp_shared(connection_t *c) {
  for (connection_t *h = weft_handles; h; h = h->next)
    if (h != c && udp_on_socket(h, c->socket)) return 1;
  return 0;
}
