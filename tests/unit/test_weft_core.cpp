// Handles, dispatch, closing, release and the poll cycle.
#include "weft_fixture.h"
#include "weft_tls.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

using Core = WeftTest;

// The first argument of weft_poll is in microseconds and the second in seconds, so this waits 20
// ms. The bound of 15 ms leaves slack for timer rounding.
TEST_F(Core, IdleCycleWaitsAndReportsNothingReady) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(weft_poll(20000, 0), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST_F(Core, HandlerAndUserDataAccessors) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  EXPECT_EQ(weft_get_handler(nullptr), weft_userinput);
  // Setting a null handler puts the default weft_userinput back, and the call returns the handler
  // that was replaced.
  EXPECT_EQ(weft_set_handler(h, nullptr), weft_rec_handler);
  EXPECT_EQ(weft_get_handler(h), weft_userinput);
  EXPECT_EQ(weft_get_userdata(h), &rec);
  weft_set_userdata(h, nullptr);
  EXPECT_EQ(weft_get_userdata(h), nullptr);
  EXPECT_EQ(weft_get_userdata(nullptr), nullptr);
  EXPECT_EQ(weft_fileno(nullptr), -1);
  EXPECT_GE(weft_fileno(h), 0);
  EXPECT_EQ(weft_gettype(h), WEFT_TYPE_SOCKET);
  EXPECT_EQ(weft_isconnected(h), 1);
  // Both closing calls must accept a null handle and do nothing; reaching the end of the test is
  // the check.
  weft_close(nullptr);
  weft_disconnect(nullptr);
}

// A close inside the handle's own event waits for the end of the cycle: the
// handle still works in the handler, no further lines arrive, the close
// event comes in the purge of the same cycle and the record is released.
TEST_F(Core, CloseInsideOwnEventTakesEffectAtEndOfCycle) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  // The start value of -1 shows whether the hook ran at all: the later check for 0 fails if QUIT
  // was never delivered.
  int closed_during_handler = -1;
  rec.hook = [&](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && std::string(line) == "QUIT") {
      weft_close(node);
      EXPECT_GE(weft_printf(node, "221 bye\r\n"), 0);
      closed_during_handler = rec.count(WEFT_CONNECTION_CLOSED);
    }
  };
  // All three lines go out in one write, so the last NOOP is already waiting when QUIT closes the
  // handle. It must still be held back.
  weft_test_write(peer, "NOOP\nQUIT\nNOOP\n");
  int before = weft_test_count_handles();
  weft_poll(100000, 0);
  EXPECT_EQ(closed_during_handler, 0);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"NOOP", "QUIT"}));
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  EXPECT_EQ(rec.events.back().event, WEFT_CONNECTION_CLOSED);
  EXPECT_FALSE(rec.events.back().has_text);
  EXPECT_EQ(weft_test_count_handles(), before - 1);
  // The reply was written after weft_close, and it has to reach the peer before the descriptor is
  // closed.
  EXPECT_EQ(weft_test_drain(peer), "221 bye\r\n");
}

// Both lines arrive together, and disconnecting on "A" must suppress "B". As with weft_close, the
// event and the release follow within the same cycle.
TEST_F(Core, DisconnectInsideEventDropsQueueAtEndOfCycle) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  rec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_INPUT) weft_disconnect(node);
  };
  weft_test_write(peer, "A\nB\n");
  weft_poll(100000, 0);
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"A"});
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  EXPECT_EQ(weft_test_count_handles(), 0);
}

// A close made outside any event closes at once; the record is released by
// the next cycle and is visited by weft_find until then.
TEST_F(Core, CloseOutsideEventReleasesInNextCycle) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_close(h);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  EXPECT_EQ(weft_test_count_handles(), 1);  // closed, not yet released
  // The record outlives its descriptor: until the next cycle the handle can be asked for its
  // number and answers -1.
  EXPECT_EQ(weft_fileno(h), -1);
  weft_poll(0, 0);
  EXPECT_EQ(weft_test_count_handles(), 0);
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0);  // the descriptor was closed
}

