// UDP handles shared by sender, and the timers of the poll cycle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "weft.h"
#include "weft_timers.h"

namespace {

// Held in host byte order: Peer converts it with htonl() for its sockaddr, while the weft_udp
// calls are given it as it stands.
constexpr unsigned long kLoopback = 0x7f000001UL;

struct Event {
  weft_t node;
  void *user_data;
  int event;
  int size;
  std::string data;
};

std::vector<Event> events;
std::vector<Event> default_events;

// Binary and input events are copied by size, so data with NUL bytes inside survives; for other
// events line is read as a C string, since size may mean something else there, such as the errno
// of a lost connection. The copy lets a test look at the data after the handler has returned.
int record(weft_t node, void *user_data, int event, int size, char *line) {
  std::string data;
  if (line && (event == WEFT_BINARY || event == WEFT_INPUT))
    data.assign(line, static_cast<size_t>(size));
  else if (line)
    data = line;
  events.push_back({node, user_data, event, size, data});
  return 0;
}

// A plain UDP socket on the loopback, standing in for a peer.
struct Peer {
  int fd = -1;
  int port = 0;
  Peer() {
    // The zeroed sockaddr leaves the port at 0, so the kernel picks a free one and getsockname()
    // reads it back. Peers open at the same time therefore have different ports.
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~Peer() { close(fd); }
  void send_to(int to_port, const std::string &data) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kLoopback);
    sa.sin_port = htons(static_cast<uint16_t>(to_port));
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&sa), sizeof sa),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram, or "" when none came.
  std::string receive(int tries = 50) const {
    char buf[4096];
    for (int i = 0; i < tries; i++) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // An empty datagram gives n == 0 and returns "" as well, so the result alone does not tell
      // it from a timeout.
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      weft_poll(10000, 0);
    }
    return "";
  }
};

void cycles(int n) {
  for (int i = 0; i < n; i++) weft_poll(10000, 0);
}

// Copies keep their order of arrival, so index 0 is the earliest event of that kind, and they
// outlive a later events.clear().
std::vector<Event> of(int event) {
  std::vector<Event> out;
  for (const Event &e : events)
    if (e.event == event) out.push_back(e);
  return out;
}

class WeftUdp : public ::testing::Test {
 protected:
  // The lists are globals shared by all tests, so they are emptied before weft_init() and anything
  // reported from then on belongs to this test.
  void SetUp() override {
    events.clear();
    default_events.clear();
    ASSERT_EQ(weft_init(), 0);
  }
  void TearDown() override { weft_free(); }

  // An unbound handle on the loopback in binary mode, with the recording handler.
  weft_t open_udp(int *port) {
    *port = 0;
    // The handler can only be set once the handle exists, so an event raised inside weft_udp_new()
    // reaches weft_userinput() and not record().
    weft_t u = weft_udp_new(port, kLoopback, WEFT_FLAG_NONE, nullptr);
    if (u) {
      weft_set_handler(u, record);
      weft_setbinary(u);
    }
    return u;
  }
};

}  // namespace

// Outside the unnamed namespace because the library has to link to it. It gets the events of
// handles without a handler of their own, and its separate list shows which way an event went.
int weft_userinput(weft_t node, void *user_data, int event, int size, char *line) {
  // A std::string must not be built from a null pointer, hence the "" for a missing line.
  default_events.push_back({node, user_data, event, size, line ? line : ""});
  return 0;
}

TEST_F(WeftUdp, NewSocketConnectsInALaterCycleAndReportsItsPort) {
  int port = 0;
  weft_t u = open_udp(&port);
  ASSERT_NE(u, nullptr);
  EXPECT_GT(port, 0);
  // Nothing may be reported before the first poll, or the caller would miss the event while still
  // setting its handler.
  EXPECT_TRUE(events.empty());
  cycles(1);
  ASSERT_EQ(of(WEFT_CONNECTION_CONNECTED).size(), 1u);
  EXPECT_EQ(of(WEFT_CONNECTION_CONNECTED)[0].node, u);
}

