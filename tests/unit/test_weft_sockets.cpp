// TCP listeners, connections and accepts over loopback; address texts.
#include "weft_fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>

namespace {

// Events that reached the default handler.
std::vector<weft_ev> default_events;

}  // namespace

// Collects the events of handles that have no handler of their own, so the tests below can see
// where a failed call without WEFT_FLAG_FULFILL reports. A null line is stored as empty text, and
// the last field keeps it apart from a line that really was empty.
int weft_userinput(weft_t, void *, int event, int size, char *line) {
  default_events.push_back(weft_ev{event, size, line ? line : "", line != nullptr});
  return 0;
}

namespace {

class Sockets : public WeftTest {
 protected:
  void SetUp() override {
    // default_events is shared by the whole file and outlives each fixture; without the clear, the
    // tests that expect exactly one entry would also count what earlier tests left.
    WeftTest::SetUp();
    default_events.clear();
  }

  // A raw socket bound to a free loopback port and listening (or not).
  int raw_bound(int *port, bool do_listen) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, so the kernel picks a free port and getsockname
    // has to read it back.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    if (do_listen) listen(fd, 5);
    // The descriptor has to stay open after this returns, because the open socket is what keeps
    // the port taken.
    return keep(fd);
  }
};

constexpr unsigned long kLoopback = 0x7F000001ul;

// Listener, connect and accept between library handles; lines both ways.
TEST_F(Sockets, ListenConnectAcceptAndTalk) {
  weft_rec lrec, crec, arec;
  int port = 0;
  // Port 0 asks for a free one, and the port chosen comes back through the pointer for the connect
  // below.
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, &lrec);
  ASSERT_NE(lst, nullptr);
  EXPECT_GT(port, 0);
  weft_set_handler(lst, weft_rec_handler);
  weft_t acc = nullptr;
  unsigned long rhost = 0;
  int rport = 0;
  lrec.hook = [&](weft_t node, int event, int, char *) {
    // arec, rhost and rport describe a single connection, so only the first one is accepted.
    if (event == WEFT_CONNECTION_NEW && !acc) {
      acc = weft_accept(node, 0, WEFT_FLAG_FULFILL, &arec, &rhost, &rport);
      weft_set_handler(acc, weft_rec_handler);
    }
  };
  weft_t con = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &crec);
  ASSERT_NE(con, nullptr);
  // Setting the handler after the connect loses nothing: with FULFILL the outcome is reported in a
  // later poll cycle.
  weft_set_handler(con, weft_rec_handler);
  crec.hook = [](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_CONNECTED) weft_printf(node, "USER test\r\n");
  };
  // The line arrives without its CR LF, so "USER test\r\n" comes back to the client as "331 USER
  // test ok".
  arec.hook = [](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT) weft_printf(node, "331 %s ok\r\n", line);
  };
  ASSERT_TRUE(weft_test_run([&] { return crec.lines().size() == 1; }));
  EXPECT_EQ(crec.lines(), std::vector<std::string>{"331 USER test ok"});
  EXPECT_EQ(arec.count(WEFT_CONNECTION_CONNECTED), 1);
  EXPECT_EQ(crec.count(WEFT_CONNECTION_CONNECTED), 1);

  unsigned long a = 0;
  int p = 0;
  EXPECT_EQ(weft_getsockname(con, &a, &p), 0);
  EXPECT_EQ(a, kLoopback);
  EXPECT_EQ(rhost, kLoopback);
  // The accept reports the client's end, so rport must equal the port con has locally, not the
  // listener's.
  EXPECT_EQ(rport, p);
  EXPECT_EQ(weft_getpeername(acc, &a, &p), 0);
  EXPECT_EQ(p, rport);
  EXPECT_EQ(weft_getpeername(con, &a, &p), 0);
  EXPECT_EQ(p, port);
  // A null handle or a null address pointer gives -1, while the port pointer may be null.
  EXPECT_EQ(weft_getsockname(nullptr, &a, &p), -1);
  EXPECT_EQ(weft_getsockname(con, nullptr, &p), -1);
  EXPECT_EQ(weft_getsockname(con, &a, nullptr), 0);

  weft_close(con);
  ASSERT_TRUE(weft_test_run([&] { return arec.count(WEFT_CONNECTION_CLOSED) == 1; }));
  // An orderly close carries 0 in size, where a loss carries an errno value.
  EXPECT_EQ(arec.events.back().size, 0);
}

