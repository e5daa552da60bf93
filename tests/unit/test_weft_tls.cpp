// TLS on handles: handshakes as server and client, encrypted lines and bulk
// data under flow control, failures that end the connection, the cipher
// list, the certificate file and the EGD client.
#include "weft_fixture.h"
#include "weft_tls.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sys/un.h>
#include <thread>

namespace {

constexpr unsigned long kLoopback = 0x7F000001ul;

// A temporary directory with a self-signed certificate and its key.
struct cert_dir {
  std::string dir;
  std::string pem;        // certificate and key, the server's file
  std::string cert;       // certificate alone, a trust anchor for the client
  std::string other;      // an unrelated certificate
  std::string cert_only;  // a certificate without its key

  cert_dir() {
    char tmpl[] = "/tmp/weft-tls-XXXXXX";
    dir = mkdtemp(tmpl);
    pem = dir + "/weft.pem";
    cert = dir + "/cert.pem";
    other = dir + "/other.pem";
    cert_only = dir + "/certonly.pem";
    make(pem, cert, "weft test");
    make(dir + "/other-key.pem", other, "someone else");
    std::string c = slurp(cert);
    spit(cert_only, c);
  }
  ~cert_dir() {
    for (const std::string &f : {pem, cert, other, cert_only, dir + "/other-key.pem"}) unlink(f.c_str());
    rmdir(dir.c_str());
  }

  static std::string slurp(const std::string &path) {
    std::string out;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  static void spit(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  // key_and_cert gets the certificate and the key, cert_file the certificate.
  static void make(const std::string &key_and_cert, const std::string &cert_file, const char *cn) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    FILE *f = fopen(key_and_cert.c_str(), "w");
    PEM_write_X509(f, x);
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    f = fopen(cert_file.c_str(), "w");
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

cert_dir &certs() {
  static cert_dir d;
  return d;
}

// A fake EGD daemon: answers "read without blocking" with up to `per_answer`
// bytes of 0xA5 until `total` bytes are given, then with a count of 0.
struct fake_egd {
  std::string path;
  int fd = -1;
  std::thread th;
  std::atomic<int> commands{0};

  fake_egd(int per_answer, int total) {
    path = certs().dir + "/egd-pool";
    unlink(path.c_str());
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, path.c_str());
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 1);
    th = std::thread([this, per_answer, total] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      int given = 0;
      unsigned char cmd[2];
      while (read(c, cmd, 1) == 1) {
        if (cmd[0] != 0x01 || read(c, cmd + 1, 1) != 1) break;
        commands++;
        int n = std::min({static_cast<int>(cmd[1]), per_answer, total - given});
        unsigned char out[256];
        out[0] = static_cast<unsigned char>(n);
        memset(out + 1, 0xA5, static_cast<size_t>(n));
        if (write(c, out, static_cast<size_t>(n) + 1) != n + 1) break;
        given += n;
      }
      close(c);
    });
  }
  ~fake_egd() {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    if (th.joinable()) th.join();
    unlink(path.c_str());
  }
};

class Tls : public ::testing::Test {
 protected:
  // trust: the certificate the client accepts (SSL_CERT_FILE), "" for the system's.
  void start(const std::string &rsafile, const std::string &trust) {
    if (trust.empty())
      unsetenv("SSL_CERT_FILE");
    else
      setenv("SSL_CERT_FILE", trust.c_str(), 1);
    weft_buffersize(1400);
    weft_outlimit(262144);
    weft_ssl_rsafile(rsafile.c_str());
    log.entries.clear();
    init_result = weft_init();
    init_output = log.text();
    started = true;
  }
  void start() { start(certs().pem, certs().cert); }

  void TearDown() override {
    if (started) weft_free();
    for (int fd : fds) close(fd);
    unsetenv("SSL_CERT_FILE");
    weft_ssl_rsafile("weft.pem");
    weft_ssl_egdfile("/var/run/egd-pool");
  }

  // Two library handles joined by a socket pair.
  void pair(weft_rec *a, weft_rec *b, weft_t *ha, weft_t *hb) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *ha = connections_adopt(sv[0], WEFT_TYPE_SOCKET, a);
    *hb = connections_adopt(sv[1], WEFT_TYPE_SOCKET, b);
    weft_set_handler(*ha, weft_rec_handler);
    weft_set_handler(*hb, weft_rec_handler);
  }