TEST_F(WeftUdp, FailedSocketReportsLostWithOrWithoutFulfil) {
  int port = 0;
  // 192.0.2.1 is no address of this host: bind() fails.
  weft_t f = weft_udp_new(&port, 0xc0000201UL, WEFT_FLAG_FULFILL, nullptr);
  ASSERT_NE(f, nullptr);
  weft_set_handler(f, record);
  cycles(1);
  ASSERT_EQ(of(WEFT_CONNECTION_LOST).size(), 1u);
  EXPECT_EQ(of(WEFT_CONNECTION_LOST)[0].size, EADDRNOTAVAIL);
  // The loss is reported once; two more cycles must not repeat it.
  events.clear();
  cycles(2);
  EXPECT_TRUE(events.empty());

  port = 0;
  // Without the flag there is no handle to hang a handler on, so the default handler hears of the
  // failure during the call itself, with no cycle run.
  EXPECT_EQ(weft_udp_new(&port, 0xc0000201UL, WEFT_FLAG_NONE, nullptr), nullptr);
  ASSERT_EQ(default_events.size(), 1u);
  EXPECT_EQ(default_events[0].event, WEFT_CONNECTION_LOST);
}

TEST_F(WeftUdp, DatagramsGoToTheSubHandleOfTheirSender) {
  int port;
  weft_t u = open_udp(&port);
  ASSERT_NE(u, nullptr);
  Peer a, b, stranger;
  int tag_a = 1, tag_b = 2;
  weft_t sa = weft_udp_bind(u, kLoopback, a.port, &tag_a);
  weft_t sb = weft_udp_bind(u, kLoopback, b.port, &tag_b);
  ASSERT_NE(sa, nullptr);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(weft_fileno(sa), weft_fileno(u));
  weft_close(u);  // no unbound handle left: strangers are not heard
  cycles(1);
  events.clear();

  a.send_to(port, "from a");
  b.send_to(port, "from b");
  stranger.send_to(port, "from stranger");
  a.send_to(port, "again a");
  // Four datagrams wait on the one shared socket and three are delivered, in the order sent; the
  // stranger's is dropped without holding up the one behind it.
  cycles(3);
  std::vector<Event> got = of(WEFT_BINARY);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].node, sa);
  EXPECT_EQ(got[0].user_data, &tag_a);
  EXPECT_EQ(got[0].data, "from a");
  EXPECT_EQ(got[1].node, sb);
  EXPECT_EQ(got[1].data, "from b");
  EXPECT_EQ(got[2].node, sa);
  EXPECT_EQ(got[2].data, "again a");

  // A sub-handle writes to its own peer.
  weft_output(sb, const_cast<char *>("to b"), 4);
  EXPECT_EQ(b.receive(), "to b");
  EXPECT_EQ(a.receive(3), "");
}

TEST_F(WeftUdp, SamePortFromAnotherAddressOrPortIsNotTheBoundPeer) {
  int port;
  weft_t u = open_udp(&port);
  Peer a, other;
  // The bound address is the loopback one plus 1 with the port of a, so a matches by port only and
  // the other peer by neither. &port serves merely as a non-null user_data, which is what asks for
  // a sub-handle.
  weft_t sa = weft_udp_bind(u, 0x7f000002UL, a.port, &port);
  ASSERT_NE(sa, nullptr);
  weft_close(u);
  cycles(1);
  events.clear();
  a.send_to(port, "127.0.0.1 is not 127.0.0.2");
  other.send_to(port, "neither is this");
  cycles(3);
  EXPECT_TRUE(of(WEFT_BINARY).empty());
}

TEST_F(WeftUdp, UnboundHandleTakesStrangersAndRepliesToThem) {
  int port;
  weft_t u = open_udp(&port);
  Peer a, stranger;
  int tag = 7;
  weft_t sa = weft_udp_bind(u, kLoopback, a.port, &tag);
  cycles(1);
  events.clear();

  stranger.send_to(port, "hello");
  a.send_to(port, "bound");
  cycles(3);
  std::vector<Event> got = of(WEFT_BINARY);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].node, u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[1].node, sa);

  // The datagram from a arrived last but went to sa, so it must not change where u replies: that
  // is still the stranger.
  weft_output(u, const_cast<char *>("reply"), 5);
  EXPECT_EQ(stranger.receive(), "reply");
  EXPECT_EQ(a.receive(3), "");
}

