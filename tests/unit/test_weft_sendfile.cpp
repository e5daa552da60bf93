// A file sent to a socket with sendfile(), its flow control, and large read buffers.
#include "weft_fixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <cstdlib>
#include <fstream>

namespace {

class Sendfile : public WeftTest {
 protected:
  void SetUp() override {
    WeftTest::SetUp();
    dir = tmp.path;
    ASSERT_FALSE(dir.empty());
  }
  std::string make_file(size_t n) {
    data.resize(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
    std::string p = dir + "/f";
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // A file of n bytes opened for reading, its events recorded in rec.
  weft_t open_file(size_t n, weft_rec &rec) {
    weft_t file = weft_open(make_file(n).c_str(), O_RDONLY, 0, 0, &rec);
    EXPECT_NE(file, nullptr);
    weft_set_handler(file, weft_rec_handler);
    return file;
  }
  // Sends the file to the socket the way a download does: the socket's
  // flow-control events pause and resume reading of the file.
  std::string send(weft_t sock, int peer, weft_rec &file_rec, weft_rec &sock_rec, bool use_sendfile) {
    weft_t file = open_file(3 << 20, file_rec);
    file_rec.hook = [&, sock, use_sendfile](weft_t h, int event, int size, char *line) {
      if (event == WEFT_FILE_OPEN) {
        weft_enable_binary(h);
        if (use_sendfile) weft_set_sendfile(h, sock);
      } else if (event == WEFT_BINARY) {
        weft_output(sock, line, size);
      }
    };
    sock_rec.hook = [file](weft_t, int event, int, char *) {
      if (event == WEFT_BUFFER_USED)
        weft_disable_read(file);
      else if (event == WEFT_BUFFER_EMPTY)
        weft_enable_read(file);
    };
    std::string got;
    weft_test_run(
        [&] {
          got += weft_test_drain(peer);
          return file_rec.count(WEFT_FILE_CLOSED) > 0 && got.size() >= data.size();
        },
        20000, 1000);
    got += weft_test_drain(peer);
    return got;
  }
  weft_test_dir tmp{"weft-sendfile"};
  std::string dir, data;
};

TEST_F(Sendfile, FileGoesToTheSocketWithFlowControl) {
  weft_rec file_rec, sock_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  keep(peer);
  std::string got = send(sock, peer, file_rec, sock_rec, true);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(file_rec.count(WEFT_BINARY), 0);  // nothing passed through the buffers
  EXPECT_EQ(file_rec.count(WEFT_FILE_CLOSED), 1);
  EXPECT_EQ(sock->bytes_out, data.size());
  EXPECT_GE(sock_rec.count(WEFT_BUFFER_USED), 1);  // a socket pair holds less than 3 MB
  EXPECT_EQ(sock_rec.count(WEFT_BUFFER_USED), sock_rec.count(WEFT_BUFFER_EMPTY));
}

// A small download is sent in the cycle that opens its file: no cycle is spent waiting.
TEST_F(Sendfile, SmallFileGoesOutInTheCycleThatOpensIt) {
  weft_rec file_rec, sock_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  keep(peer);
  open_file(4096, file_rec);
  file_rec.hook = [sock](weft_t h, int event, int, char *) {
    if (event == WEFT_FILE_OPEN) {
      weft_enable_binary(h);
      weft_set_sendfile(h, sock);
    }
  };
  weft_poll(0, 0);
  EXPECT_EQ(file_rec.count(WEFT_FILE_OPEN), 1);
  EXPECT_EQ(file_rec.count(WEFT_FILE_CLOSED), 1);
  EXPECT_TRUE(weft_test_drain(peer) == data);
}

// Over TCP the socket holds a part segment back while sendfile() feeds it: the
// file's tail leaves with the FIN when the owner closes at the end, and at
// once when the owner keeps the socket open.
TEST_F(Sendfile, TailOfAFileLeavesAtItsEndOverTcp) {
  for (bool close_at_end : {true, false}) {
    SCOPED_TRACE(close_at_end ? "owner closes" : "owner keeps the socket");
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    keep(lfd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    int peer = keep(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    weft_rec file_rec, sock_rec;
    weft_t sock = connections_adopt(accept(lfd, nullptr, nullptr), WEFT_TYPE_SOCKET, &sock_rec);
    ASSERT_NE(sock, nullptr);
    weft_set_handler(sock, weft_rec_handler);
    open_file(100000, file_rec);
    file_rec.hook = [sock, close_at_end](weft_t h, int event, int, char *) {
      if (event == WEFT_FILE_OPEN) {
        weft_enable_binary(h);
        weft_set_sendfile(h, sock);
      } else if (event == WEFT_FILE_CLOSED && close_at_end) {
        weft_close(sock);
      }
    };
    ASSERT_TRUE(weft_test_run([&] { return file_rec.count(WEFT_FILE_CLOSED) > 0; }));
    if (!close_at_end) {
      int cork = -1;
      socklen_t n = sizeof cork;
      ASSERT_EQ(getsockopt(weft_fileno(sock), IPPROTO_TCP, TCP_CORK, &cork, &n), 0);
      EXPECT_EQ(cork, 0);
    }
    // Well before the kernel's own cork timeout (200 ms) every byte is there.
    std::string got;
    for (int i = 0; i < 20 && got.size() < data.size(); i++) {
      pollfd p{peer, POLLIN, 0};
      poll(&p, 1, 5);
      got += weft_test_drain(peer);
    }
    EXPECT_TRUE(got == data) << got.size();
    if (close_at_end) {
      char byte;
      EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), 0);  // the FIN came too
    } else {
      weft_disconnect(sock);
    }
    weft_poll(0, 0);
  }
}

TEST_F(Sendfile, CappedSocketFallsBackToReads) {
  weft_rec file_rec, sock_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  keep(peer);
  weft_rate_out(sock, 1 << 30);  // a cap that never holds, but a cap
  std::string got = send(sock, peer, file_rec, sock_rec, true);
  EXPECT_TRUE(got == data);
  EXPECT_GT(file_rec.count(WEFT_BINARY), 0);
}

TEST_F(Sendfile, ReleasedSocketLeavesTheFileReadingAsUsual) {
  weft_rec file_rec, sock_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  close(peer);
  weft_t file = open_file(1000, file_rec);
  weft_set_sendfile(file, sock);
  weft_disconnect(sock);
  weft_poll(1000, 0);  // the socket is released at the end of the cycle
  EXPECT_EQ(file->splice, nullptr);
  weft_enable_binary(file);
  weft_test_run([&] { return file_rec.count(WEFT_FILE_CLOSED) > 0; });
  EXPECT_EQ(file_rec.binary(), data);
}

TEST_F(Sendfile, GrownBufferReadsLargePieces) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_enable_binary(h);
  EXPECT_EQ(weft_grow_buffer(h, 0), -1);
  ASSERT_EQ(weft_grow_buffer(h, 65536), 0);
  EXPECT_EQ(weft_get_buffersize(h), 65536);
  weft_test_write(peer, std::string(65536 * 2, 'g'));
  weft_io_read(h);
  ASSERT_EQ(rec.count(WEFT_BINARY), 2);
  EXPECT_EQ(rec.events[0].size, 65536);
}

}  // namespace