TEST_F(Sockets, BusyPortWithoutFulfillReturnsNullAndTellsDefaultHandler) {
  int port;
  raw_bound(&port, true);
  int asked = port;
  EXPECT_EQ(weft_listen(&asked, kLoopback, WEFT_FLAG_NONE, nullptr), nullptr);
  // With no handle to return, the default handler is the one place that can learn the errno.
  ASSERT_EQ(default_events.size(), 1u);
  EXPECT_EQ(default_events[0].event, WEFT_CONNECTION_LOST);
  EXPECT_EQ(default_events[0].size, EADDRINUSE);
  weft_poll(0, 0);
  EXPECT_EQ(weft_test_count_handles(), 0);
}

// FULFILL failures come in the next cycle, which does not wait.
TEST_F(Sockets, BusyPortWithFulfillFailsInNextCycle) {
  int port;
  raw_bound(&port, true);
  weft_rec rec;
  int asked = port;
  weft_t h = weft_listen(&asked, kLoopback, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  // Nothing may be reported during the call itself, or the event would come before the caller
  // could set a handler.
  EXPECT_TRUE(rec.events.empty());
  auto t0 = std::chrono::steady_clock::now();
  weft_poll(0, 30);
  // The limit only has to tell an immediate return from a cycle that sits out its timeout, so it
  // is loose enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, WEFT_CONNECTION_LOST);
  EXPECT_EQ(rec.events[0].size, EADDRINUSE);
  EXPECT_EQ(weft_test_count_handles(), 0);
  EXPECT_TRUE(default_events.empty());
}

TEST_F(Sockets, ConnectToClosedPortIsLostWithoutConnectedOrClosed) {
  int port;
  raw_bound(&port, false);  // bound, not listening: refused
  weft_rec rec;
  weft_t h = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  weft_test_run([&] { return !rec.events.empty(); });
  // One more cycle gives a stray event after the loss a chance to show up before the count is
  // checked.
  weft_poll(0, 0);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, WEFT_CONNECTION_LOST);
  EXPECT_EQ(rec.events[0].size, ECONNREFUSED);
  EXPECT_EQ(weft_test_count_handles(), 0);
}

TEST_F(Sockets, ConnectToBadAddressTextFails) {
  weft_rec rec;
  weft_t h = weft_connect(nullptr, 21, 0, 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  weft_poll(0, 0);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, WEFT_CONNECTION_LOST);
  EXPECT_EQ(weft_connect(nullptr, 21, 0, 0, WEFT_FLAG_NONE, nullptr), nullptr);
  // The single entry comes from the second connect; the first failure went to the handler set on
  // h.
  EXPECT_EQ(default_events.size(), 1u);
}

// A passive listener that accepts one connection goes without a close event.
TEST_F(Sockets, AcceptWithCloseOldEndsListenerQuietly) {
  weft_rec lrec, arec, crec;
  int port = 0;
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, &lrec);
  weft_set_handler(lst, weft_rec_handler);
  lrec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_NEW)
      weft_set_handler(weft_accept(node, 1, WEFT_FLAG_FULFILL, &arec, nullptr, nullptr), weft_rec_handler);
  };
  weft_t con = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &crec);
  weft_set_handler(con, weft_rec_handler);
  ASSERT_TRUE(weft_test_run([&] { return arec.count(WEFT_CONNECTION_CONNECTED) == 1; }));
  EXPECT_EQ(lrec.count(WEFT_CONNECTION_NEW), 1);
  EXPECT_EQ(lrec.count(WEFT_CONNECTION_CLOSED), 0);
  EXPECT_EQ(lrec.events.size(), 1u);
  EXPECT_EQ(weft_test_count_handles(), 2);  // the two ends, no listener
}

TEST_F(Sockets, BulkTransferBetweenLibraryHandles) {
  weft_rec lrec, arec, crec;
  int port = 0;
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, &lrec);
  weft_set_handler(lst, weft_rec_handler);
  lrec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_NEW) {
      weft_t a = weft_accept(node, 1, WEFT_FLAG_FULFILL, &arec, nullptr, nullptr);
      weft_set_handler(a, weft_rec_handler);
      // Set before any data is read, since the pattern contains CR, LF and zero bytes that line
      // input would not hand over unchanged.
      weft_setbinary(a);
    }
  };
  std::string data(24 << 20, '\0');
  // The shifted term changes the pattern every 512 bytes, so a lost or swapped block shows: byte 0
  // is 0, but byte 512 is 512 ^ 1, whose low byte is 1.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i ^ (i >> 9));
  size_t sent = 0;
  bool closed = false;
  weft_t con = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &crec);
  weft_set_handler(con, weft_rec_handler);
  crec.hook = [&](weft_t node, int event, int, char *) {
    if (event != WEFT_CONNECTION_CONNECTED && event != WEFT_BUFFER_EMPTY) return;
    int used = crec.count(WEFT_BUFFER_USED);
    // BUFFER_USED arrives while weft_output is still running, so a changed count ends the loop
    // until BUFFER_EMPTY calls the hook again. The chunk that raised it is queued, not refused,
    // and counts as sent.
    while (sent < data.size() && crec.count(WEFT_BUFFER_USED) == used) {
      int n = static_cast<int>(std::min<size_t>(65536, data.size() - sent));
      std::string chunk = data.substr(sent, static_cast<size_t>(n));
      weft_output(node, chunk.data(), n);
      sent += static_cast<size_t>(n);
    }
    // The last bytes may still be queued here, so the close must let them out first; the flag
    // keeps a later BUFFER_EMPTY from closing twice.
    if (sent == data.size() && !closed) {
      closed = true;
      weft_close(node);
    }
  };
  ASSERT_TRUE(weft_test_run([&] { return arec.count(WEFT_CONNECTION_CLOSED) == 1; }, 5000, 1000));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 24 MiB of data.
  EXPECT_TRUE(arec.binary() == data);
  EXPECT_GE(crec.count(WEFT_BUFFER_USED), 1);
}

