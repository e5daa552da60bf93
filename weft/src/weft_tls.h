// TLS hooks of the poll cycle and of reading and writing (tls.cpp).
// tls_read and tls_write answer like read() and write(); a step that must be
// retried sets want_mode and gives -1 with EAGAIN (read) or 0 (write), so the
// bytes stay queued and the cycle's flush (weft_io_flush) retries them.
#pragma once
#include "connections.h"
#include <sys/types.h>

int tls_init();                                                   // 0, -1 no context, -2 EGD failed, -3 no entropy
void tls_free();                                                  // context freed, TLS unavailable
ssize_t tls_read(connection_t *c, char *buf, int n);              // SSL_read: bytes, 0 end of file, -1 errno
ssize_t tls_write(connection_t *c, const char *buf, int n);       // SSL_write: bytes, 0 retry later, -1 errno
int tls_pending(connection_t *c);                                 // decrypted bytes held inside TLS
void tls_step(connection_t *c);                                   // one handshake step of auth_type
void tls_poll_step(connection_t *c, int readable, int writable);  // a handshake's readiness came
void tls_connected(connection_t *c);                              // armed client: its connect completed
void tls_first_byte(connection_t *c);                             // armed server: the first byte decides
void tls_end(connection_t *c);                                    // at a close: one close alert, session freed
void tls_drop(connection_t *c);                                   // forked child: session freed, nothing sent

// Inside the library and for its tests.
const char *tls_cipher_list();                                      // the list every new handshake uses
int tls_server_available();                                         // 1 when a certificate and key are loaded
int tls_client_available();                                         // 1 when the context is up
int tls_egd_query(const char *path, unsigned char *buf, int want);  // bytes from an EGD socket, -1