// Text without a line end is still delivered as a line when the peer closes, and it must come
// before the close event.
TEST_F(Core, PeerCloseDeliversOneEventThenRelease) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  weft_test_write(peer, "last line without end");
  close(peer);
  weft_test_run([&] { return weft_test_count_handles() == 0; });
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].event, WEFT_INPUT);
  EXPECT_EQ(rec.events[0].text, "last line without end");
  EXPECT_EQ(rec.events[1].event, WEFT_CONNECTION_CLOSED);
}

// A handle that failed and is closed by its owner inside the failure event
// delivers nothing more.
TEST_F(Core, CloseInsideFailureEventDeliversNoCloseEvent) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  // The close event is already being delivered here, so neither closing call may raise a second
  // one. Output is refused with -1, unlike in a handler whose handle was closed by weft_close
  // alone.
  rec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_CLOSED) {
      weft_close(node);
      weft_disconnect(node);
      EXPECT_EQ(weft_printf(node, "x"), -1);
    }
  };
  close(peer);
  weft_test_run([&] { return weft_test_count_handles() == 0; });
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(Core, FindVisitsInListOrderAndStopsAtZero) {
  weft_rec r1, r2, r3;
  int p1, p2, p3;
  weft_t h1 = weft_test_pair(&r1, &p1);
  weft_t h2 = weft_test_pair(&r2, &p2);
  weft_t h3 = weft_test_pair(&r3, &p3);
  keep(p1), keep(p2), keep(p3);
  std::vector<weft_t> seen;
  // The visitor returns 0 to stop, and weft_find then returns the handle it stopped at. If the
  // visitor never returns 0, the result is null.
  auto visit = [](weft_t node, void *a, void *b) {
    static_cast<std::vector<weft_t> *>(a)->push_back(node);
    return node == b ? 0 : 1;
  };
  EXPECT_EQ(weft_find(visit, &seen, h2), h2);
  EXPECT_EQ(seen, (std::vector<weft_t>{h3, h2}));  // newest first
  seen.clear();
  EXPECT_EQ(weft_find(visit, &seen, nullptr), nullptr);
  EXPECT_EQ(seen.size(), 3u);

  // A handle that ended (ST_DISCONNECT) is skipped, a closed record is not.
  h1->status = ST_DISCONNECT;
  // This close happens outside any event and no cycle follows, so h3 is still in the list for the
  // next search.
  weft_close(h3);
  seen.clear();
  EXPECT_EQ(weft_find(visit, &seen, nullptr), nullptr);
  EXPECT_EQ(seen, (std::vector<weft_t>{h3, h2}));
}

TEST_F(Core, GracefulCloseDrainsLargeQueueBeforeCloseEvent) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  // 4 MB is more than the socket takes at once, so part of it has to stay in the handle's queue.
  // The assertion on weft_queued below confirms this.
  std::string data(4 << 20, '\0');
  // The pattern shifts by one after each 251 bytes, so lost, repeated or swapped blocks change the
  // result, which a constant fill would hide.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
  // weft_output gets a writable copy, and the untouched data stays the reference for the final
  // comparison.
  std::string copy = data;
  weft_output(h, copy.data(), static_cast<int>(copy.size()));
  ASSERT_GT(weft_queued(h), 0);
  weft_close(h);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 0);
  std::string got;
  // Turns true if the close event shows up while the peer still lacks bytes and the queue is not
  // empty, which a graceful close must not allow.
  bool closed_early = false;
  weft_test_run(
      [&] {
        std::string part = weft_test_drain(peer);
        if (rec.count(WEFT_CONNECTION_CLOSED) && got.size() + part.size() < data.size() && weft_queued(h) > 0)
          closed_early = true;
        got += part;
        return got.size() >= data.size() && weft_test_count_handles() == 0;
      },
      2000, 1000);
  EXPECT_FALSE(closed_early);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 4 MB.
  EXPECT_TRUE(got == data);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  EXPECT_EQ(weft_test_count_handles(), 0);
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0);
}

