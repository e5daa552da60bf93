// Upload checks: checksums of the tester, the genre names, rule lookups and request parsing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "misc.h"

namespace {

// A file holding the bytes, open for reading from its start.
int file_with(const std::string &bytes) {
  char name[] = "/tmp/davadezu-check-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  // The name goes at once while the descriptor keeps the data alive until it is closed, so no file
  // is left behind even if a test fails early.
  unlink(name);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the offset at the end; without the rewind a reader would see an empty file.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

TEST(CheckSums, KnownValuesInFullDigits) {
  struct {
    std::string data;
    const char *crc;
    const char *md5;
  } cases[] = {
      {"", "00000000", "D41D8CD98F00B204E9800998ECF8427E"},
      {"123456789", "CBF43926", "25F9E794323B453885F5181F1B624D0B"},
      {"a", "E8B7BE43", "0CC175B9C0F1B6A831C399E269772661"},
      // more than one 64 KiB block
      {std::string(200000, 'x'), nullptr, nullptr},
  };
  for (auto &c : cases) {
    int fd = file_with(c.data);
    // Starts at 1 so that the empty file shows that the call sets the sum itself: it must give
    // 00000000, whatever was in the variable.
    uint32_t crc = 1;
    ASSERT_EQ(SFV_GetFileCRC(fd, &crc), 0);
    char text[16];
    snprintf(text, sizeof text, "%08X", crc);
    EXPECT_EQ(strlen(text), 8u);
    if (c.crc) {
      EXPECT_STREQ(text, c.crc);
    }
    // Both sums read through the same descriptor, so the offset goes back to the first byte before
    // the second one.
    lseek(fd, 0, SEEK_SET);
    char md5[33];
    ASSERT_EQ(SFV_GetFileMD5(fd, md5), 0);
    EXPECT_EQ(strlen(md5), 32u);
    if (c.md5) {
      EXPECT_STREQ(md5, c.md5);
    }
    close(fd);
  }
  // block by block equals all at once
  std::string big(200000, 'x');
  uint32_t whole = SFV_MakeCRC32(0, reinterpret_cast<const unsigned char *>(big.data()), big.size());
  uint32_t parts = SFV_MakeCRC32(0, reinterpret_cast<const unsigned char *>(big.data()), 65536);
  // A null buffer must leave the running sum as it was, even with a length of 10; otherwise parts
  // could not equal whole below.
  parts = SFV_MakeCRC32(parts, nullptr, 10);
  // The remaining 200000 - 65536 = 134464 bytes continue from the sum of the first block.
  parts = SFV_MakeCRC32(parts, reinterpret_cast<const unsigned char *>(big.data()) + 65536, big.size() - 65536);
  EXPECT_EQ(whole, parts);
}

TEST(CheckSums, ReadErrorIsAFailureNotAPartialSum) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error without special hardware or permissions.
  int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  uint32_t crc = 0;
  EXPECT_EQ(SFV_GetFileCRC(dir, &crc), -1);
  // The errno of the failed read has to be still in place when the call returns.
  EXPECT_EQ(errno, EISDIR);
  char md5[33];
  EXPECT_EQ(SFV_GetFileMD5(dir, md5), -1);
  close(dir);
}

TEST(CheckGenres, PublishedNames) {
  EXPECT_STREQ(check_genre(0), "Blues");
  EXPECT_STREQ(check_genre(29), "Jazz + Funk");
  EXPECT_STREQ(check_genre(40), "Alt. Rock");
  EXPECT_STREQ(check_genre(62), "Pop + Funk");
  EXPECT_STREQ(check_genre(81), "Folk + Rock");
  EXPECT_STREQ(check_genre(147), "Synthpop");
  EXPECT_EQ(check_genre(148), nullptr);
  EXPECT_EQ(check_genre(255), nullptr);
  // The table covers 0 to 147 without a gap. A name is at most 22 characters long and holds no
  // slash, which is why paired genres are written with " + ".
  for (int i = 0; i < 148; i++) {
    ASSERT_NE(check_genre(i), nullptr) << i;
    EXPECT_LE(strlen(check_genre(i)), 22u) << i;
    EXPECT_EQ(strchr(check_genre(i), '/'), nullptr) << i;
  }
}

TEST(CheckRules, LaterBlockWinsAndKinds) {
  // The rule list is global, so rules from an earlier test would take part in the matching.
  check_free();
  check_add(mystrcpy("*"), mystrcpy("/bin/check"), 3);
  check_add(mystrcpy("*.nfo"), mystrcpy("free"), 0);
  check_add(mystrcpy("*.SFV"), mystrcpy("Internal"), 0);
  check_add(mystrcpy("*/keep/*"), mystrcpy("NOCHECK"), 0);
  struct {
    const char *path;
    char *exe;
    int isfree;
  } cases[] = {
      {"/site/rel/a.nfo", CHECK_EXE_FREE, 1},
      {"/site/rel/a.sfv", CHECK_EXE_INTERNAL, 0},
      {"/site/keep/a.nfo", CHECK_EXE_NOCHECK, 0},  // the later block decides
      {"/site/deep/er/a.NFO", CHECK_EXE_FREE, 1},  // a star matches "/" and case is ignored
  };
  for (auto &c : cases) {
    // This compares addresses, not text: the words free, internal and nocheck, in whatever case,
    // must have become the CHECK_EXE_ marker values, while an ordinary program keeps its string.
    EXPECT_EQ(check_find_exe(c.path), c.exe) << c.path;
    EXPECT_EQ(check_isfree(c.path), c.isfree) << c.path;
  }
  // Only the "*" rule, added first, matches a .zip, so the search has to go past the three later
  // rules to reach it and its ret of 3.
  EXPECT_STREQ(check_find_exe("/site/rel/a.zip"), "/bin/check");
  EXPECT_EQ(check_match("/site/rel/a.zip")->ret, 3);
  check_free();
  EXPECT_EQ(check_find_exe("/site/rel/a.zip"), nullptr);
  EXPECT_EQ(check_isfree("/site/rel/a.nfo"), 0);
}

TEST(CheckChild, MalformedRequestsAreDropped) {
  // A request has five fields parted by colons, the first four numeric. The rows fail by being
  // empty, by ending too soon ("1", "1:0", "1:0:1"), by letters where a number belongs ("x", "y"),
  // or by an empty number ("1::1").
  const char *bad[] = {"", "1", "1:0", "x:0:1:1:/p", "1:y:1:1:/p", "1::1:1:/p", "1:0:1"};
  for (const char *line : bad) EXPECT_EQ(checkchild_process(line), -1) << line;
  // a path holding ':' and blanks is taken whole
  EXPECT_EQ(checkchild_process("7:1:1000:1000:/site/a b:c.zip"), 0);
}

}  // namespace
