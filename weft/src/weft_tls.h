// TLS hooks of the poll cycle and of reading and writing; trivial until
// the TLS module lands. tls_read and tls_write answer like read() and
// write(); a step that must be retried sets want_mode and gives -1 with
// EAGAIN (read) or 0 (write). Output queued meanwhile is written by the
// cycle's flush (weft_io_flush) once want_mode allows.
#pragma once
#include "connections.h"
#include <unistd.h>

inline int tls_init() { return 0; }                      // 0, -1, -2, -3
inline void tls_free() {}
inline ssize_t tls_read(connection_t *c, char *buf, int n) { return read(c->socket, buf, n); }
inline ssize_t tls_write(connection_t *c, const char *buf, int n) { return write(c->socket, buf, n); }
inline int tls_pending(connection_t *) { return 0; }      // decrypted bytes held
inline void tls_step(connection_t *) {}                  // continue the handshake of auth_type
inline void tls_connected(connection_t *c) { c->want_ssl = 0; weft_event(c, WEFT_CONNECTION_CONNECTED, 0, nullptr); }
inline void tls_first_byte(connection_t *c) { c->want_ssl = 0; }  // armed server: peek decides
inline void tls_end(connection_t *) {}                   // close alert and free at a close
inline void tls_drop(connection_t *) {}                  // free without sending (forked child)