// QUIT with a long reply: closed inside its own event, the queue still drains.
TEST_F(Core, CloseInsideEventWithQueuedReplyDrainsFirst) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string reply(3 << 20, 'r');
  rec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_INPUT) {
      weft_output(node, reply.data(), static_cast<int>(reply.size()));
      weft_close(node);
    }
  };
  weft_test_write(peer, "QUIT\r\n");
  weft_poll(100000, 0);
  ASSERT_EQ(rec.lines(), std::vector<std::string>{"QUIT"});
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 0);
  EXPECT_GT(weft_queued(h), 0);
  size_t got = 0;
  weft_test_run(
      [&] {
        got += weft_test_drain(peer).size();
        return weft_test_count_handles() == 0;
      },
      2000, 1000);
  // Collects what may still lie in the socket after the last read inside the loop. Bytes already
  // handed to the socket outlive the handle.
  got += weft_test_drain(peer).size();
  EXPECT_EQ(got, reply.size());
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0);
}

// Counterpart of the graceful close: weft_disconnect raises the event at once, although data is
// queued. What the socket had already taken can still be read, so the peer gets some bytes but not
// all.
TEST_F(Core, ImmediateCloseDropsQueue) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string data(4 << 20, 'x');
  weft_output(h, data.data(), static_cast<int>(data.size()));
  ASSERT_GT(weft_queued(h), 0);
  weft_disconnect(h);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 1);
  size_t got = 0;
  for (;;) {
    char buf[65536];
    ssize_t n = read(peer, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_LT(got, data.size());
}

// Descriptors above select()'s 1024 work like any other.
TEST_F(Core, DescriptorAbove1024Works) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Descriptor 3000 needs a limit of at least 3001, because the limit is one more than the highest
  // number allowed.
  if (rl.rlim_cur < 3001) GTEST_SKIP() << "descriptor limit too low";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // dup2 puts the socket on a chosen high number without opening thousands of others. The original
  // is closed next, so 3000 is the sole descriptor for this end and closing it ends the
  // connection.
  ASSERT_EQ(dup2(sv[0], 3000), 3000);
  close(sv[0]);
  keep(sv[1]);
  weft_rec rec;
  weft_t h = connections_adopt(3000, WEFT_TYPE_SOCKET, &rec);
  // The handle is adopted directly here and not made by weft_test_pair, so the recording handler
  // has to be set by hand.
  weft_set_handler(h, weft_rec_handler);
  rec.hook = [](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT) weft_printf(node, "echo %s\n", line);
  };
  weft_test_write(sv[1], "hello\n");
  weft_test_run([&] { return rec.lines().size() == 1; });
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"hello"});
  EXPECT_EQ(weft_test_drain(sv[1]), "echo hello\n");
}

// Two handles readable in every cycle take turns at being served first.
TEST_F(Core, BusyHandlesAreServedAlternatelyFirst) {
  std::vector<int> order;
  weft_rec r1, r2;
  int p1, p2;
  weft_t h1 = weft_test_pair(&r1, &p1);
  weft_t h2 = weft_test_pair(&r2, &p2);
  keep(p1), keep(p2);
  r1.hook = [&](weft_t, int e, int, char *) {
    if (e == WEFT_INPUT) order.push_back(1);
  };
  r2.hook = [&](weft_t, int e, int, char *) {
    if (e == WEFT_INPUT) order.push_back(2);
  };
  // Both peers write before the cycle starts, so both handles are ready in it and one cycle adds
  // two entries to order.
  for (int i = 0; i < 4; i++) {
    weft_test_write(p1, "a\n");
    weft_test_write(p2, "b\n");
    weft_poll(100000, 0);
  }
  ASSERT_EQ(order.size(), 8u);
  // Entries 2i and 2i + 1 belong to cycle i. They must differ, as both handles are served once per
  // cycle.
  for (int i = 0; i < 4; i++) EXPECT_NE(order[2 * i], order[2 * i + 1]);
  // The first entry must change from cycle to cycle, as in 1 2, 2 1, 1 2, 2 1. A fixed order would
  // let one busy handle come first forever.
  for (int i = 1; i < 4; i++) EXPECT_NE(order[2 * i], order[2 * (i - 1)]);
  (void)h1, (void)h2;
}

