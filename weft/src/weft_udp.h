// UDP hooks of reading, writing and closing; trivial until the UDP module lands.
#pragma once
#include "connections.h"
#include <sys/socket.h>

inline ssize_t udp_read(connection_t *c, char *buf, int n) { return recv(c->socket, buf, n, 0); }
inline ssize_t udp_write(connection_t *c, const char *buf, int n) { return send(c->socket, buf, n, 0); }
inline connection_t *udp_route(connection_t *c) { return c; }  // handle that gets input events, null drops
inline int udp_shared(connection_t *) { return 0; }             // another handle uses the socket
