// Line framing, binary mode, the output queue and flow control.
#include "weft_fixture.h"

#include <cstring>

namespace {

using Io = WeftTest;

struct framing_case {
  const char *name;
  std::vector<std::string> chunks;  // each arrives in a read of its own
  std::vector<std::string> lines;
};

// Each case ends with the peer closing; an unterminated tail comes last.
TEST_F(Io, LineFramingTable) {
  const std::vector<framing_case> cases = {
      {"mixed terminators", {std::string("A\r\nB\nC\rD")}, {"A", "B", "C", "D"}},
      {"crlf split across reads", {"A\r", "\nB\n"}, {"A", "B"}},
      {"lone cr then text", {"A\r", "B\n"}, {"A", "B"}},
      {"empty lines", {"\r\n\r\n\n"}, {"", "", ""}},
      {"lf cr is two ends", {"A\n\rB\n"}, {"A", "", "B"}},
      {"line across reads", {"HEL", "LO W", "ORLD\r\n"}, {"HELLO WORLD"}},
      {"crlf split twice", {"X\r", "\n", "Y\r", "\nZ"}, {"X", "Y", "Z"}},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    weft_rec rec;
    int peer;
    weft_test_pair(&rec, &peer);
    for (const auto &chunk : tc.chunks) {
      weft_test_write(peer, chunk);
      weft_poll(50000, 0);
    }
    close(peer);
    weft_test_run([&] { return rec.count(WEFT_CONNECTION_CLOSED) > 0; });
    EXPECT_EQ(rec.lines(), tc.lines);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back().event, WEFT_CONNECTION_CLOSED);
    weft_poll(0, 0);
  }
}

TEST_F(Io, LineSizeStopsAtNulByte) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  weft_test_write(peer, std::string("A\0B\nC\n", 6));
  weft_poll(50000, 0);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].size, 1);
  EXPECT_EQ(rec.events[0].text, "A");
  EXPECT_EQ(rec.events[1].text, "C");
}

// An over-long line is refused with its own event, never handed on as a
// line, and the handle goes on with the next line.
TEST_F(Io, OverLongLineIsRefusedAndSkipped) {
  weft_buffersize(16);
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  ASSERT_EQ(h->inbuffer_size, 16);
  std::string fits(15, 'f');
  weft_test_write(peer, fits + "\n");
  weft_poll(50000, 0);
  weft_test_write(peer, std::string(40, 'x'));
  weft_poll(50000, 0);
  weft_test_write(peer, "yyyy\r");
  weft_poll(50000, 0);
  weft_test_write(peer, "\nOK\n");
  weft_poll(50000, 0);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{fits, "OK"}));
  ASSERT_EQ(rec.count(WEFT_LINE_TOO_LONG), 1);
  for (const auto &e : rec.events)
    if (e.event == WEFT_LINE_TOO_LONG) {
      EXPECT_EQ(e.size, 16);
      EXPECT_EQ(e.text, std::string(16, 'x'));
    }
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 0);
  EXPECT_EQ(weft_test_count_handles(), 1);
}

TEST_F(Io, OverLongLineAtEndOfFileIsNotDelivered) {
  weft_buffersize(16);
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  weft_test_write(peer, std::string(20, 'z'));
  weft_poll(50000, 0);
  close(peer);
  weft_test_run([&] { return rec.count(WEFT_CONNECTION_CLOSED) > 0; });
  EXPECT_EQ(rec.count(WEFT_LINE_TOO_LONG), 1);
  EXPECT_TRUE(rec.lines().empty());
}

// A tail that fills the buffer to its last byte is still delivered at the
// end of file, NUL-terminated inside the buffer's allocation.
TEST_F(Io, FullTailAtEndOfFile) {
  weft_buffersize(16);
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  weft_test_write(peer, std::string(15, 't'));
  weft_poll(50000, 0);
  close(peer);
  weft_test_run([&] { return rec.count(WEFT_CONNECTION_CLOSED) > 0; });
  EXPECT_EQ(rec.lines(), std::vector<std::string>{std::string(15, 't')});
}

TEST_F(Io, SwitchToBinaryInsideLineEvent) {
  weft_rec rec;
  int peer;
  weft_test_pair(&rec, &peer);
  keep(peer);
  rec.hook = [](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && std::string(line) == "DATA") weft_setbinary(node);
  };
  weft_test_write(peer, std::string("DATA\r\n\r\nbin\0ary\n", 16));
  weft_poll(50000, 0);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].event, WEFT_INPUT);
  EXPECT_EQ(rec.events[1].event, WEFT_BINARY);
  EXPECT_EQ(rec.events[1].text, std::string("\r\nbin\0ary\n", 10));
  weft_test_write(peer, "more\r\n");
  weft_poll(50000, 0);
  EXPECT_EQ(rec.binary(), std::string("\r\nbin\0ary\nmore\r\n", 16));
}