TEST_F(WeftUdp, BindWithoutUserDataSetsThePeerOfTheHandleItself) {
  int port;
  weft_t u = open_udp(&port);
  Peer a;
  // With null user_data the nullptr result is no failure: no sub-handle is made and u itself gets
  // the peer.
  EXPECT_EQ(weft_udp_bind(u, kLoopback, a.port, nullptr), nullptr);
  weft_output(u, const_cast<char *>("direct"), 6);
  EXPECT_EQ(a.receive(), "direct");
}

TEST_F(WeftUdp, SocketClosesWithItsLastHandleOnly) {
  int port;
  weft_t u = open_udp(&port);
  Peer a;
  int tag = 1;
  weft_t sa = weft_udp_bind(u, kLoopback, a.port, &tag);
  int fd = weft_fileno(u);
  cycles(1);
  events.clear();

  weft_close(u);
  // The closed event comes from within weft_close(), so no cycle is needed before the check.
  ASSERT_EQ(of(WEFT_CONNECTION_CLOSED).size(), 1u);
  EXPECT_EQ(of(WEFT_CONNECTION_CLOSED)[0].node, u);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still open for the sub-handle
  a.send_to(port, "still here");
  cycles(3);
  ASSERT_EQ(of(WEFT_BINARY).size(), 1u);
  EXPECT_EQ(of(WEFT_BINARY)[0].node, sa);

  events.clear();
  weft_close(sa);
  ASSERT_EQ(of(WEFT_CONNECTION_CLOSED).size(), 1u);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(WeftUdp, EmptyAndOversizedDatagramsAreDroppedWhole) {
  weft_buffersize(64);
  int port;
  weft_t u = open_udp(&port);
  Peer a;
  weft_udp_bind(u, kLoopback, a.port, &port);
  // The size in force while the handles were made still counts: raising it to 1400 here leaves the
  // limit at 64, so 65 bytes are dropped and 64 pass.
  weft_buffersize(1400);
  cycles(1);
  events.clear();

  a.send_to(port, "");
  a.send_to(port, std::string(65, 'x'));  // longer than the read buffer
  a.send_to(port, std::string(64, 'y'));  // fits exactly
  cycles(3);
  std::vector<Event> got = of(WEFT_BINARY);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, std::string(64, 'y'));
  // A read of 0 bytes means end of stream on TCP but only an empty datagram on UDP, so it must not
  // close the handle.
  EXPECT_TRUE(of(WEFT_CONNECTION_CLOSED).empty());
  EXPECT_TRUE(of(WEFT_CONNECTION_LOST).empty());
}

TEST_F(WeftUdp, FailedSendLosesTheDatagramButKeepsTheHandle) {
  int port;
  weft_t u = open_udp(&port);
  Peer a;
  int tag = 1;
  // Broadcast without SO_BROADCAST: sendto() fails with EACCES.
  weft_t bad = weft_udp_bind(u, 0xffffffffUL, 9, &tag);
  weft_t good = weft_udp_bind(u, kLoopback, a.port, &tag);
  cycles(1);
  events.clear();

  EXPECT_EQ(weft_output(bad, const_cast<char *>("lost"), 4), -1);
  cycles(2);
  // ASSERT, not EXPECT, because the next lines go on using the handle.
  ASSERT_TRUE(of(WEFT_CONNECTION_LOST).empty());
  ASSERT_TRUE(of(WEFT_CONNECTION_CLOSED).empty());
  EXPECT_EQ(weft_output(bad, const_cast<char *>("lost"), 4), -1);

  weft_output(good, const_cast<char *>("fine"), 4);
  EXPECT_EQ(a.receive(), "fine");
  a.send_to(port, "in");
  cycles(3);
  EXPECT_EQ(of(WEFT_BINARY).size(), 1u);
}

// Timers.

namespace {
std::vector<int> fired;
// The int is read when the timer fires, so it has to outlive the timer; the tests keep it in a
// local variable while they poll.
void on_timer(timers_t *, void *userdata) { fired.push_back(*static_cast<int *>(userdata)); }
timers_t *to_cancel = nullptr;
void cancel_other(timers_t *, void *) {
  timers_cancel(to_cancel);
  fired.push_back(0);
}
}  // namespace