  // Server s and client c on a socket pair, both secured.
  void secured_pair(weft_rec *srec, weft_rec *crec, weft_t *s, weft_t *c) {
    pair(srec, crec, s, c);
    ASSERT_EQ(weft_ssl_set(*s, WEFT_SSL_SERVER), 1);
    ASSERT_EQ(weft_ssl_set(*c, WEFT_SSL_CLIENT), 1);
    ASSERT_TRUE(weft_test_run(
        [&] { return srec->count(WEFT_CONNECTION_SECURE_ENABLED) && crec->count(WEFT_CONNECTION_SECURE_ENABLED); }));
  }

  std::string text_of(const weft_rec &r, int event) {
    for (const auto &e : r.events)
      if (e.event == event) return e.text;
    return "<none>";
  }

  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }

  weft_log_rec log;
  bool started = false;
  int init_result = 1;
  std::string init_output;  // the report lines of weft_init
  std::vector<int> fds;
};

std::vector<int> event_codes(const weft_rec &r) {
  std::vector<int> out;
  for (const auto &e : r.events) out.push_back(e.event);
  return out;
}

// Both sides of a socket pair negotiate; lines go both ways; a close sends an alert.
TEST_F(Tls, HandshakeWhileConnectedThenEchoAndClose) {
  start();
  ASSERT_EQ(init_result, 0);
  EXPECT_EQ(init_output.find("disabled"), std::string::npos) << init_output;
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);
  EXPECT_EQ(srec.count(WEFT_CONNECTION_CONNECTED), 0);
  EXPECT_EQ(crec.count(WEFT_CONNECTION_CONNECTED), 0);
  EXPECT_EQ(srec.count(WEFT_CONNECTION_SECURE_FAILED), 0);
  std::string desc = text_of(srec, WEFT_CONNECTION_SECURE_ENABLED);
  EXPECT_NE(desc.find("TLSv1."), std::string::npos) << desc;
  EXPECT_NE(desc.back(), '\n');
  EXPECT_EQ(text_of(crec, WEFT_CONNECTION_SECURE_ENABLED), desc);
  EXPECT_EQ(weft_ssl_enabled(s), 1);
  EXPECT_EQ(weft_ssl_enabled(c), 1);

  srec.hook = [](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT) weft_printf(node, "got %s\r\n", line);
  };
  weft_printf(c, "USER one\r\nPASS two\r\n");
  ASSERT_TRUE(weft_test_run([&] { return crec.lines().size() == 2; }));
  EXPECT_EQ(srec.lines(), (std::vector<std::string>{"USER one", "PASS two"}));
  EXPECT_EQ(crec.lines(), (std::vector<std::string>{"got USER one", "got PASS two"}));

  // No renegotiation, no second handshake on a secured handle.
  EXPECT_EQ(weft_ssl_set(s, WEFT_SSL_SERVER), -1);
  EXPECT_EQ(weft_ssl_set(c, WEFT_SSL_CLIENT), -1);
  EXPECT_EQ(weft_ssl_set(s, WEFT_SSL_OFF), 0);
  EXPECT_EQ(weft_ssl_set(s, 7), -99);
  EXPECT_EQ(weft_ssl_set(s, WEFT_SSL_FILE), -5);

  weft_close(s);
  ASSERT_TRUE(weft_test_run([&] { return crec.count(WEFT_CONNECTION_CLOSED) == 1; }));
  EXPECT_EQ(crec.events.back().size, 0);
  EXPECT_EQ(crec.count(WEFT_CONNECTION_LOST), 0);
}