TEST_F(Io, BinaryModeDeliversEachReadWhole) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_setbinary(h);
  std::string data;
  for (int i = 0; i < 5000; i++) data.push_back(static_cast<char>(i % 253));
  weft_test_write(peer, data);
  weft_test_run([&] { return rec.binary().size() >= data.size(); });
  EXPECT_EQ(rec.binary(), data);
  for (const auto &e : rec.events) EXPECT_LE(e.size, 1400);
  EXPECT_EQ(rec.count(WEFT_INPUT), 0);
}

TEST_F(Io, DisabledReadKeepsLinesUntilEnabledEvenWithQueuedOutput) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string big(2 << 20, 'q');
  rec.hook = [&](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && std::string(line) == "1") {
      weft_disable_read(node);
      weft_output(node, big.data(), static_cast<int>(big.size()));  // output waits in the queue
    }
  };
  weft_test_write(peer, "1\n2\n3\n");
  weft_poll(50000, 0);
  EXPECT_EQ(rec.lines(), std::vector<std::string>{"1"});
  ASSERT_GT(weft_queued(h), 0);
  weft_enable_read(h);
  weft_poll(0, 0);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"1", "2", "3"}));
}

// A slow reader: output is queued with one WEFT_BUFFER_USED, and once the
// peer has read everything one WEFT_BUFFER_EMPTY follows; no byte is lost.
TEST_F(Io, SlowReaderGetsBufferUsedThenEmpty) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131) >> 3);
  std::string copy = data;
  int n = weft_output(h, copy.data(), static_cast<int>(copy.size()));
  EXPECT_GT(n, 0);
  EXPECT_LT(n, static_cast<int>(data.size()));
  EXPECT_EQ(weft_queued(h), static_cast<int>(data.size()) - n);
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 1);
  EXPECT_EQ(h->status, ST_BUFFERFULL);
  weft_poll(1000, 0);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 0);

  std::string got;
  weft_test_run(
      [&] {
        got += weft_test_drain(peer);
        return rec.count(WEFT_BUFFER_EMPTY) > 0;
      },
      2000, 1000);
  got += weft_test_drain(peer);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 1);
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 1);
  EXPECT_EQ(h->status, ST_CONNECTED);
  EXPECT_EQ(weft_queued(h), 0);
  EXPECT_TRUE(got == data);
}

TEST_F(Io, WritesWhileQueuedAreAppendedInOrder) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string expect;
  for (int i = 0; i < 300; i++) {
    std::string part(7000 + i, static_cast<char>('a' + i % 26));
    expect += part;
    weft_output(h, part.data(), static_cast<int>(part.size()));
    if (i % 50 == 0) weft_poll(0, 0);
  }
  EXPECT_GE(rec.count(WEFT_BUFFER_USED), 2);
  std::string got;
  weft_test_run(
      [&] {
        got += weft_test_drain(peer);
        return weft_queued(h) == 0 && rec.count(WEFT_BUFFER_EMPTY) > 0;
      },
      5000, 1000);
  got += weft_test_drain(peer);
  EXPECT_TRUE(got == expect);
}

// A peer that sends commands without reading replies: once the queue is
// above the handle's bound the library stops reading it, and resumes when
// the queue drains.
TEST_F(Io, ReadingPausesWhileQueueAboveBound) {
  weft_outlimit(128 * 1024);
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string reply(64 * 1024, 'r');
  rec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_INPUT) weft_output(node, reply.data(), static_cast<int>(reply.size()));
  };
  const int total = 60;
  for (int i = 0; i < total; i++) {
    weft_test_write(peer, "CMD\n");
    weft_poll(1000, 0);
  }
  int delivered = static_cast<int>(rec.lines().size());
  EXPECT_LT(delivered, total);
  EXPECT_LE(weft_queued(h), 128 * 1024 + static_cast<int>(reply.size()));
  for (int i = 0; i < 20; i++) weft_poll(1000, 0);
  EXPECT_EQ(static_cast<int>(rec.lines().size()), delivered);  // still paused

  size_t got = 0;
  weft_test_run(
      [&] {
        got += weft_test_drain(peer).size();
        return static_cast<int>(rec.lines().size()) == total && weft_queued(h) == 0;
      },
      5000, 1000);
  got += weft_test_drain(peer).size();
  EXPECT_EQ(static_cast<int>(rec.lines().size()), total);
  EXPECT_EQ(got, total * reply.size());
}

