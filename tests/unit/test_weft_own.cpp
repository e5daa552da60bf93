// Owner types: what they close, when, and what a temporary file leaves behind.
#include "weft_own.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// Checks owners of descriptors, stdio streams and temporary files against the system's state as
// well as their own accessors. The tests let an owner move, release, close or leave scope, then
// ask fcntl whether the descriptor number is still open, or stat whether the path still exists.
// The kernel hands out the lowest free number again, so a probe for a closed descriptor has to run
// before anything else is opened.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

struct scratch_dir {
  std::string path;
  scratch_dir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/own_test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~scratch_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(OwnerTypes, DescriptorClosedOnceByItsLastOwner) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    weft_fd_owner a(fd);
    weft_fd_owner b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fd);
    weft_fd_owner c;
    // Ownership has now passed from a through b to c, so the end of the block closes fd through c
    // alone.
    c = std::move(b);
    EXPECT_TRUE(fd_open(fd));
  }
  EXPECT_FALSE(fd_open(fd));

  fd = open("/dev/null", O_RDONLY);
  weft_fd_owner kept(fd);
  EXPECT_EQ(kept.release(), fd);
  EXPECT_EQ(kept.close(), 0);  // nothing held: nothing closed
  EXPECT_TRUE(fd_open(fd));
  weft_fd_owner again(fd);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(fd_open(fd));
}

TEST(OwnerTypes, StreamResetClosesTheOldOneAndCloseGivesFcloseResult) {
  weft_file_owner f(fopen("/dev/null", "r"));
  ASSERT_TRUE(f);
  int first = fileno(f.get());
  f.reset(fopen("/dev/null", "r"));
  EXPECT_FALSE(fd_open(first));  // the new stream opened before the old one was closed
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f);
  EXPECT_EQ(f.close(), 0);

  weft_dir_owner d(opendir("/"));
  ASSERT_TRUE(d);
  EXPECT_NE(readdir(d.get()), nullptr);
}

TEST(OwnerTypes, FdopenHandsTheDescriptorOverOrClosesIt) {
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  weft_file_owner f = weft_fdopen(weft_fd_owner(fd), "w");
  ASSERT_TRUE(f);
  EXPECT_EQ(fileno(f.get()), fd);
  f.reset();
  EXPECT_FALSE(fd_open(fd));

  // The number just closed is free again, so fd may well hold the same value as before.
  fd = open("/dev/null", O_WRONLY);
  errno = 0;
  EXPECT_FALSE(weft_fdopen(weft_fd_owner(fd), "r"));  // a write-only descriptor cannot be read
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(fd_open(fd));

  errno = ENOENT;  // as the failed open left it
  EXPECT_FALSE(weft_fdopen(weft_fd_owner(-1), "w"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OwnerTypes, TemporaryFileRemovedUnlessKept) {
  scratch_dir dir;
  std::string made, kept;
  {
    weft_temp_file t;
    ASSERT_EQ(t.create((dir.path + "/.x.XXXXXX").c_str(), "w+"), 0);
    made = t.path();
    EXPECT_NE(made.find("/.x."), std::string::npos);
    EXPECT_EQ(made.find("XXXXXX"), std::string::npos);
    fputs("text", t.file.get());
    // Closing flushes the text and ends the stream, yet the path stays in t and the file stays on
    // disk.
    EXPECT_EQ(t.file.close(), 0);
    t.file.reset(fopen(t.path(), "r"));  // reopened by the holder: still removed
    ASSERT_TRUE(t.file);
    EXPECT_TRUE(exists(made));
  }
  EXPECT_FALSE(exists(made));
  {
    weft_temp_file t;
    ASSERT_EQ(t.create((dir.path + "/.y.XXXXXX").c_str(), "wb"), 0);
    kept = dir.path + "/target";
    // The rename takes the file away from the temporary name; keep() then stops the owner from
    // removing anything when the block ends.
    ASSERT_EQ(rename(t.path(), kept.c_str()), 0);
    t.keep();
  }
  EXPECT_TRUE(exists(kept));

  weft_temp_file none;
  errno = 0;
  // The parent directory does not exist, so no file can be made and the owner is left without a
  // stream.
  EXPECT_EQ(none.create((dir.path + "/missing/.z.XXXXXX").c_str(), "w"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(none.file);
}

}  // namespace