// A large write goes out as all the records the socket takes at once, not
// one record per poll cycle; the peer gets every byte.
TEST_F(Tls, LargeWriteSendsManyRecordsAtOnce) {
  start();
  ASSERT_EQ(init_result, 0);
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);
  int big = 1 << 21;
  setsockopt(weft_fileno(s), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(weft_fileno(c), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  weft_enable_binary(c);
  std::string data(65536, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + (i >> 9));
  EXPECT_EQ(weft_output(s, data.data(), static_cast<int>(data.size())), 65536);
  ASSERT_TRUE(weft_test_run([&] { return crec.binary().size() >= data.size(); }));
  EXPECT_TRUE(crec.binary() == data);
}

// Handles armed before their connection is up: SECURE_ENABLED, then CONNECTED.
TEST_F(Tls, ArmedBeforeConnectOverLoopback) {
  start();
  weft_rec lrec, crec, arec;
  int port = 0;
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, &lrec);
  ASSERT_NE(lst, nullptr);
  weft_set_handler(lst, weft_rec_handler);
  weft_t acc = nullptr;
  int armed_acc = 0;
  lrec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_NEW && !acc) {
      acc = weft_accept(node, 0, WEFT_FLAG_FULFILL, &arec, nullptr, nullptr);
      weft_set_handler(acc, weft_rec_handler);
      armed_acc = weft_ssl_set(acc, WEFT_SSL_SERVER);
    }
  };
  weft_t con = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &crec);
  weft_set_handler(con, weft_rec_handler);
  EXPECT_EQ(weft_ssl_set(con, WEFT_SSL_CLIENT), 1);
  EXPECT_EQ(weft_ssl_enabled(con), 0);
  crec.hook = [](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_CONNECTED) weft_printf(node, "hello over tls\r\n");
  };
  ASSERT_TRUE(weft_test_run([&] { return arec.lines().size() == 1; }, 500));
  EXPECT_EQ(armed_acc, 1);
  EXPECT_EQ(arec.lines()[0], "hello over tls");
  std::vector<int> want = {WEFT_CONNECTION_SECURE_ENABLED, WEFT_CONNECTION_CONNECTED};
  EXPECT_EQ(event_codes(crec), want);
  want.push_back(WEFT_INPUT);
  EXPECT_EQ(event_codes(arec), want);
}

// The client verifies the server's certificate against the trusted ones;
// a failed handshake ends both connections and nothing goes on in plain text.
TEST_F(Tls, UntrustedCertificateFailsAndEndsBothSides) {
  start(certs().pem, certs().other);
  weft_rec srec, crec;
  weft_t s, c;
  pair(&srec, &crec, &s, &c);
  ASSERT_EQ(weft_ssl_set(s, WEFT_SSL_SERVER), 1);
  ASSERT_EQ(weft_ssl_set(c, WEFT_SSL_CLIENT), 1);
  ASSERT_TRUE(weft_test_run([&] { return weft_test_count_handles() == 0; }));
  std::vector<int> want = {WEFT_CONNECTION_SECURE_FAILED, WEFT_CONNECTION_LOST};
  EXPECT_EQ(event_codes(crec), want);
  EXPECT_EQ(event_codes(srec), want);
  EXPECT_EQ(srec.events.back().size, EPROTO);
}

// A pinned client takes the certificate with that digest whatever the chain, and no other.
TEST_F(Tls, PinnedDigestReplacesTheChain) {
  unsigned char digest[32];
  {
    FILE *f = fopen(certs().cert.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(x, nullptr);
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), digest, &n);
    X509_free(x);
    ASSERT_EQ(n, sizeof digest);
  }
  unsigned char wrong[32];
  memcpy(wrong, digest, sizeof wrong);
  wrong[31] ^= 1;
  struct {
    const char *name;
    const std::string *trust;
    const unsigned char *pin;
    bool up;
  } const cases[] = {
      {"untrusted chain, right pin", &certs().other, digest, true},
      {"trusted chain, wrong pin", &certs().cert, wrong, false},
      {"trusted chain, pin cleared", &certs().cert, nullptr, true},
  };
  for (const auto &k : cases) {
    start(certs().pem, *k.trust);
    weft_rec srec, crec;
    weft_t s, c;
    pair(&srec, &crec, &s, &c);
    weft_ssl_pin(c, wrong);
    weft_ssl_pin(c, k.pin);
    ASSERT_EQ(weft_ssl_set(s, WEFT_SSL_SERVER), 1);
    ASSERT_EQ(weft_ssl_set(c, WEFT_SSL_CLIENT), 1);
    ASSERT_TRUE(weft_test_run([&] {
      return crec.count(WEFT_CONNECTION_SECURE_ENABLED) || crec.count(WEFT_CONNECTION_SECURE_FAILED);
    })) << k.name;
    EXPECT_EQ(crec.count(WEFT_CONNECTION_SECURE_ENABLED), k.up ? 1 : 0) << k.name;
    weft_free();
    started = false;
  }
}