// A queue that cannot be written out is a failure, not a normal close.
TEST_F(Io, FailedFlushIsReportedAsFailure) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  weft_disable_read(h);
  std::string data(1 << 20, 'f');
  weft_output(h, data.data(), static_cast<int>(data.size()));
  ASSERT_GT(weft_queued(h), 0);
  close(peer);
  weft_test_run([&] { return weft_test_count_handles() == 0; });
  EXPECT_EQ(rec.count(WEFT_CONNECTION_CLOSED), 0);
  ASSERT_EQ(rec.count(WEFT_CONNECTION_LOST), 1);
  EXPECT_EQ(rec.events.back().event, WEFT_CONNECTION_LOST);
  EXPECT_EQ(rec.events.back().size, EPIPE);
  EXPECT_EQ(rec.events.back().text, strerror(EPIPE));
}

TEST_F(Io, FailedFlushOfPipeHandleIsPipeFailed) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer, WEFT_TYPE_PIPE);
  weft_disable_read(h);
  std::string data(1 << 20, 'p');
  weft_output(h, data.data(), static_cast<int>(data.size()));
  close(peer);
  weft_test_run([&] { return weft_test_count_handles() == 0; });
  EXPECT_EQ(rec.count(WEFT_PIPE_EXIT), 0);
  EXPECT_EQ(rec.count(WEFT_PIPE_FAILED), 1);
}

TEST_F(Io, DirectWriteFailureIsConnectionLost) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  weft_disable_read(h);
  close(peer);
  EXPECT_EQ(weft_printf(h, "hello\r\n"), -1);
  EXPECT_EQ(rec.count(WEFT_CONNECTION_LOST), 1);
  EXPECT_EQ(weft_printf(h, "again\r\n"), -1);  // ended: nothing more
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST_F(Io, PrintfCutsAt8191Bytes) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  std::string big(10000, 'p');
  EXPECT_EQ(weft_printf(h, "%s", big.c_str()), 8191);
  EXPECT_EQ(weft_test_drain(peer).size(), 8191u);
  EXPECT_EQ(weft_printf(nullptr, "x"), -1);
  EXPECT_EQ(weft_send(nullptr, big.data(), 1), -1);
  EXPECT_EQ(weft_output(nullptr, big.data(), 1), -1);
}

TEST_F(Io, EmptyOutputOnEmptyQueueDoesNothing) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  EXPECT_EQ(weft_output(h, nullptr, 0), 0);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(Io, BinaryReadSize) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_set_buffersize(h, 100);
  EXPECT_EQ(weft_get_buffersize(h), 100);
  weft_set_buffersize(h, 5000);  // above the buffer: back to the default
  EXPECT_EQ(weft_get_buffersize(h), 1400);
  weft_set_buffersize(h, 100);
  weft_setbinary(h);
  weft_test_write(peer, std::string(1000, 'b'));
  weft_test_run([&] { return rec.binary().size() == 1000; });
  for (const auto &e : rec.events) EXPECT_LE(e.size, 100);
}

// ---- gathered writes ----

// A handle on one end of a packet socket pair: each write the library makes
// arrives at the raw end as one packet.
weft_t gather_pair(weft_rec *rec, int *peer, bool gather) {
  int sv[2];
  *peer = -1;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) < 0) return nullptr;
  *peer = sv[1];
  weft_t h = connections_adopt(sv[0], WEFT_TYPE_SOCKET, rec);
  if (!h) return nullptr;
  weft_set_handler(h, weft_rec_handler);
  if (gather) weft_set_gather(h);
  return h;
}

