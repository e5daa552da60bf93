// File handles: reading, writing, append, the whole-file lock and the file cipher.
#include "weft_file.h"
#include "weft_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

// Drives file handles through the real event loop and compares the recorded events and the bytes
// on disk with what is expected. put() and get() reach the disk with plain streams, so one side of
// a transfer is always independent of the library. read_all() and write_all() share one order:
// open, set the handler, set key and cipher, and only then poll, so that the first event and the
// first byte already meet the full setup. The lock test adds a child process as a rival owner of
// the file.
class File : public WeftTest {
 protected:
  void SetUp() override {
    WeftTest::SetUp();
    dir = tmp.path;
    // With an empty dir, path("a") would give "/a" and the tests would write to the root
    // directory. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(dir.empty());
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  // The stream is a temporary that dies at the end of the statement, so the data is flushed and
  // the file closed before a test opens it.
  static void put(const std::string &p, const std::string &data) { std::ofstream(p, std::ios::binary) << data; }
  static std::string get(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    // For an empty file this sets the fail bit on ss, but str() still returns "". A missing file
    // gives "" as well.
    ss << f.rdbuf();
    return ss.str();
  }
  // Opens for reading in binary mode and runs until the end; the events land in rec.
  void read_all(const std::string &p, weft_rec &rec, const unsigned char *key = nullptr, int keylen = 0) {
    // Binary mode is chosen at the open event, before any data arrives; otherwise the contents
    // would be split into lines. This replaces a hook the caller has set in rec.
    rec.hook = [](weft_t h, int event, int, char *) {
      if (event == WEFT_FILE_OPEN) weft_setbinary(h);
    };
    weft_t h = weft_open(p.c_str(), O_RDONLY, 0, 0, &rec);
    ASSERT_NE(h, nullptr);
    weft_set_handler(h, weft_rec_handler);
    if (key) {
      weft_ssl_setkey(h, key, keylen);
      file_ssl_set(h);
    }
    // A failure ends the wait too, so the caller sees the wrong event instead of a timeout. A
    // failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(weft_test_run([&] { return rec.count(WEFT_FILE_CLOSED) + rec.count(WEFT_FILE_FAILED) > 0; }));
  }
  // Writes the pieces through one handle and closes it.
  void write_all(const std::string &p, int flags, const std::vector<std::string> &pieces,
                 const unsigned char *key = nullptr, int keylen = 0) {
    weft_rec rec;
    weft_t h = weft_open(p.c_str(), flags, 0644, 0, &rec);
    ASSERT_NE(h, nullptr);
    weft_set_handler(h, weft_rec_handler);
    // With O_WRONLY the descriptor cannot be read; a read would fail with EBADF.
    weft_disable_read(h);
    if (key) {
      weft_ssl_setkey(h, key, keylen);
      file_ssl_set(h);
    }
    ASSERT_TRUE(weft_test_run([&] { return rec.count(WEFT_FILE_OPEN) > 0; }));
    // Each piece is a copy, so data() points to writable bytes and the caller's strings stay as
    // they are.
    for (std::string piece : pieces) ASSERT_GE(weft_output(h, piece.data(), static_cast<int>(piece.size())), 0);
    weft_close(h);
    // The handle was given the address of the local rec, so its last event has to arrive before
    // this function returns.
    weft_test_run([&] { return rec.count(WEFT_FILE_CLOSED) > 0; });
    EXPECT_EQ(rec.count(WEFT_FILE_FAILED), 0);
  }
  weft_test_dir tmp{"weft-file"};
  std::string dir;
};

TEST_F(File, ReadDeliversOpenThenDataThenClosed) {
  std::string data;
  // Since 7 is odd, i * 7 runs through all 256 byte values, so NUL, CR and LF must pass unchanged.
  for (int i = 0; i < 5000; i++) data += static_cast<char>(i * 7);
  put(path("a"), data);
  weft_rec rec;
  read_all(path("a"), rec);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.front().event, WEFT_FILE_OPEN);
  EXPECT_EQ(rec.events.back().event, WEFT_FILE_CLOSED);
  // A normal end carries size 0, while a failed open carries the errno there.
  EXPECT_EQ(rec.events.back().size, 0);
  EXPECT_EQ(rec.binary(), data);
  // 5000 bytes are three reads of 1400 and one of 800.
  EXPECT_GE(rec.count(WEFT_BINARY), 4);  // 1400-byte reads
}