TEST_F(Core, EnableReadForcesCycleForBufferedLines) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  rec.hook = [&](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && std::string(line) == "1") weft_disable_read(node);
  };
  weft_test_write(peer, "1\n2\n3\n");
  weft_poll(100000, 0);
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"1"});
  weft_poll(1000, 0);
  EXPECT_EQ(rec.lines().size(), 1u);
  weft_enable_read(h);
  auto t0 = std::chrono::steady_clock::now();
  // The socket has nothing new, so waiting on it would last the full 20 seconds. Enabling reading
  // has to force a cycle that looks at the buffered lines; the 10-second bound tells the two
  // apart.
  weft_poll(0, 20);  // forced: no wait
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"1", "2", "3"}));
}

// ---- reports ----

// Calls that make the library say something, each with what it says.
class Reports : public WeftTest {
 protected:
  // One call and the exact reports it must cause, in order. The kind, error number, exit status
  // and text are all compared.
  struct report_case {
    const char *name;
    std::function<void()> call;
    std::vector<weft_log_rec::entry> says;
  };

  // Builds the table and the handle it needs. The calls themselves run later, so a test can choose
  // which hook is in place when they do.
  std::vector<report_case> cases() {
    std::vector<report_case> out;
    out.push_back({"a listener on a busy port",
                   [this] {
                     int port = busy_port();
                     // errno is cleared first, so the value checked afterwards comes from this
                     // call and not from an earlier failure.
                     errno = 0;
                     EXPECT_EQ(weft_listen(&port, INADDR_LOOPBACK, WEFT_FLAG_NONE, nullptr), nullptr);
                     EXPECT_EQ(errno, EADDRINUSE);
                   },
                   {{WEFT_LOG_SYSCALL, EADDRINUSE, 0, "bind: "}}});
    // The list in force is read while the table is built. A refused list must leave it unchanged,
    // and the report quotes it.
    std::string list = tls_cipher_list();
    out.push_back({"a cipher list OpenSSL refuses",
                   [] { weft_ssl_ciphers("NO-SUCH-CIPHER"); },
                   {{WEFT_LOG_LINE, 0, 0,
                     "[tls] cipher list \"NO-SUCH-CIPHER\" refused by OpenSSL, keeping \"" + list + "\"\n"}}});
    int peer;
    weft_t traced = weft_test_pair(&rec, &peer);
    keep(peer);
    // Trace lines start with the address of their handle, so the expected text is put together at
    // run time.
    char head[32];
    snprintf(head, sizeof head, "%p: ", static_cast<void *>(traced));
    // The handle is captured by value because the local variable is gone when the case is called.
    out.push_back({"a trace line without a trace file",
                   [traced] { weft_enable_trace(traced); },
                   {{WEFT_LOG_TRACE, 0, 0, std::string(head) + "trace enabled\n"}}});
    out.push_back({"a failed poll",
                   [this] {
                     // More descriptors to wait on than the process may have open.
                     for (int i = 0; i < 8; i++) {
                       int p;
                       weft_test_pair(&rec, &p);
                       keep(p);
                     }
                     // poll fails with EINVAL when it is given more entries than the soft
                     // descriptor limit. Eight new handles and the traced one are well above 4.
                     struct rlimit rl, low;
                     ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
                     low = rl;
                     // Only the soft limit is lowered; the hard limit stays, so the process may
                     // raise it again afterwards.
                     low.rlim_cur = 4;
                     ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
                     errno = 0;
                     int r = weft_poll(0, 0);
                     // errno is saved at once, since restoring the limit could change it. The
                     // limit is restored before the checks, so a failed check does not run with 4
                     // descriptors.
                     int err = errno;
                     setrlimit(RLIMIT_NOFILE, &rl);
                     EXPECT_EQ(r, -1);
                     EXPECT_EQ(err, EINVAL);
                   },
                   {{WEFT_LOG_LINE, 0, 0, std::string(48, '*') + "\n"}, {WEFT_LOG_SYSCALL, EINVAL, 0, "select: "}}});
    return out;
  }