// Plain text where a TLS hello belongs: server started, server armed, client.
TEST_F(Tls, PlainPeerEndsTheHandleWithoutInput) {
  start();
  struct {
    const char *name;
    int type;
    bool arm;
  } cases[] = {
      {"server started", WEFT_SSL_SERVER, false},
      {"client started", WEFT_SSL_CLIENT, false},
      {"server armed", WEFT_SSL_SERVER, true},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    weft_rec rec;
    int peer;
    weft_t h;
    if (k.arm) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      sockets_nonblock(sv[0]);
      h = connections_new(WEFT_TYPE_SOCKET, &rec, 0);  // like an accepted socket
      h->socket = sv[0];
      peer = sv[1];
      weft_set_handler(h, weft_rec_handler);
    } else {
      h = weft_test_pair(&rec, &peer);
    }
    keep(peer);
    ASSERT_EQ(weft_ssl_set(h, k.type), 1);
    weft_test_write(peer, "USER plain\r\nPASS text\r\n");
    ASSERT_TRUE(weft_test_run([&] { return weft_test_count_handles() == 0; }));
    std::vector<int> want = {WEFT_CONNECTION_SECURE_FAILED, WEFT_CONNECTION_LOST};
    EXPECT_EQ(event_codes(rec), want);
  }
}

// A handler that closes the handle on SECURE_FAILED gets no LOST after it.
TEST_F(Tls, OwnerClosingOnFailureGetsNoLoss) {
  start();
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  rec.hook = [](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_SECURE_FAILED) weft_disconnect(node);
  };
  ASSERT_EQ(weft_ssl_set(h, WEFT_SSL_SERVER), 1);
  weft_test_write(peer, "garbage\r\n");
  ASSERT_TRUE(weft_test_run([&] { return weft_test_count_handles() == 0; }));
  EXPECT_EQ(rec.count(WEFT_CONNECTION_SECURE_FAILED), 1);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_LOST), 0);
}

// AUTH: what came in plain text behind the command is dropped, only what
// comes through TLS counts; the plain reply to AUTH reaches the client even
// when it waits in the output queue behind a long plain answer.
TEST_F(Tls, BytesBehindAuthAreDroppedAndQueuedReplyGoesFirst) {
  start();
  for (int run = 0; run < 4; run++) {
    bool long_answer = run & 1, gather = run & 2;
    SCOPED_TRACE(std::string(long_answer ? "reply queued" : "reply direct") + (gather ? ", gathering" : ""));
    weft_rec srec, crec;
    weft_t s, c;
    pair(&srec, &crec, &s, &c);
    if (gather) weft_set_gather(s);
    std::string blob;
    for (int i = 0; i < 3000; i++) blob += "211-" + std::string(500, 'x') + "\r\n";
    srec.hook = [&](weft_t node, int event, int, char *line) {
      if (event == WEFT_INPUT && strcmp(line, "AUTH TLS") == 0) {
        if (long_answer) weft_output(node, blob.data(), static_cast<int>(blob.size()));
        EXPECT_EQ(weft_ssl_set(node, WEFT_SSL_SERVER), 1);
        weft_printf(node, "234 Attempting TLS connection\r\n");
      }
    };
    crec.hook = [](weft_t node, int event, int, char *line) {
      if (event == WEFT_INPUT && strncmp(line, "234 ", 4) == 0) {
        EXPECT_EQ(weft_ssl_set(node, WEFT_SSL_CLIENT), 1);
      }
      if (event == WEFT_CONNECTION_SECURE_ENABLED) weft_printf(node, "USER good\r\n");
    };
    weft_printf(c, "AUTH TLS\r\nUSER evil\r\nPASS evil\r\n");
    ASSERT_TRUE(weft_test_run([&] { return srec.lines().size() >= 2; }, 2000));
    EXPECT_EQ(srec.lines(), (std::vector<std::string>{"AUTH TLS", "USER good"}));
    EXPECT_EQ(crec.lines().back(), "234 Attempting TLS connection");
    EXPECT_EQ(crec.lines().size(), long_answer ? 3001u : 1u);
    weft_disconnect(s);
    weft_disconnect(c);
    weft_poll(0, 0);
  }
}