std::vector<std::string> packets(int fd) {
  std::vector<std::string> out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// The lines a handler writes go out in one write on a gathering handle, in
// one write each on another; a close or an end of input in the same
// handler loses none of them.
TEST_F(Io, GatheredRepliesGoOutInOneWrite) {
  struct gather_case {
    const char *name;
    bool gather;
    int ending;  // 0 none, 1 weft_close, 2 weft_disconnect, 3 the peer's end of input
    size_t packets;
  };
  const gather_case cases[] = {
      {"gathering", true, 0, 1},
      {"not gathering", false, 0, 3},
      {"gathering, close", true, 1, 1},
      {"gathering, disconnect", true, 2, 1},
      {"gathering, peer ends", true, 3, 1},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    weft_rec rec;
    int peer;
    weft_t h = gather_pair(&rec, &peer, tc.gather);
    ASSERT_NE(h, nullptr);
    keep(peer);
    rec.hook = [&](weft_t node, int event, int, char *line) {
      if (event != WEFT_INPUT) return;
      weft_printf(node, "211-%s\r\n", line);
      weft_printf(node, " middle\r\n");
      weft_printf(node, "211 End\r\n");
      if (tc.ending == 1) weft_close(node);
      if (tc.ending == 2) weft_disconnect(node);
    };
    weft_test_write(peer, "STAT\n");
    if (tc.ending == 3) shutdown(peer, SHUT_WR);
    weft_test_run([&] { return rec.lines().size() == 1 && (tc.ending == 0 || rec.count(WEFT_CONNECTION_CLOSED) > 0); },
                  50);
    weft_poll(0, 0);
    std::vector<std::string> got = packets(peer);
    std::string all;
    for (const auto &p : got) all += p;
    EXPECT_EQ(got.size(), tc.packets);
    EXPECT_EQ(all, "211-STAT\r\n middle\r\n211 End\r\n");
    if (tc.ending == 0) weft_disconnect(h);
    weft_poll(0, 0);
  }
}

// Outside events, what lies between weft_gather_begin and weft_gather_end
// waits and goes out at the end; a gathering may nest.
TEST_F(Io, GatheringOutsideEventsEndsWithTheOutermost) {
  weft_rec rec;
  int peer;
  weft_t h = gather_pair(&rec, &peer, true);
  ASSERT_NE(h, nullptr);
  keep(peer);
  weft_gather_begin();
  weft_printf(h, "one\r\n");
  weft_gather_begin();
  weft_printf(h, "two\r\n");
  weft_gather_end();
  EXPECT_TRUE(packets(peer).empty());
  EXPECT_EQ(weft_queued(h), 10);
  weft_gather_end();
  EXPECT_EQ(packets(peer), (std::vector<std::string>{"one\r\ntwo\r\n"}));
  EXPECT_EQ(weft_queued(h), 0);
  EXPECT_EQ(h->status, ST_CONNECTED);
  weft_printf(h, "three\r\n");  // no gathering running: written at once
  EXPECT_EQ(packets(peer), (std::vector<std::string>{"three\r\n"}));
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 0);
}

// A long answer leaves in writes of a TLS record's size while it is being
// made: the queue shows only what the peer has not taken, as an owner that
// sends while the queue has room expects.
TEST_F(Io, GatheringWritesOutEachRecordsWorth) {
  weft_rec rec;
  int peer;
  weft_t h = gather_pair(&rec, &peer, true);
  ASSERT_NE(h, nullptr);
  keep(peer);
  std::string expect;
  weft_gather_begin();
  for (int i = 0; i < 40; i++) {
    std::string line = " " + std::string(998, static_cast<char>('a' + i % 26)) + "\r\n";
    expect += line;
    weft_output(h, line.data(), static_cast<int>(line.size()));
    EXPECT_LT(weft_queued(h), 16384);
  }
  std::vector<std::string> before = packets(peer);
  weft_gather_end();
  std::vector<std::string> after = packets(peer);
  EXPECT_EQ(before.size(), 2u);  // two records' worth went while the answer was made
  EXPECT_EQ(after.size(), 1u);
  std::string all;
  for (const auto &p : before) all += p;
  for (const auto &p : after) all += p;
  EXPECT_TRUE(all == expect);
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 0);
}

// A gathered reply that the socket takes only in part waits in the queue as
// a direct write's rest would: BUFFER_USED, then the rest, then BUFFER_EMPTY.
TEST_F(Io, GatheredReplyLargerThanTheSocketTakes) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  ASSERT_NE(h, nullptr);
  keep(peer);
  weft_set_gather(h);
  std::string expect;
  weft_gather_begin();
  for (int i = 0; i < 400; i++) {
    std::string line = "200-" + std::string(5000, static_cast<char>('a' + i % 26)) + "\r\n";
    expect += line;
    weft_output(h, line.data(), static_cast<int>(line.size()));
  }
  weft_gather_end();
  EXPECT_GE(rec.count(WEFT_BUFFER_USED), 1);
  EXPECT_EQ(h->status, ST_BUFFERFULL);
  std::string got;
  weft_test_run(
      [&] {
        got += weft_test_drain(peer);
        return weft_queued(h) == 0 && rec.count(WEFT_BUFFER_EMPTY) > 0;
      },
      5000, 1000);
  got += weft_test_drain(peer);
  EXPECT_TRUE(got == expect);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 1);
}

}  // namespace
