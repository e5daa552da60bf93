// TLS on TCP handles: one process-wide context, non-blocking handshakes as
// server and client, encrypted reads and writes, and an EGD entropy client.
#include "weft_core.h"
#include "weft_file.h"
#include "weft_own.h"
#include "weft_tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Accepted by OpenSSL 3; TLS 1.3 suites come from OpenSSL's own defaults.
constexpr const char *kDefaultCiphers = "HIGH:!aNULL:!eNULL:!MD5:!RC4:!3DES";
// This one file has to hold both the certificate chain and the private key, because tls_init()
// reads both from the same path.
constexpr const char *kDefaultRsafile = "weft.pem";
constexpr const char *kDefaultEgdfile = "/var/run/egd-pool";
// want_ssl and auth_type store these values and use 0 for no TLS, so neither side may be 0. The
// poll cycle compares want_ssl with plain 1 and 2, so the numbers have to stay in step with it.
constexpr int kSideClient = 1;
constexpr int kSideServer = 2;

// Null before tls_init() and after tls_free(). Each session holds its own reference to the context
// it was made from, so freeing this pointer does not pull the context from under a live session.
SSL_CTX *context = nullptr;
// The two sides are switched off separately: a missing certificate clears server_ok alone and
// leaves outgoing TLS usable.
bool server_ok = false;
bool client_ok = false;
std::string cipher_list = kDefaultCiphers;
std::string rsafile = kDefaultRsafile;
std::string egdfile = kDefaultEgdfile;

// OpenSSL's text for the last error of this thread, "" when none.
const char *ssl_error_text() {
  // The buffer is shared by all calls, so the text lasts only until the next one; use it at once
  // and never twice in one argument list.
  static char text[256];
  unsigned long e = ERR_peek_last_error();
  if (!e) {
    text[0] = 0;
    return text;
  }
  ERR_error_string_n(e, text, sizeof text);
  // Empties the whole queue, not just the error reported: a leftover entry would make a later
  // SSL_get_error() report a failure that belongs to an earlier call.
  ERR_clear_error();
  return text;
}

// Whether OpenSSL takes the list; checked on the context, or on a scratch one before it exists.
bool ciphers_accepted(const char *list) {
  SSL_CTX *probe = context ? nullptr : SSL_CTX_new(TLS_method());
  SSL_CTX *on = context ? context : probe;
  if (!on) return false;
  bool ok = SSL_CTX_set_cipher_list(on, list) == 1;
  // Trying a list on the live context changes it, so after a refusal the stored list is put back.
  // An accepted one stays in force there.
  if (context) SSL_CTX_set_cipher_list(context, ok ? list : cipher_list.c_str());
  // With a live context the probe is null, and SSL_CTX_free() takes null as nothing to do.
  SSL_CTX_free(probe);
  ERR_clear_error();
  return ok;
}

// A refused list leaves cipher_list as it was, so the stored value is one that tls_start() can
// hand to a new session.
void set_cipher_list(const char *list) {
  if (ciphers_accepted(list)) {
    cipher_list = list;
    return;
  }
  weft_log_line("[tls] cipher list \"%s\" refused by OpenSSL, keeping \"%s\"\n", list, cipher_list.c_str());
}

// The owner ended the handle during the last event.
bool ended(const connection_t *c) {
  return c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT || c->soft_closed || c->want_mode == NET_WANT_CLOSE;
}

// These are the states in which plain traffic can already flow, so weft_ssl_set() starts the
// handshake at once in them instead of arming the handle.
bool connected_state(int status) {
  return status == ST_CONNECTED || status == ST_BUFFERFULL || status == ST_READBUFFERFULL || status == ST_RESUMEREAD;
}

// Sends nothing to the peer. The pointer is cleared so that tls_end() and tls_drop() find no
// session to free a second time.
void free_session(connection_t *c) {
  if (c->ctx) {
    SSL_free(c->ctx);
    c->ctx = nullptr;
  }
}