// The lines of one gathering go out as one TLS record; without gathering
// each write is a record of its own.
TEST_F(Tls, GatheredLinesGoOutInOneRecord) {
  start();
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gathering" : "not gathering");
    weft_rec srec, crec;
    weft_t s, c;
    secured_pair(&srec, &crec, &s, &c);
    for (int i = 0; i < 20; i++) weft_poll(2000, 0);  // the client takes the session tickets
    weft_disable_read(c);
    ASSERT_EQ(weft_test_drain(weft_fileno(c)), "");
    if (gather) weft_set_gather(s);
    weft_gather_begin();
    weft_printf(s, "230-Welcome\r\n");
    weft_printf(s, "230-Second line\r\n");
    weft_printf(s, "230 User logged in.\r\n");
    weft_gather_end();
    std::string raw = weft_test_drain(weft_fileno(c));
    int records = 0;
    for (size_t at = 0; at + 5 <= raw.size(); records++) {
      EXPECT_EQ(static_cast<unsigned char>(raw[at]), 23u);  // application data
      at += 5 + (static_cast<size_t>(static_cast<unsigned char>(raw[at + 3])) << 8) +
            static_cast<unsigned char>(raw[at + 4]);
    }
    EXPECT_EQ(records, gather ? 1 : 3);
    weft_disconnect(s);
    weft_disconnect(c);
    weft_poll(0, 0);
  }
}

// More plain text behind AUTH than one read takes: none of it becomes a
// line; what TLS then reads is no hello and the connection ends.
TEST_F(Tls, LongPlainTailBehindAuthIsNeverALine) {
  start();
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  rec.hook = [](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && strcmp(line, "AUTH TLS") == 0) weft_ssl_set(node, WEFT_SSL_SERVER);
  };
  std::string tail;
  while (tail.size() < 6000) tail += "USER evil\r\n";
  weft_test_write(peer, "AUTH TLS\r\n" + tail);
  ASSERT_TRUE(weft_test_run([&] { return weft_test_count_handles() == 0; }));
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"AUTH TLS"});
  EXPECT_EQ(rec.count(WEFT_CONNECTION_SECURE_FAILED), 1);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_LOST), 1);
  (void)h;
}

// 4 MB from a writer that honours BUFFER_USED and BUFFER_EMPTY to a slow
// binary reader: every byte arrives, in order.
TEST_F(Tls, LargeTransferUnderFlowControl) {
  start();
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);
  weft_setbinary(c);
  weft_disable_read(c);

  constexpr size_t kTotal = 4u << 20;
  std::string data(kTotal, 0);
  for (size_t i = 0; i < kTotal; i++) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  size_t sent = 0;
  bool paused = false;
  int used = 0, empty = 0;
  auto pump = [&](weft_t node) {
    while (!paused && sent < kTotal) {
      int n = static_cast<int>(std::min<size_t>(65536, kTotal - sent));
      std::string chunk = data.substr(sent, static_cast<size_t>(n));
      sent += static_cast<size_t>(n);
      weft_output(node, chunk.data(), n);
    }
  };
  srec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_BUFFER_USED) {
      paused = true;
      used++;
    } else if (event == WEFT_BUFFER_EMPTY) {
      paused = false;
      empty++;
      pump(node);
    }
  };
  pump(s);
  EXPECT_TRUE(paused);
  EXPECT_LT(sent, kTotal);
  for (int i = 0; i < 5; i++) weft_poll(1000, 0);
  EXPECT_TRUE(crec.binary().empty());  // the reader is off: the writer waits
  weft_enable_read(c);
  ASSERT_TRUE(weft_test_run([&] { return crec.binary().size() >= kTotal; }, 20000, 1000));
  EXPECT_GE(used, 1);
  EXPECT_GE(empty, 1);
  EXPECT_EQ(crec.binary().size(), kTotal);
  EXPECT_TRUE(crec.binary() == data);
}

// Rate caps hold TLS handles like plain ones: the writer is told to stop,
// the capped reader takes only part of what waits.
TEST_F(Tls, RateCapsApplyThroughTls) {
  start();
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);
  weft_setbinary(c);
  weft_rate_out(s, 4);
  weft_rate_in(c, 4);
  std::string data(64 * 1024, 'c');
  weft_output(s, data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(srec.count(WEFT_BUFFER_USED), 1);
  for (int i = 0; i < 10; i++) weft_poll(1000, 0);
  EXPECT_GT(crec.binary().size(), 0u);
  EXPECT_LT(crec.binary().size(), data.size());
}

// Bytes already decrypted inside TLS are delivered after reading resumes,
// though the socket itself has nothing more to read.
TEST_F(Tls, DecryptedBytesHeldInsideTlsArriveAfterResume) {
  start();
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);
  weft_setbinary(c);
  crec.hook = [](weft_t node, int event, int, char *) {
    if (event == WEFT_BINARY) weft_disable_read(node);
  };
  std::string record(12000, 'r');
  weft_output(s, record.data(), static_cast<int>(record.size()));
  ASSERT_TRUE(weft_test_run([&] { return crec.count(WEFT_BINARY) == 1; }));
  EXPECT_EQ(crec.binary().size(), 1400u);
  for (int i = 0; i < 3; i++) weft_poll(1000, 0);
  EXPECT_EQ(crec.count(WEFT_BINARY), 1);
  crec.hook = nullptr;
  weft_enable_read(c);
  ASSERT_TRUE(weft_test_run([&] { return crec.binary().size() == record.size(); }, 50));
  EXPECT_EQ(crec.binary(), record);
}