  // Binding with port 0 lets the system pick a free port, and getsockname tells which one. The
  // socket is left open on return; closing it would free the port and the listener under test
  // would succeed.
  int busy_port() {
    int fd = keep(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 1), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
  }

  // A member and not a local of cases(), because handles made there and in the calls keep
  // referring to it.
  weft_rec rec;
};

TEST_F(Reports, ReachTheHookAsTheyAreMade) {
  for (auto &k : cases()) {
    SCOPED_TRACE(k.name);
    // A new recorder per case, created after the table was built, keeps reports from the set-up
    // and from earlier cases out of the comparison.
    weft_log_rec log;
    k.call();
    // The sizes must match before the loop indexes both lists, hence an assertion that ends the
    // test.
    ASSERT_EQ(log.entries.size(), k.says.size());
    for (size_t i = 0; i < k.says.size(); i++) {
      EXPECT_EQ(log.entries[i].kind, k.says[i].kind);
      EXPECT_EQ(log.entries[i].err, k.says[i].err);
      EXPECT_EQ(log.entries[i].status, k.says[i].status);
      EXPECT_EQ(log.entries[i].text, k.says[i].text);
    }
  }
}

// Without a hook the same calls fail as they do with one, and print nothing.
TEST_F(Reports, NothingIsPrintedWithoutAHook) {
  weft_log_hook_t before = weft_set_log_hook(nullptr);
  // The table is built before capturing starts, so the output checked is that of the calls alone.
  auto all = cases();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (auto &k : all) k.call();
  // Text still held in the C library's buffers would escape the capture, so both streams are
  // flushed before it is read.
  fflush(stdout);
  fflush(stderr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  weft_set_log_hook(before);
}

// No memory for a handle: the library reports it with the exit status of
// its kind, the call fails and the process goes on.
TEST_F(Reports, NoMemoryIsReportedAndTheCallFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator does not return null";
#else
  // The memory limit is set in a child process, so it cannot starve the test runner. The child
  // passes its verdict back as an exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    weft_log_rec log;
    // Room for 16 MB more than the child uses now: a handle's 64 MB buffers do not fit.
    long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%ld", &pages) != 1) pages = 0;
      fclose(f);
    }
    // The first number in statm is the size of the address space in pages. With 5000 pages of 4096
    // bytes the limit becomes 20480000 + 16777216 = 37257216 bytes.
    struct rlimit as = {static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16ul << 20),
                        RLIM_INFINITY};
    // Status 2 marks a failed set-up and 1 a failed check. _exit leaves without running the exit
    // handlers and buffer flushes inherited from the test runner.
    if (pages <= 0 || setrlimit(RLIMIT_AS, &as) < 0) _exit(2);
    weft_buffersize(64u << 20);
    // Port 0 asks for any free port, so a port in use cannot be what makes the call fail.
    int port = 0;
    bool failed = weft_listen(&port, INADDR_LOOPBACK, WEFT_FLAG_NONE, nullptr) == nullptr;
    // The report carries status 1, but the library must not exit by itself: the child has to get
    // here and find that single entry.
    bool said = log.entries.size() == 1 && log.entries[0].kind == WEFT_LOG_FATAL && log.entries[0].err == ENOMEM &&
                log.entries[0].status == 1 && log.entries[0].text == "connections_new: buffer area malloc:";
    _exit(failed && said ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal, for instance after using a null buffer, fails here and is not
  // mistaken for an exit status.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