class WeftTimers : public WeftUdp {
 protected:
  void SetUp() override {
    // The base class comes first because it starts the library that the timers run in.
    WeftUdp::SetUp();
    fired.clear();
  }
};

TEST_F(WeftTimers, ShortTimerFiresInTheNextCycleWithoutWaiting) {
  int one = 1;
  ASSERT_NE(timers_new(0, 3000, 0, on_timer, &one), nullptr);
  auto start = std::chrono::steady_clock::now();
  weft_poll(0, 5);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, std::chrono::seconds(3));  // the 5 s wait was cut short
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(timers_pending(), 0);
  weft_poll(1000, 0);
  EXPECT_EQ(fired.size(), 1u);
}

TEST_F(WeftTimers, CancelledTimerNeverRuns) {
  int one = 1, two = 2;
  timers_t *t = timers_new(0, 1000, TIMERS_REPEAT, on_timer, &one);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(timers_new(0, 2000, 0, on_timer, &two), nullptr);
  EXPECT_EQ(timers_cancel(t), 1);
  for (int i = 0; i < 5; i++) weft_poll(5000, 0);
  EXPECT_EQ(fired, std::vector<int>({2}));
  EXPECT_EQ(timers_pending(), 0);
}

TEST_F(WeftTimers, TimersRunInDueOrderAndACallbackMayCancelAnother) {
  int one = 1, three = 3;
  ASSERT_NE(timers_new(0, 20000, 0, on_timer, &three), nullptr);
  ASSERT_NE(timers_new(0, 0, 0, cancel_other, nullptr), nullptr);
  ASSERT_NE(timers_new(0, 10000, 0, on_timer, &one), nullptr);
  to_cancel = timers_new(0, 15000, 0, on_timer, &one);
  // Timers are created as 20000, 0, 10000, 15000 but run by due time: 0 pushes 0 and cancels the
  // one at 15000, then 10000 pushes 1 and 20000 pushes 3. Without the cancel the result would be
  // 0, 1, 1, 3. The limit of 10 polls ends the loop even if a timer stays pending.
  for (int i = 0; i < 10 && timers_pending() > 0; i++) weft_poll(10000, 0);
  EXPECT_EQ(fired, std::vector<int>({0, 1, 3}));
}

TEST_F(WeftTimers, RepeatingTimerComesBackOncePerRun) {
  int one = 1;
  timers_t *t = timers_new(0, 0, TIMERS_REPEAT, on_timer, &one);
  ASSERT_NE(t, nullptr);
  weft_poll(1000, 0);
  EXPECT_EQ(fired.size(), 1u);  // re-armed at once but not run again in the same cycle
  weft_poll(1000, 0);
  weft_poll(1000, 0);
  EXPECT_EQ(fired.size(), 3u);
  timers_cancel(t);
  weft_poll(1000, 0);
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(timers_pending(), 0);
}

TEST_F(WeftTimers, RepeatingTimeOfDayMovesToTomorrowAfterFiring) {
  int one = 1;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // A time of day that has passed already: due at once, then tomorrow.
  unsigned long hour = tm.tm_hour > 0 ? tm.tm_hour - 1 : 0;
  // At 14:20 this gives 13:20. In the first hour of the day there is no earlier hour to take, so
  // it gives 0:00.
  unsigned long minute = tm.tm_hour > 0 ? tm.tm_min : 0;
  timers_t *t = timers_new(hour, minute, TIMERS_TIMEOFDAY | TIMERS_REPEAT, on_timer, &one);
  ASSERT_NE(t, nullptr);
  weft_poll(1000, 0);
  weft_poll(1000, 0);
  weft_poll(1000, 0);
  EXPECT_EQ(fired.size(), 1u);
  ASSERT_EQ(timers_pending(), 1);
  // The next run is about 23 to 24 hours away, so one hour is a wide enough margin to tell
  // tomorrow from a time left at today.
  EXPECT_GT(t->when.tv_sec, now + 3600);
}