TEST_F(File, EmptyFileHasNoDataEvent) {
  put(path("empty"), "");
  weft_rec rec;
  read_all(path("empty"), rec);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].event, WEFT_FILE_OPEN);
  EXPECT_EQ(rec.events[1].event, WEFT_FILE_CLOSED);
}

TEST_F(File, MissingFileWithoutAndWithFulfill) {
  weft_rec rec;
  // Cleared first, so that the ENOENT seen below comes from this call.
  errno = 0;
  EXPECT_EQ(weft_open(path("none").c_str(), O_RDONLY, 0, 0, &rec), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (int i = 0; i < 3; i++) weft_poll(0, 0);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(weft_test_count_handles(), 0);

  weft_t h = weft_open(path("none").c_str(), O_RDONLY, 0, WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  EXPECT_TRUE(rec.events.empty());  // nothing before the next cycle
  weft_poll(0, 0);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, WEFT_FILE_FAILED);
  EXPECT_EQ(rec.events[0].size, ENOENT);
}

TEST_F(File, NullNameGivesNoHandle) { EXPECT_EQ(weft_open(nullptr, O_RDONLY, 0, WEFT_FLAG_FULFILL, nullptr), nullptr); }

TEST_F(File, WriteTruncateAndAppend) {
  put(path("w"), "old contents that are longer");
  // Without O_TRUNC the eight new bytes would leave the old tail: "new dataents that are longer".
  write_all(path("w"), O_WRONLY | O_CREAT | O_TRUNC, {"new ", "data"});
  EXPECT_EQ(get(path("w")), "new data");
  write_all(path("w"), O_WRONLY | O_CREAT | O_APPEND, {"+more"});
  EXPECT_EQ(get(path("w")), "new data+more");
}

TEST_F(File, HandlerThatStopsReadingAtTheEndKeepsTheFileOpen) {
  put(path("k"), "abc");
  weft_rec rec;
  rec.hook = [](weft_t h, int event, int, char *) {
    if (event == WEFT_FILE_OPEN) weft_setbinary(h);
    if (event == WEFT_FILE_CLOSED) weft_disable_read(h);
  };
  weft_t h = weft_open(path("k").c_str(), O_RDONLY, 0, 0, &rec);
  weft_set_handler(h, weft_rec_handler);
  ASSERT_TRUE(weft_test_run([&] { return rec.count(WEFT_FILE_CLOSED) > 0; }));
  // One more cycle shows that the handle outlives the end event once its handler has stopped
  // reading.
  weft_poll(0, 0);
  EXPECT_EQ(h->status, ST_CONNECTED);
  EXPECT_GE(weft_fileno(h), 0);
  weft_disconnect(h);
}

// A child process holds the lock until told to let go.
struct lock_holder {
  pid_t pid = -1;
  int release_fd = -1;
  // The child reports over ready once it has tried the lock, then blocks on go. After the
  // constructor, a pid above 0 means that the lock is held.
  explicit lock_holder(const std::string &p) {
    int go[2], ready[2];
    if (pipe(go) < 0 || pipe(ready) < 0) return;
    pid = fork();
    if (pid == 0) {
      // If the child kept its own write end of go, its read below would never see the end of file.
      close(go[1]);
      close(ready[0]);
      int fd = open(p.c_str(), O_RDWR | O_CREAT, 0644);
      struct flock fl {};
      // The other fields are zero, and l_len 0 reaches to the end of the file, so the lock covers
      // all of it.
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      int ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
      char c = ok ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      if (read(go[0], &c, 1) < 0) _exit(2);
      _exit(0);
    }
    close(go[0]);
    close(ready[1]);
    char c = 0;
    if (read(ready[0], &c, 1) != 1 || c != 'y') pid = -1;
    close(ready[0]);
    release_fd = go[1];
  }
  // Closing the pipe ends the child's read, and its exit drops the lock; waitpid makes sure that
  // this has happened. Both fields are reset, so the destructor may call it again.
  void release() {
    if (release_fd >= 0) close(release_fd);
    release_fd = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~lock_holder() { release(); }
};

TEST_F(File, ExclusiveLockRefusesASecondWriter) {
  std::string p = path("locked");
  lock_holder other(p);
  ASSERT_GT(other.pid, 0);
  weft_rec rec;
  errno = 0;
  EXPECT_EQ(weft_open(p.c_str(), O_WRONLY | O_CREAT, 0644, WEFT_FLAG_EXCLUSIVE, &rec), nullptr);
  // POSIX allows either value for a lock that another process holds.
  EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;

  weft_t h = weft_open(p.c_str(), O_WRONLY | O_CREAT, 0644, WEFT_FLAG_EXCLUSIVE | WEFT_FLAG_FULFILL, &rec);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  weft_poll(0, 0);
  ASSERT_EQ(rec.count(WEFT_FILE_FAILED), 1);

  other.release();
  weft_rec rec2;
  h = weft_open(p.c_str(), O_WRONLY | O_CREAT, 0644, WEFT_FLAG_EXCLUSIVE, &rec2);
  ASSERT_NE(h, nullptr);
  weft_set_handler(h, weft_rec_handler);
  weft_poll(0, 0);
  EXPECT_EQ(rec2.count(WEFT_FILE_OPEN), 1);

  // A second writer of the same file is refused inside this process too.
  EXPECT_EQ(weft_open(p.c_str(), O_WRONLY, 0644, WEFT_FLAG_EXCLUSIVE, &rec2), nullptr);

  // While this process holds it, another process is refused.
  pid_t pid = fork();
  // A forked child does not inherit record locks, so it counts as a stranger here. It exits with 0
  // when the lock is refused.
  if (pid == 0) {
    int fd = open(p.c_str(), O_WRONLY);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) < 0 ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closing the handle gives the file free again.
  weft_disconnect(h);
  weft_poll(0, 0);
  weft_t later = weft_open(p.c_str(), O_WRONLY, 0644, WEFT_FLAG_EXCLUSIVE, &rec2);
  EXPECT_NE(later, nullptr);
}

TEST_F(File, CipherRoundTrip) {
  const unsigned char key[] = "a file key";
  std::string data;
  for (int i = 0; i < 3001; i++) data += static_cast<char>('a' + i % 26);
  // Pieces of 5, 1000 and 1996 bytes are read back at other boundaries, so the cipher must follow
  // the position in the file and not the single call.
  std::vector<std::string> pieces = {data.substr(0, 5), data.substr(5, 1000), data.substr(1005)};
  write_all(path("c"), O_WRONLY | O_CREAT | O_TRUNC, pieces, key, 10);
  std::string disk = get(path("c"));
  // Equal sizes mean that the cipher adds neither header nor padding.
  ASSERT_EQ(disk.size(), data.size());
  EXPECT_NE(disk, data);

  weft_rec rec;
  read_all(path("c"), rec, key, 10);
  EXPECT_EQ(rec.binary(), data);

  // A different key reads something else; no key reads the disk bytes.
  const unsigned char other[] = "other key!";
  weft_rec wrong;
  read_all(path("c"), wrong, other, 10);
  EXPECT_NE(wrong.binary(), data);
  weft_rec plain;
  read_all(path("c"), plain);
  EXPECT_EQ(plain.binary(), disk);
}

TEST_F(File, CipherOnlyForFileHandles) {
  weft_rec rec;
  int peer;
  weft_t s = weft_test_pair(&rec, &peer);
  keep(peer);
  // The refusal must also leave use_ssl untouched, as the next check shows.
  EXPECT_EQ(file_ssl_set(s), -5);
  EXPECT_EQ(s->use_ssl, 0);
  put(path("f"), "x");
  weft_t f = weft_open(path("f").c_str(), O_RDONLY, 0, 0, &rec);
  EXPECT_EQ(f->use_ssl, 0);
  file_ssl_set(f);
  EXPECT_EQ(f->use_ssl, 1);
  weft_ssl_setkey(nullptr, nullptr, 0);  // nothing for a null handle
}

}  // namespace