// Without a loadable certificate and key the server side is off, the client side works.
TEST_F(Tls, MissingCertificateOrKeyDisablesOnlyTheServer) {
  struct {
    const char *name;
    std::string file;
    const char *message;
  } cases[] = {
      {"no file", certs().dir + "/missing.pem", "Server SSL AUTH disabled (no certificate).\n"},
      {"no key", certs().cert_only, "Server SSL AUTH disabled.\n"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    start(k.file, certs().cert);
    EXPECT_EQ(init_result, 0);
    EXPECT_NE(init_output.find(k.message), std::string::npos) << init_output;
    if (std::string(k.name) == "no file") {
      EXPECT_NE(init_output.find("SSL_CTX_use_certificate_file() "), std::string::npos);
      EXPECT_NE(init_output.find(" : " + k.file + "\n"), std::string::npos);
    } else {
      EXPECT_NE(init_output.find("SSL_CTX_use_PrivateKey_file() "), std::string::npos);
    }
    weft_rec srec, crec;
    weft_t s, c;
    pair(&srec, &crec, &s, &c);
    EXPECT_EQ(weft_ssl_set(s, WEFT_SSL_SERVER), -3);
    EXPECT_EQ(weft_ssl_enabled(s), 0);
    EXPECT_EQ(weft_ssl_set(c, WEFT_SSL_CLIENT), 1);
    weft_free();
    started = false;
  }
}

// The default list is one OpenSSL takes; a refused list is reported and the
// one in force stays, before and after start-up; a good one replaces it.
TEST_F(Tls, CipherListRefusedKeepsTheOneInForce) {
  std::string def = tls_cipher_list();
  weft_ssl_ciphers(def.c_str());
  weft_ssl_ciphers("RC4-SHA:RC4-MD5:DES-CBC3-MD5");
  std::string out = log.text();
  EXPECT_EQ(out, "[tls] cipher list \"RC4-SHA:RC4-MD5:DES-CBC3-MD5\" refused by OpenSSL, keeping \"" + def + "\"\n");
  EXPECT_EQ(tls_cipher_list(), def);

  start();
  log.entries.clear();
  weft_ssl_ciphers("NO-SUCH-CIPHER");
  weft_ssl_ciphers("");
  weft_ssl_ciphers(nullptr);
  out = log.text();
  EXPECT_NE(out.find("NO-SUCH-CIPHER"), std::string::npos);
  EXPECT_EQ(tls_cipher_list(), def);
  weft_rec srec, crec;
  weft_t s, c;
  secured_pair(&srec, &crec, &s, &c);

  weft_ssl_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_STREQ(tls_cipher_list(), "ECDHE-ECDSA-AES128-GCM-SHA256");
  weft_rec s2, c2;
  secured_pair(&s2, &c2, &s, &c);
  weft_ssl_ciphers(def.c_str());
}

// The EGD client: counts per answer, a daemon that runs dry, a missing socket.
TEST_F(Tls, EgdClientReadsFromTheSocket) {
  {
    fake_egd egd(100, 1000);
    unsigned char buf[255];
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(tls_egd_query(egd.path.c_str(), buf, 255), 255);
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[254], 0xA5);
    EXPECT_EQ(egd.commands.load(), 3);
  }
  {
    fake_egd egd(255, 40);
    unsigned char buf[255];
    EXPECT_EQ(tls_egd_query(egd.path.c_str(), buf, 255), 40);
  }
  unsigned char buf[16];
  EXPECT_EQ(tls_egd_query((certs().dir + "/no-egd").c_str(), buf, 16), -1);
  EXPECT_EQ(tls_egd_query(nullptr, buf, 16), -1);
  EXPECT_EQ(tls_egd_query(std::string(200, 'x').c_str(), buf, 16), -1);

  // The generator has entropy: a missing EGD socket does not stop the start.
  weft_ssl_egdfile((certs().dir + "/no-egd").c_str());
  start();
  EXPECT_EQ(init_result, 0);
}

}  // namespace
