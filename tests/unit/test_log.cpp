// Console output, log files and their daily rotation.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "found_fixture.h"
#include "global.h"
#include "weft.h"

namespace {

// Drives the console printer and the transfer, user and admin logs through the server globals,
// then compares the captured output or the files on disk byte by byte. The fixture points the
// three configured names into a temporary directory and fixes weft_global_time, the clock behind
// the line stamps and the rotation suffix. A test sets names first, calls log_load to open them,
// and for a rotation moves the clock before log_rotate. Names, handles and clock are process
// globals, so the fixture resets them around each of its tests. Clock values come from local
// calendar fields, with mktime settling daylight saving.
time_t local_time(int year, int mon, int day, int h, int m, int s) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class Log : public ::testing::Test {
 protected:
  found_tmpdir dir;
  std::string xfer, user, admin;

  void SetUp() override {
    log_free();
    // Thirty seconds before midnight on a leap day, so moving the clock to 00:00:05 on 1 March
    // crosses a day and a month at once.
    weft_global_time = local_time(2024, 2, 29, 23, 59, 30);  // the clock of this cycle
    xfer = dir / "xfer.log";
    user = dir / "user.log";
    admin = dir / "admin.log";
    // The names must be heap copies, because the tests and TearDown release them with free().
    server_logxfer = strdup(xfer.c_str());
    server_loguser = strdup(user.c_str());
    server_logadmin = strdup(admin.c_str());
  }
  void TearDown() override {
    log_free();
    weft_global_time = 0;
    // Walking pointers to the globals lets the loop both free and clear them; a name a test
    // already set to null passes through free() harmlessly.
    for (char **s : {&server_logxfer, &server_loguser, &server_logadmin}) {
      free(*s);
      *s = nullptr;
    }
  }
};

TEST(Console, OnOffAndDaemon) {
  console_on = 0;
  console_daemon = 0;
  testing::internal::CaptureStdout();
  consolef("hidden %d\n", 1);
  console_on = 1;
  consolef("shown %d\n", 2);
  console_daemon = 1;
  consolef("after daemon\n");
  console_daemon = 0;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown 2\n");
}

TEST(Console, LongLinesAreCutAndKeepTheirLineFeed) {
  console_on = 1;
  console_daemon = 0;
  std::string big(3000, 'x');
  testing::internal::CaptureStdout();
  consolef("%s\n", big.c_str());
  consolef("%s", big.c_str());
  std::string got = testing::internal::GetCapturedStdout();
  // Each call yields at most 1023 bytes: the first gives 1022 x and the line feed, the second 1023
  // x, together 2046.
  ASSERT_EQ(got.size(), 2046u);
  EXPECT_EQ(got.substr(0, 1023), std::string(1022, 'x') + "\n");
  EXPECT_EQ(got.substr(1023), std::string(1023, 'x'));  // no line feed was asked for
}

TEST_F(Log, ClosedLogsWriteNothing) {
  free(server_logxfer);
  server_logxfer = nullptr;
  log_load();
  EXPECT_EQ(log_filexfer, nullptr);
  EXPECT_EQ(log_xfer("RETR %s\n", "x"), 0);
  EXPECT_FALSE(found_exists(xfer));
}

TEST_F(Log, LinesAndStamp) {
  umask(0);  // permfile and permdir clear the umask; logs still get their own mode
  log_load();
  log_xfer("RETR %s %llu\n", "bob", 42ULL);
  log_user("login %s\n", "bob");
  log_admin("adduser %s\n", "amy");
  // ctime ends its 24 characters with a line feed; turning that into a space gives the 25-byte
  // prefix expected before a transfer line.
  std::string stamp = ctime(&weft_global_time);
  stamp.back() = ' ';
  EXPECT_EQ(found_read(xfer), stamp + "RETR bob 42\n");
  EXPECT_EQ(stamp.size(), 25u);
  EXPECT_EQ(found_read(user), "login bob\n");
  EXPECT_EQ(found_read(admin), "adduser amy\n");
  struct stat st;
  ASSERT_EQ(stat(xfer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  umask(022);
}

TEST_F(Log, LongLinesAreCutAndKeepTheirLineFeed) {
  log_load();
  std::string big(2000, 'y');
  log_xfer("%s\n", big.c_str());
  log_user("%s\n", big.c_str());
  std::string x = found_read(xfer);
  // The stamp takes its share of the transfer line: 25 bytes of stamp plus 996 y and a line feed
  // make 1022, while the unstamped user line holds 1022 y and its line feed.
  ASSERT_EQ(x.size(), 25u + 997u);
  EXPECT_EQ(x.substr(25), std::string(996, 'y') + "\n");
  EXPECT_EQ(found_read(user), std::string(1022, 'y') + "\n");
}

TEST_F(Log, AppendsToExistingFiles) {
  found_write(user, "old\n");
  // The unusual mode shows that opening an existing log leaves its permissions alone; 0640 is for
  // newly created files.
  chmod(user.c_str(), 0600);
  log_load();
  log_user("new\n");
  EXPECT_EQ(found_read(user), "old\nnew\n");
  struct stat st;
  ASSERT_EQ(stat(user.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Log, UnopenableLogSaysSo) {
  free(server_loguser);
  // The missing parent directory makes the open fail, and the other logs must still open.
  server_loguser = strdup((dir / "nodir/user.log").c_str());
  testing::internal::CaptureStderr();
  log_load();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_fileuser, nullptr);
  EXPECT_NE(log_filexfer, nullptr);
  EXPECT_EQ(err, "Couldn't open loguser, logging disabled: : No such file or directory\n");
}

TEST_F(Log, RotationAtTheDayChange) {
  log_load();
  log_xfer("first\n");
  log_user("u1\n");
  weft_global_time = local_time(2024, 3, 1, 0, 0, 5);
  log_rotate();
  std::string moved = xfer + "-20240301";
  ASSERT_TRUE(found_exists(moved));
  std::string stamp = ctime(&weft_global_time);
  stamp.back() = ' ';
  std::string text = found_read(moved);
  // The closing line is 21 bytes long, so the last 25 + 21 = 46 bytes are compared and the earlier
  // line is skipped.
  EXPECT_EQ(text.substr(text.size() - stamp.size() - 21), stamp + "Rotating log file...\n");
  EXPECT_EQ(found_read(user + "-20240301"), "u1\nRotating log file...\n");
  EXPECT_EQ(found_read(admin + "-20240301"), "Rotating log file...\n");
  // New, empty files under the configured names, open again.
  EXPECT_EQ(found_read(xfer), "");
  log_user("u2\n");
  EXPECT_EQ(found_read(user), "u2\n");
}

TEST_F(Log, RotationFollowsTheNamesThenConfigured) {
  log_load();
  free(server_logadmin);
  server_logadmin = nullptr;  // a rehash removed it: closed at the rotation, stays closed
  weft_global_time = local_time(2024, 12, 31, 0, 0, 1);
  log_rotate();
  EXPECT_EQ(log_fileadmin, nullptr);
  EXPECT_TRUE(found_exists(admin));  // not renamed: no longer configured
  // The closing line went through the handle that was still open, so it sits under the old path.
  EXPECT_EQ(found_read(admin), "Rotating log file...\n");
  EXPECT_TRUE(found_exists(user + "-20241231"));
}

}  // namespace