// A handshake failed, or an armed server got plain data: report it and end
// the connection; it never goes on in plain text.
void tls_failed(connection_t *c) {
  free_session(c);
  c->use_ssl = 0;
  c->auth_type = 0;
  c->want_ssl = 0;
  // A close asked for by the owner must survive; a wait of the dead handshake must not, or the
  // cycle would go on calling tls_poll_step().
  if (c->want_mode != NET_WANT_CLOSE) c->want_mode = NET_WANT_NONE;
  weft_event(c, WEFT_CONNECTION_SECURE_FAILED, 0, nullptr);
  // The handler may have closed the handle on the first event, and then it gets no
  // WEFT_CONNECTION_LOST on top.
  if (ended(c)) return;
  // Set before the event: weft_close_now() sees ST_DISCONNECT and does not report the end again.
  c->status = ST_DISCONNECT;
  weft_purge_mark(c);
  weft_event_errno(c, WEFT_CONNECTION_LOST, EPROTO);
}

// Lets the handshake run on whatever OpenSSL thinks of the chain. It is installed only for a
// pinned peer, whose certificate tls_step() then judges with pin_matches().
int accept_any(int, X509_STORE_CTX *) { return 1; }

// The peer's certificate has the pinned SHA-256 digest.
bool pin_matches(connection_t *c) {
  // A get0 call hands out a borrowed pointer, so there is nothing to free here.
  X509 *peer = SSL_get0_peer_certificate(c->ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // No certificate, a failed digest and a digest of another length than the pin all count as a
  // mismatch.
  if (!peer || X509_digest(peer, EVP_sha256(), md, &n) != 1 || n != sizeof c->tls_pin) return false;
  return CRYPTO_memcmp(md, c->tls_pin, sizeof c->tls_pin) == 0;
}

// Runs once, when the handshake is complete. The handle's state is brought in order first and the
// events come last, because a handler may write to the handle or end it.
void tls_succeeded(connection_t *c, int side) {
  char desc[128] = "";
  const SSL_CIPHER *cipher = SSL_get_current_cipher(c->ctx);
  if (cipher) SSL_CIPHER_description(cipher, desc, sizeof desc);
  // SSL_CIPHER_description() ends its text with a newline, which is cut off with any blanks before
  // it, so that the event carries one plain line.
  size_t n = strlen(desc);
  while (n > 0 && (desc[n - 1] == '\n' || desc[n - 1] == ' ')) desc[--n] = 0;
  SSL_set_mode(c->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Taken before the first event. An armed handle connected without a WEFT_CONNECTION_CONNECTED,
  // so that event is still owed; a handle switched later had it long ago and gets only
  // WEFT_CONNECTION_SECURE_ENABLED.
  bool armed = c->want_ssl == side;
  c->use_ssl = 1;
  c->auth_type = 0;
  // Only a client waits in ST_SSL_NEG; a server stays ST_CONNECTED during its handshake.
  if (c->status == ST_SSL_NEG) c->status = ST_CONNECTED;
  weft_io_settle(c);
  weft_trace(c, "tls up: %s\n", desc);
  weft_event(c, WEFT_CONNECTION_SECURE_ENABLED, 0, desc);
  if (armed) {
    c->want_ssl = 0;
    if (!ended(c)) weft_event(c, WEFT_CONNECTION_CONNECTED, 0, nullptr);
  }
}

// Makes the session and runs the first step: 1 started, -1 no session, -2 no entropy.
int tls_start(connection_t *c, int side) {
  // Replies gathered before the switch go out in plain text, as written.
  weft_io_gather_flush(c);
  // The flush can find the peer gone and end the handle, so its state is looked at again before a
  // session is made.
  if (c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT) return -1;
  SSL *s = SSL_new(context);
  if (!s) {
    weft_log_line("SSL: Failed to create new context -- disabling\n");
    c->use_ssl = 0;
    return -1;
  }
  if (RAND_status() != 1) {
    weft_log_line("ssl_init: System without /dev/urandom, PRNG seeding must be done manually\n");
    SSL_free(s);
    c->use_ssl = 0;
    return -2;
  }
  SSL_set_cipher_list(s, cipher_list.c_str());
  // The session uses the descriptor but does not own it: SSL_free() leaves the socket open, and
  // closing it stays with the handle.
  if (SSL_set_fd(s, c->socket) != 1) {
    weft_log_line("SSL_set_fd_error\n");
    SSL_free(s);
    c->use_ssl = 0;
    return -1;
  }
  // A server asks for no client certificate. A client without a pin passes a null callback, so
  // OpenSSL itself ends the handshake when the chain does not verify.
  if (side == kSideClient) {
    // A pinned peer is checked by its digest once the handshake is done.
    SSL_set_verify(s, SSL_VERIFY_PEER, c->tls_pinned ? accept_any : nullptr);
    SSL_set_connect_state(s);
  } else {
    SSL_set_accept_state(s);
  }
  // A write may stop after some records and be repeated from another address, which the output
  // buffer needs because its data can move between two tries.
  SSL_set_mode(s, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ERR_clear_error();
  // The handle gets the session only once it is fully set up; the error exits above free it
  // themselves and leave ctx null.
  c->ctx = s;
  // Whatever came in plain text behind the command that asked for TLS is
  // dropped: only what arrives through TLS counts.
  c->inbuffer = 0;
  c->skip_lf = 0;
  c->line_overflow = 0;
  c->status = ST_CONNECTED;
  weft_io_settle(c);
  // In ST_SSL_NEG build_one() derives no events from the status, so a client is polled only for
  // what want_mode asks. A server keeps ST_CONNECTED and is still polled for output, which
  // tls_poll_step() needs to send a queued plain reply.
  if (side == kSideClient) c->status = ST_SSL_NEG;
  // Nonzero while a handshake runs. tls_step() reads the side from it and fails the handle if it
  // is 0.
  c->auth_type = side;
  weft_trace(c, "tls %s handshake starts\n", side == kSideClient ? "client" : "server");
  // A client has to send its hello before there is any answer to wait for, so the first step
  // cannot be left to poll().
  tls_step(c);
  // Also returned when that first step failed: tls_step() has reported it by then, and a negative
  // result would make callers such as tls_connected() report it twice.
  return 1;
}

// A failed read or write: no close alert goes out on this session later.
void session_broken(connection_t *c) {
  // OpenSSL forbids a shutdown exchange after a fatal error. In quiet mode the SSL_shutdown() in
  // tls_end() writes nothing.
  if (c->ctx) SSL_set_quiet_shutdown(c->ctx, 1);
}

bool io_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Succeeds only with all n bytes. End of file fails, and so does a receive timeout, which shows up
// as EAGAIN; only a signal makes it try again.
bool read_all(int fd, unsigned char *buf, int n) {
  int got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, static_cast<size_t>(n - got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<int>(r);
  }
  return true;
}

// The counterpart of read_all(): short writes are continued, and an error or a send timeout gives
// up.
bool write_all(int fd, const unsigned char *buf, int n) {
  int put = 0;
  while (put < n) {
    ssize_t r = write(fd, buf + put, static_cast<size_t>(n - put));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<int>(r);
  }
  return true;
}

// Seeds the generator from the EGD socket: the byte count, or -1.
int egd_seed(const char *path) {
  unsigned char buf[255];
  int n = tls_egd_query(path, buf, sizeof buf);
  if (n <= 0) return -1;
  // Every byte is credited as a full byte of entropy, so the 255 that fit here count as 255 bytes
  // towards RAND_status().
  RAND_add(buf, n, static_cast<double>(n));
  OPENSSL_cleanse(buf, sizeof buf);
  return n;
}

}  // namespace

// ---- settings ----

void weft_ssl_ciphers(const char *value) {
  // Null and "" mean no change, here and in the two setters below. Paths are only stored;
  // tls_init() reads them, so they have to be set before it.
  if (value && *value) set_cipher_list(value);
}

void weft_ssl_rsafile(const char *value) {
  if (value && *value) rsafile = value;
}

void weft_ssl_egdfile(const char *value) {
  if (value && *value) egdfile = value;
}

const char *tls_cipher_list() { return cipher_list.c_str(); }

int tls_server_available() { return context && server_ok ? 1 : 0; }

int weft_ssl_server_ready() { return tls_server_available(); }

int tls_client_available() { return context && client_ok ? 1 : 0; }

// ---- set-up ----

int tls_init() {
  // Makes a second call start afresh. It also clears both flags, so they can only be set after it.
  tls_free();
  server_ok = client_ok = true;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  context = SSL_CTX_new(TLS_method());
  if (!context) {
    server_ok = client_ok = false;
    weft_log_line("SSL_CTX_new() %s\r\n", ssl_error_text());
    return -1;
  }
  // OpenSSL normally seeds itself; the EGD socket is asked only when it has not. The result tells
  // the cases apart: -1 no context, -2 no answer from the socket, -3 still too little entropy
  // after it.
  if (RAND_status() != 1) {
    if (egd_seed(egdfile.c_str()) < 0) {
      tls_free();
      weft_log_line("ssl_init: RAND_egd failed\r\n");
      return -2;
    }
    if (RAND_status() != 1) {
      tls_free();
      weft_log_line("ssl_init: System without entropy source, see TLS.ReadMeFirst\r\n");
      return -3;
    }
  }
  // A peer that closes TCP without a close alert is then reported as a normal end of data instead
  // of a protocol error.
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv2 | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_verify_paths(context);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
  static const unsigned char sid_context[] = "1";
  // OpenSSL ties resumable sessions to this id. The length of 1 takes the character and leaves out
  // its NUL.
  SSL_CTX_set_session_id_context(context, sid_context, 1);
  if (SSL_CTX_set_cipher_list(context, cipher_list.c_str()) != 1) {
    weft_log_line("[tls] cipher list \"%s\" refused by OpenSSL, keeping \"%s\"\n", cipher_list.c_str(),
                  kDefaultCiphers);
    // The stored list must change too, since tls_start() applies cipher_list to each session.
    cipher_list = kDefaultCiphers;
    SSL_CTX_set_cipher_list(context, cipher_list.c_str());
  }
  ERR_clear_error();

  // Trouble with the certificate or the key only turns off the server side; tls_init() still
  // returns 0 and clients work.
  if (SSL_CTX_use_certificate_chain_file(context, rsafile.c_str()) != 1) {
    weft_log_line("SSL_CTX_use_certificate_file(%s) %s : %s\n", "", ssl_error_text(), rsafile.c_str());
    weft_log_line("Server SSL AUTH disabled (no certificate).\n");
    server_ok = false;
  } else if (SSL_CTX_use_PrivateKey_file(context, rsafile.c_str(), SSL_FILETYPE_PEM) != 1) {
    weft_log_line("SSL_CTX_use_PrivateKey_file(%s) %s\n", "", ssl_error_text());
    weft_log_line("Server SSL AUTH disabled.\n");
    server_ok = false;
  }
  ERR_clear_error();
  return 0;
}

void tls_free() {
  if (context) SSL_CTX_free(context);
  context = nullptr;
  server_ok = client_ok = false;
}

// ---- switching a handle ----

int weft_ssl_set(weft_t node, int type) {
  // Returns 1 when the handshake has started or is armed, 0 for WEFT_SSL_OFF, -99 for a wrong
  // handle or type, -3 or -4 when the server or client side is not available, and -1 when the
  // handle's state does not allow the switch. A failed start passes on the code of tls_start().
  if (!node) return -99;
  switch (type) {
    case WEFT_SSL_OFF: return 0;
    case WEFT_SSL_FILE: return file_ssl_set(node);
    case WEFT_SSL_CLIENT:
    case WEFT_SSL_SERVER: break;
    default: return -99;
  }
  int side = type == WEFT_SSL_CLIENT ? kSideClient : kSideServer;
  if (side == kSideClient ? !tls_client_available() : !tls_server_available()) return side == kSideClient ? -4 : -3;
  if (node->type != WEFT_TYPE_SOCKET && node->type != WEFT_TYPE_PIPE) return -99;
  // No renegotiation: a handle secured or securing once stays as it is.
  if (node->use_ssl || node->auth_type || node->want_ssl || node->ctx) return -1;
  if (connected_state(node->status)) return tls_start(node, side);
  if (node->status != ST_PENDING || node->socket < 0) return -1;
  // Arms the handle for later. A client starts in tls_connected() as soon as TCP is up; a server
  // waits in tls_first_byte() until the peer has sent something.
  node->want_ssl = side;
  weft_trace(node, "tls armed as %s\n", side == kSideClient ? "client" : "server");
  return 1;
}

void weft_ssl_pin(weft_t node, const unsigned char *sha256) {
  if (!node) return;
  // Set the pin before the handshake starts: tls_start() picks the verify callback by tls_pinned,
  // and tls_step() compares the digest at the end. sha256 must point to as many bytes as tls_pin
  // holds; null removes the pin.
  node->tls_pinned = sha256 ? 1 : 0;
  if (sha256)
    memcpy(node->tls_pin, sha256, sizeof node->tls_pin);
  else
    memset(node->tls_pin, 0, sizeof node->tls_pin);
}

int weft_ssl_enabled(weft_t node) { return node && node->use_ssl ? 1 : 0; }

// ---- the cycle's hooks ----

void tls_step(connection_t *c) {
  SSL *s = c->ctx;
  if (!s || !c->auth_type) {
    tls_failed(c);
    return;
  }
  int side = c->auth_type;
  // Cleared first, so that a finished or failed step leaves no wait behind; only the two WANT
  // branches below set one again.
  c->want_mode = NET_WANT_NONE;
  // SSL_get_error() also looks at this thread's error queue, where an old entry would turn a plain
  // wait into a failure.
  ERR_clear_error();
  errno = 0;
  int r = side == kSideServer ? SSL_accept(s) : SSL_connect(s);
  int err = errno;
  // Checked before tls_succeeded(), so a peer with the wrong certificate never gets use_ssl set
  // and none of its data is taken.
  if (r == 1 && side == kSideClient && c->tls_pinned && !pin_matches(c)) {
    weft_trace(c, "tls_clauth_cont: certificate digest differs from the pin\n");
    tls_failed(c);
    return;
  }
  if (r == 1) {
    tls_succeeded(c, side);
    return;
  }
  int kind = SSL_get_error(s, r);
  if (kind == SSL_ERROR_WANT_READ) {
    c->want_mode = NET_NEG_WANT_READ;
    return;
  }
  if (kind == SSL_ERROR_WANT_WRITE) {
    c->want_mode = NET_NEG_WANT_WRITE;
    return;
  }
  weft_trace(c, "%s: failed (%d, %d, %d) => %s\n", side == kSideServer ? "tls_auth_cont" : "tls_clauth_cont", kind, r,
             err, ssl_error_text());
  ERR_clear_error();
  tls_failed(c);
}

void tls_poll_step(connection_t *c, int readable, int writable) {
  // A plain reply queued before a server handshake (the answer to AUTH)
  // goes out first, while no TLS byte has been written yet.
  if (c->want_mode == NET_NEG_WANT_READ && c->auth_type == kSideServer && c->outbuffer > 0 && writable && c->ctx &&
      BIO_number_written(SSL_get_wbio(c->ctx)) == 0) {
    // The flush can end the handle or change what it waits for, and then the handshake must not be
    // stepped on the old assumption.
    weft_io_flush(c);
    if (ended(c) || c->want_mode != NET_NEG_WANT_READ) return;
  }
  if ((c->want_mode == NET_NEG_WANT_READ && readable) || (c->want_mode == NET_NEG_WANT_WRITE && writable)) tls_step(c);
}

void tls_connected(connection_t *c) {
  int side = c->want_ssl;
  if (side != kSideClient) return;
  // The context may have been freed since the handle was armed, so it is tested again.
  if (!context || tls_start(c, kSideClient) < 0) tls_failed(c);
}

void tls_first_byte(connection_t *c) {
  unsigned char byte = 0;
  int r = sockets_peek(c, &byte);
  // Nothing there after all: the handle stays armed and waits for the next readiness.
  if (r < 0 && io_wait(errno)) return;
  // The byte is only peeked at, so SSL_accept() still reads the whole hello. 0x16 opens a TLS
  // handshake record, and a set high bit the old two-byte-header hello. A plain text "G" is 0x47,
  // matches neither and ends the connection.
  if (r == 1 && (byte == 0x16 || (byte & 0x80))) {
    if (!context || tls_start(c, kSideServer) < 0) tls_failed(c);
    return;
  }
  weft_trace(c, "tls armed as server, no TLS hello (%d)\n", r);
  tls_failed(c);
}

// Behaves like read(): a count, 0 at the end of the stream, or -1 with errno, where EAGAIN means
// try again later. Each path sets errno itself, because OpenSSL leaves no dependable value there.
ssize_t tls_read(connection_t *c, char *buf, int n) {
  if (!c->ctx) {
    errno = EBADF;
    return -1;
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_read(c->ctx, buf, n);
  int err = errno;
  if (r > 0) {
    // Only a wait left by an earlier read is cleared; one that belongs to a write has to stay.
    if (c->want_mode == NET_READ_WANT_READ || c->want_mode == NET_READ_WANT_WRITE) c->want_mode = NET_WANT_NONE;
    return r;
  }
  switch (SSL_get_error(c->ctx, r)) {
    case SSL_ERROR_WANT_READ:
      // A merely empty socket needs no mark. With NET_READ_WANT_READ set, process_one() would only
      // retry the read and hold back all output meanwhile.
      if (!io_wait(err)) c->want_mode = NET_READ_WANT_READ;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      // TLS has to send something of its own before it can read on, so the read is repeated when
      // the socket is writable.
      c->want_mode = NET_READ_WANT_WRITE;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN: errno = 0; return 0;
    case SSL_ERROR_SYSCALL:
      session_broken(c);
      ERR_clear_error();
      if (err == 0) {  // the peer closed without a close alert
        errno = 0;
        return 0;
      }
      errno = err;
      return -1;
    default:
      session_broken(c);
      weft_trace(c, "tls_read: %s\n", ssl_error_text());
      ERR_clear_error();
      errno = EPROTO;
      return -1;
  }
}

ssize_t tls_write(connection_t *c, const char *buf, int n) {
  if (!c->ctx) {
    weft_log_line("[tls_write] ->ctx is NULL!?!\n");
    errno = EBADF;
    return -1;
  }
  // With partial writes each SSL_write sends one record: go on while the
  // socket takes them, rather than one record per poll cycle.
  int done = 0, r = 0, err = 0;
  // For example, 40000 bytes go out as records of 16384 at most. If the socket is full after two
  // of them, done is 32768, and that is returned with EAGAIN.
  while (done < n) {
    ERR_clear_error();
    errno = 0;
    r = SSL_write(c->ctx, buf + done, n - done);
    err = errno;
    if (r <= 0) break;
    done += r;
  }
  if (done == n) {
    if (c->want_mode == NET_WRITE_WANT_READ || c->want_mode == NET_WRITE_WANT_WRITE) c->want_mode = NET_WANT_NONE;
    return done;
  }
  switch (SSL_get_error(c->ctx, r)) {
    case SSL_ERROR_WANT_READ:
      // The result may be short or even 0. The unsent bytes must be offered again unchanged and in
      // order, since OpenSSL may already hold a record made from them.
      c->want_mode = NET_WRITE_WANT_READ;
      errno = EAGAIN;
      return done;
    case SSL_ERROR_WANT_WRITE:
      c->want_mode = NET_WRITE_WANT_WRITE;
      errno = EAGAIN;
      return done;
    case SSL_ERROR_SYSCALL:
      session_broken(c);
      ERR_clear_error();
      // An errno of 0 or a mere wait code would look like something to retry, so a dead session is
      // reported as EPIPE.
      errno = err && !io_wait(err) ? err : EPIPE;
      return -1;
    default:
      session_broken(c);
      weft_trace(c, "tls_write: %s\n", ssl_error_text());
      ERR_clear_error();
      errno = EPROTO;
      return -1;
  }
}

// Gives 0 during a handshake, as use_ssl is set only when it is complete.
int tls_pending(connection_t *c) { return c->ctx && c->use_ssl ? SSL_pending(c->ctx) : 0; }

void tls_end(connection_t *c) {
  if (!c->ctx) return;
  SSL *s = c->ctx;
  // Detached first, so the handle never points to a session that is being freed.
  c->ctx = nullptr;
  // A close alert makes sense only on a finished handshake; before that SSL_shutdown() is an
  // error.
  if (c->use_ssl && !SSL_in_init(s)) {
    ERR_clear_error();
    // One call sends the alert and does not wait for the peer's, which linger_close() reads and
    // drops later.
    SSL_shutdown(s);
  }
  ERR_clear_error();
  SSL_free(s);
  c->use_ssl = 0;
  c->auth_type = 0;
}

void tls_drop(connection_t *c) {
  if (!c->ctx) return;
  // Unlike tls_end(), this frees the session without a byte to the peer, as weft_drop_all() needs
  // when it lets handles go silently.
  SSL_set_quiet_shutdown(c->ctx, 1);
  SSL_free(c->ctx);
  c->ctx = nullptr;
  c->use_ssl = 0;
  c->auth_type = 0;
}

// ---- EGD ----

// The EGD protocol: command 0x01 with a count asks for up to that many bytes
// without blocking; the answer is one count byte and the bytes.
int tls_egd_query(const char *path, unsigned char *buf, int want) {
  if (!path || !*path || !buf || want <= 0) return -1;
  sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path needs room for its NUL as well; this test is what bounds the strcpy() below.
  if (strlen(path) >= sizeof sa.sun_path) return -1;
  strcpy(sa.sun_path, path);
  // The owner closes the descriptor on each return below.
  weft_fd_owner owner(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int fd = owner.get();
  if (fd < 0) return -1;
  // Two seconds per call, so a daemon that does not answer cannot hang the start.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) return -1;
  int total = 0;
  bool failed = false;
  while (total < want) {
    // The count has to fit one byte: a want of 600 is asked for as 255, 255 and 90 when each
    // answer is full.
    int ask = want - total > 255 ? 255 : want - total;
    unsigned char cmd[2] = {0x01, static_cast<unsigned char>(ask)};
    unsigned char count = 0;
    // A daemon that announces more than was asked for is refused before the read, which would
    // otherwise run past the end of buf.
    if (!write_all(fd, cmd, 2) || !read_all(fd, &count, 1) || count > ask) {
      failed = true;
      break;
    }
    // The daemon has nothing more to give now; what has come so far is the result, possibly 0.
    if (count == 0) break;
    if (!read_all(fd, buf + total, count)) {
      failed = true;
      break;
    }
    total += count;
  }
  // Bytes read before a failure are still good and are returned; only a failure with none is -1.
  if (failed && total == 0) return -1;
  return total;
}
