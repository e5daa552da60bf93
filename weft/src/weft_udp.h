// UDP hooks of reading, writing, routing and closing (udp.cpp).
#pragma once
#include <sys/types.h>

#include "connections.h"

ssize_t udp_read(connection_t *c, char *buf, int n);         // one datagram; empty or cut ones are dropped
ssize_t udp_write(connection_t *c, const char *buf, int n);  // one datagram to the handle's peer
connection_t *udp_route(connection_t *c);                    // handle that gets the input events, null drops them
int udp_shared(connection_t *c);                             // 1 when another handle uses the socket