struct port_case {
  unsigned long addr;
  int port;
  const char *text;
};

TEST(WeftAddress, FtpAddressTextBothWays) {
  // The last two numbers are the port's high and low byte: 1025 is 4 * 256 + 1, hence "4,1".
  const port_case cases[] = {
      {0xC0A80102ul, 234 * 256 + 96, "192,168,1,2,234,96"},
      {0x0A000001ul, 1025, "10,0,0,1,4,1"},
      {0x7F000001ul, 21, "127,0,0,1,0,21"},
      {0xFFFFFFFFul, 65535, "255,255,255,255,255,255"},
      {0ul, 0, "0,0,0,0,0,0"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_STREQ(weft_ftp_port(tc.addr, tc.port), tc.text);
    // No case expects 1, so the all-zero row passes only if the parser really writes its results.
    unsigned long a = 1;
    int p = 1;
    // The reply code 227 is a number too, and must not be taken for the first part of the address.
    std::string reply = std::string("227 Entering Passive Mode (") + tc.text + ")";
    ASSERT_EQ(weft_ftp_pasv(reply.c_str(), &a, &p), 1);
    EXPECT_EQ(a, tc.addr);
    EXPECT_EQ(p, tc.port);
    ASSERT_EQ(weft_ftp_pasv(tc.text, &a, &p), 1);  // a PORT argument
    EXPECT_EQ(a, tc.addr);
    EXPECT_EQ(p, tc.port);
  }
}

TEST(WeftAddress, FtpAddressTextRefusedOrWrapped) {
  unsigned long a = 0;
  int p = 0;
  // Too few numbers, no digits, wrong separators and a blank before a comma are all refused; a
  // blank before a number is accepted further down.
  const char *bad[] = {"1,2,3,4,5", "", "a,b,c,d,e,f", "1,2,3,4,5 ,6", "1;2;3;4;5;6", "(", "()"};
  for (const char *t : bad) {
    SCOPED_TRACE(t);
    EXPECT_EQ(weft_ftp_pasv(t, &a, &p), 0);
  }
  EXPECT_EQ(weft_ftp_pasv(nullptr, &a, &p), 0);
  EXPECT_EQ(weft_ftp_pasv("1,2,3,4,5,6", nullptr, &p), 0);
  EXPECT_EQ(weft_ftp_pasv("1,2,3,4,5,6", &a, nullptr), 0);
  ASSERT_EQ(weft_ftp_pasv("300,2,3,4,5,6 trailing", &a, &p), 1);  // each number modulo 256
  // 300 - 256 leaves 44 for the top byte, and the text after the sixth number is ignored.
  EXPECT_EQ(a, (44ul << 24) | (2ul << 16) | (3ul << 8) | 4ul);
  EXPECT_EQ(p, 5 * 256 + 6);
  ASSERT_EQ(weft_ftp_pasv(" 10, 1,2,3,4,5", &a, &p), 1);  // blanks before numbers
  EXPECT_EQ(a, 0x0A010203ul);
}

TEST(WeftAddress, DottedQuads) {
  EXPECT_EQ(weft_addr("192.168.1.2"), 0xC0A80102ul);
  EXPECT_EQ(weft_addr("127.0.0.1"), 0x7F000001ul);
  EXPECT_EQ(weft_addr("not an address"), 0xFFFFFFFFul);
  EXPECT_EQ(weft_addr("1.2.3.256"), 0xFFFFFFFFul);
  EXPECT_EQ(weft_addr(nullptr), 0ul);
  EXPECT_STREQ(weft_ntoa(0xC0A80102ul), "192.168.1.2");
  EXPECT_STREQ(weft_ntoa(0), "0.0.0.0");
  EXPECT_STREQ(weft_ntoa(weft_addr("10.20.30.40")), "10.20.30.40");
}

}  // namespace
