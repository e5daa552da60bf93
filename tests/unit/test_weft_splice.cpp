// A socket's bytes spliced into a file, and the cases that read as usual.
#include "weft_fixture.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace {

class Splice : public WeftTest {
 protected:
  void SetUp() override {
    WeftTest::SetUp();
    dir = tmp.path;
    ASSERT_FALSE(dir.empty());
    data.resize(3 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  }
  std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  struct upload {
    weft_rec sock_rec, file_rec;
    weft_t sock = nullptr, file = nullptr;
    bool linked = false;  // the file took the splice link when it opened
    bytes_t moved = 0;    // bytes read from the socket, at its close
  };
  // Sends data into the socket from a thread and lets the library move it
  // into the file the way an upload does; tune runs on the socket first.
  void run(upload &u, const std::string &path, int flags, const std::function<void(weft_t)> &tune = nullptr) {
    int peer;
    u.sock = weft_test_pair(&u.sock_rec, &peer);
    ASSERT_NE(u.sock, nullptr);
    weft_enable_binary(u.sock);
    weft_disable_read(u.sock);  // until the file is open
    if (tune) tune(u.sock);
    u.file = weft_open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600, 0, &u.file_rec);
    ASSERT_NE(u.file, nullptr);
    weft_set_handler(u.file, weft_rec_handler);
    weft_t sock = u.sock;
    u.file_rec.hook = [&u, sock](weft_t h, int event, int, char *) {
      if (event == WEFT_FILE_OPEN) {
        weft_enable_binary(h);
        weft_disable_read(h);  // written only
        weft_set_splice(sock, h);
        u.linked = sock->splice_in == h;
        weft_enable_read(sock);
      } else if (event == WEFT_FILE_FAILED) {
        weft_close(sock);
      }
    };
    u.sock_rec.hook = [&u](weft_t, int event, int size, char *line) {
      if (event == WEFT_BINARY)
        weft_output(u.file, line, size);
      else if (event == WEFT_CONNECTION_CLOSED) {
        weft_get_bytes(u.sock, &u.moved, nullptr);
        weft_close(u.file);
      }
    };
    std::thread writer([this, peer] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = send(peer, data.data() + off, std::min<size_t>(100000, data.size() - off), MSG_NOSIGNAL);
        if (n <= 0) break;  // the library closed its end
        off += static_cast<size_t>(n);
      }
      close(peer);
    });
    weft_test_run([&] { return u.file_rec.count(WEFT_FILE_CLOSED) + u.file_rec.count(WEFT_FILE_FAILED) > 0; }, 20000,
                  1000);
    writer.join();
  }
  weft_test_dir tmp{"weft-splice"};
  std::string dir, data;
};

// Which uploads are spliced: plain ones. A file in append mode takes no
// link; a capped socket keeps it but reads as usual. The bytes are the same
// either way.
TEST_F(Splice, BytesReachTheFileWhicheverWayTheyGo) {
  struct row {
    const char *name;
    int flags;
    std::function<void(weft_t)> tune;
    bool linked, spliced;
  };
  const row rows[] = {
      {"plain", O_TRUNC, nullptr, true, true},
      {"append", O_APPEND, nullptr, false, false},
      {"capped", O_TRUNC, [](weft_t s) { weft_rate_in(s, 1 << 30); }, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = dir + "/" + r.name;
    std::ofstream(path, std::ios::binary) << "old";
    upload u;
    run(u, path, r.flags, r.tune);
    std::string want = (r.flags & O_APPEND) ? "old" + data : data;
    EXPECT_TRUE(contents(path) == want);
    EXPECT_EQ(u.linked, r.linked);
    EXPECT_EQ(u.sock_rec.count(WEFT_BINARY) == 0, r.spliced);
    EXPECT_EQ(u.file_rec.count(WEFT_BUFFER_EMPTY) > 0, r.spliced);  // the owner hears of each turn
    EXPECT_EQ(u.moved, data.size());
    EXPECT_EQ(u.file_rec.count(WEFT_FILE_CLOSED), 1);
    weft_poll(0, 0);  // both released
  }
}

// A file that refuses more bytes fails once; what the pipe still held is
// gone, and the next upload gets only its own bytes.
TEST_F(Splice, FileThatTakesNoMoreFailsAndLeavesNothingBehind) {
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 1 << 20;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  upload failed;
  run(failed, dir + "/big", O_TRUNC);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(failed.linked);
  EXPECT_EQ(failed.file_rec.count(WEFT_FILE_FAILED), 1);
  EXPECT_EQ(failed.file_rec.count(WEFT_FILE_CLOSED), 0);
  EXPECT_EQ(contents(dir + "/big").size(), size_t{1} << 20);
  weft_poll(0, 0);

  upload next;
  run(next, dir + "/next", O_TRUNC);
  EXPECT_TRUE(contents(dir + "/next") == data);
}

TEST_F(Splice, ReleasedFileEndsTheLink) {
  weft_rec sock_rec, file_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  keep(peer);
  weft_t file = weft_open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0600, 0, &file_rec);
  ASSERT_NE(file, nullptr);
  weft_test_run([&] { return file->status == ST_CONNECTED; });
  weft_set_splice(sock, file);
  ASSERT_EQ(sock->splice_in, file);
  weft_close(file);
  weft_poll(1000, 0);  // released at the end of the cycle
  EXPECT_EQ(sock->splice_in, nullptr);
}

// A file that its owner closes in its own event takes nothing more: later
// bytes reach the socket's owner as usual.
TEST_F(Splice, ClosedFileTakesNoMore) {
  weft_rec sock_rec, file_rec;
  int peer;
  weft_t sock = weft_test_pair(&sock_rec, &peer);
  keep(peer);
  weft_enable_binary(sock);
  std::string path = dir + "/f";
  weft_t file = weft_open(path.c_str(), O_WRONLY | O_CREAT, 0600, 0, &file_rec);
  ASSERT_NE(file, nullptr);
  weft_set_handler(file, weft_rec_handler);
  weft_disable_read(file);
  weft_test_run([&] { return file->status == ST_CONNECTED; });
  weft_set_splice(sock, file);
  file_rec.hook = [](weft_t h, int event, int, char *) {
    if (event == WEFT_BUFFER_EMPTY) weft_close(h);  // inside its own event: closed at the end of the cycle
  };
  weft_test_write(peer, data.substr(0, 100000));
  weft_io_read(sock);
  ASSERT_EQ(file_rec.count(WEFT_BUFFER_EMPTY), 1);
  weft_test_write(peer, data.substr(100000, 50000));
  weft_io_read(sock);
  EXPECT_EQ(file_rec.count(WEFT_BUFFER_EMPTY), 1);
  EXPECT_TRUE(sock_rec.binary() == data.substr(100000, 50000));
  weft_poll(1000, 0);
  EXPECT_TRUE(contents(path) == data.substr(0, 100000));
}

}  // namespace
