// The top-ten rebuild, the top-list screens and the statistics cycle with its period resets.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "global.h"
#include "groups.h"
#include "log.h"
#include "main.h"
#include "quota.h"
#include "reply_fixture.h"
#include "socket.h"
#include "tops.h"
#include "user.h"
#include "weft.h"

namespace {

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// Each test begins with both data files open and the top tables zeroed, fills the files through
// user(), runs user_top() and reads the global_* columns. Those columns are process globals, so
// they are cleared again at the end, or one test's rows would show up in the next.
class TopTest : public AccountTest {
 protected:
  // User-file offsets in the order the users were added. CycleTest::stored() relies on entry 0
  // being the first user.
  std::vector<int64_t> offsets;

  void SetUp() override {
    AccountTest::SetUp();
    open_files();
    memset(global_tops, 0, sizeof global_tops);
  }
  void TearDown() override {
    // Groups made by a test are global state as well and are dropped here before the next test.
    group_free_all();
    memset(global_tops, 0, sizeof global_tops);
    memset(global_totals, 0, sizeof global_totals);
    AccountTest::TearDown();
  }

  // Adds a user and writes his quota record straight to the quota file.
  void user(const char *name, const std::function<void(quota_node &)> &fill, const char *tagline = "") {
    // The user record has to exist first, since its position decides where the quota record goes.
    // An ASSERT in this void helper ends the helper alone: the failure is recorded, but the
    // calling test runs on.
    int64_t off = add_user(name);
    offsets.push_back(off);
    if (tagline[0]) {
      user_record *r = user_findbyname(name);
      ASSERT_NE(r, nullptr);
      // The change is made on a copy, so the record behind the lookup's pointer is not edited
      // directly.
      user_record rec = *r;
      snprintf(rec.tagline, sizeof rec.tagline, "%s", tagline);
      ASSERT_EQ(user_update(&rec), 0);
    }
    quota_node q{};
    // The two files run in parallel: record n of the quota file belongs to record n of the user
    // file. With user records of 664 bytes, offset 1328 is slot 2, so the counters land at twice
    // the quota record size.
    q.offset = off / USER_RECORD_SIZE * QUOTA_RECORD_SIZE;
    fill(q);
    ASSERT_EQ(quota_update_low(&q), QUOTA_RECORD_SIZE);
  }

  // Turns a name column into a list that is easy to compare. Blanks are cut from the end alone, so
  // a hole between two names would stay in the list and fail the comparison.
  static std::vector<std::string> names(const char (&col)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE]) {
    std::vector<std::string> out;
    for (const auto &n : col) out.emplace_back(n);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
};

using V = std::vector<std::string>;

// ---- rebuild ----

TEST_F(TopTest, UploadsTakeTiesAheadAndZeroBytesDownloadsOnlyWhatMoved) {
  // The first two users tie in both directions. Among equals the upload tables put the user added
  // later in front, while the download tables keep the one added earlier in front.
  user("first", [](quota_node &q) {
    q.bytes_up_day = 5;
    q.bytes_down_day = 7;
  });
  user("second", [](quota_node &q) {
    q.bytes_up_day = 5;
    q.bytes_down_day = 7;
  });
  user("zero", [](quota_node &) {});
  ASSERT_EQ(user_top(), 1);
  EXPECT_EQ(names(global_tuud), (V{"second", "first", "zero"}));
  EXPECT_EQ(names(global_tdud), (V{"first", "second"}));
  EXPECT_EQ(names(global_tduw), V{});  // nobody downloaded this week
  // All three have 0 bytes up for the week, so the tie rule alone orders them, last added first.
  // Unlike in the download tables, having moved nothing still earns a row.
  EXPECT_EQ(names(global_tuuw), (V{"zero", "second", "first"}));
  EXPECT_EQ(global_tubd[2], 0u);
}

TEST_F(TopTest, EntryColumnsComeFromTheUserHisGroupAndHisCounters) {
  // With 3 MiB against bob's single byte, amy takes row 0 of the month downloads and bob row 1.
  // Her all-time upload of 9 bytes puts her first there too.
  user(
      "amy",
      [](quota_node &q) {
        q.bytes_down_month = 3 * MiB;
        q.files_down_month = 4;
        q.seconds_down_month = 0;
        q.bytes_up = 9;
        q.seconds_up = 2;
      },
      "0123456789012345678901234567890XY");  // 33 characters
  user("bob", [](quota_node &q) { q.bytes_down_month = 1; });
  ASSERT_EQ(group_add("staff", 5, 5, 5, 5, 0), 0);
  ASSERT_EQ(group_member_add(group_find_byname("staff"), "amy"), 0);
  ASSERT_NE(group_member_setcurrent(group_find_byname("staff"), "amy"), nullptr);
  ASSERT_EQ(user_top(), 1);
  EXPECT_STREQ(global_tdum[0], "amy");
  EXPECT_STREQ(global_tdgm[0], "staff");
  EXPECT_EQ(global_tdbm[0], 3 * MiB);
  EXPECT_EQ(global_tdfm[0], 4u);
  EXPECT_EQ(global_tdsm[0], 1u);  // 0 seconds are stored as 1
  // The column keeps the first 31 characters and drops the closing XY. That is also the width of
  // the TAGLINE column on the screens.
  EXPECT_STREQ(global_tdtm[0], "0123456789012345678901234567890");
  // bob is in no group, which the table records as a dash and not as an empty string.
  EXPECT_STREQ(global_tdgm[1], "-");
  // A figure of 2 seconds is copied as it stands; the raise to 1 seen above concerns zero.
  EXPECT_EQ(global_tus[0], 2u);
  EXPECT_STREQ(global_tug[0], "staff");
}

TEST_F(TopTest, TenKeptOfElevenAndALargerOneLaterPushesTheTenthOut) {
  // The users come in rising order, so each new one enters at the top and moves the others down.
  // The eleventh pushes out u1, and u12 with its 100 bytes then pushes out u2, which leaves u3 in
  // last place.
  for (int i = 1; i <= 12; i++) {
    std::string name = "u" + std::to_string(i);
    uint64_t bytes = i == 12 ? 100 : static_cast<uint64_t>(i);
    user(name.c_str(), [bytes](quota_node &q) { q.bytes_down = bytes; });
  }
  ASSERT_EQ(user_top(), 1);
  EXPECT_EQ(names(global_tdu), (V{"u12", "u11", "u10", "u9", "u8", "u7", "u6", "u5", "u4", "u3"}));
  // The bytes have to move together with the names when rows shift, so no row may hold more than
  // the one above it.
  for (int i = 1; i < GLOBAL_TOP_SIZE; i++) EXPECT_GE(global_tdb[i - 1], global_tdb[i]);
}

TEST_F(TopTest, HeldRecordOfALoggedInUserCountsAndDeletedUsersAreSkipped) {
  user("live", [](quota_node &q) { q.bytes_up_week = 1; });
  user("gone", [](quota_node &q) { q.bytes_up_week = 50; });
  // Deleting means blanking the name. The quota record with its 50 bytes stays in the file and
  // would lead the table if the rebuild looked at counters without checking the name.
  user_record gone = *user_findbyname("gone");
  gone.user[0] = 0;
  ASSERT_EQ(user_update(&gone), 0);

  login_node session{};
  // The session gets its quota record in memory from quota_new(). The 77 is set there while the
  // file still says 1, so a 77 in the table shows that the held record was used in place of the
  // stored one.
  session.account = *user_findbyname("live");
  ASSERT_EQ(quota_new(&session), 0);
  session.quota->bytes_up_week = 77;  // not yet written
  ASSERT_EQ(user_top(), 1);
  EXPECT_EQ(names(global_tuuw), V{"live"});
  EXPECT_EQ(global_tubw[0], 77u);
  // Gives the held record back while the session it belongs to still exists, so that it does not
  // outlive the test.
  quota_exit(&session);
}

TEST_F(TopTest, WithoutAQuotaRecordAUserCountsAsFreshAndWithoutAQuotaFileNobody) {
  // amy takes slot 0 and late slot 1, so cutting the file to one record keeps amy's counters.
  user("amy", [](quota_node &q) { q.bytes_down = 3; });
  add_user("late");  // his record lies past the end of the quota file once it is cut
  ASSERT_EQ(truncate(quotafile.c_str(), QUOTA_RECORD_SIZE), 0);
  ASSERT_EQ(user_top(), 1);
  // Both count 0 bytes up, so the later user leads by the tie rule. In the download table late has
  // moved nothing and gets no row.
  EXPECT_EQ(names(global_tuu), (V{"late", "amy"}));
  EXPECT_EQ(names(global_tdu), V{"amy"});

  // With neither an open quota file nor a path to one, the rebuild still reports success but
  // empties the tables, removing the rows left by the run above.
  quota_quit();
  set_setting(server_quotafile, "");
  ASSERT_EQ(user_top(), 1);
  EXPECT_EQ(names(global_tuu), V{});
}

TEST_F(TopTest, NoUserFileKeepsTheTables) {
  user("amy", [](quota_node &q) { q.bytes_up = 3; });
  ASSERT_EQ(user_top(), 1);
  user_close();
  // A rebuild that cannot read the users returns 0 and leaves the tables alone, so amy's row from
  // the earlier run survives. Compare the missing quota file, which clears them.
  EXPECT_EQ(user_top(), 0);
  EXPECT_STREQ(global_tuu[0], "amy");
}

// ---- screens ----

class ScreenTest : public TopTest {
 protected:
  // Sends one reply code to a fresh session and returns the text it produced. The day screens are
  // 3200 for uploads and 3210 for downloads, the all-time ones 3260 and 3270, the combined ones
  // 3280 and 3290.
  std::string screen(int code, bool colour) {
    reply_session s;
    // Colour is not an argument of the reply but an option of the account, so it has to be set
    // before the reply is made.
    if (colour) s.login.account.options |= OPTION_COLOUR;
    socket_number(&s.login, code, nullptr);
    return s.take();
  }

  // The fixture of the golden screens: two uploaders of the day and a downloader of the month.
  void fixture() {
    // giga moves 1 GiB in 1000 seconds, which is 1048.576 K/s. That is not a whole number, so it
    // shows how each screen rounds the rate. His tagline fills its column exactly.
    user(
        "giga",
        [](quota_node &q) {
          q.bytes_up_day = GiB;
          q.seconds_up_day = 1000;
          q.files_up_day = 3;
          q.bytes_up = GiB;
          q.seconds_up = 1000;
        },
        "thirty-one characters of taglin");  // 31 characters
    // The name has twelve letters where the screens have room for eight. The day's 0 seconds are
    // stored as 1, so 10 MiB come out as 10240 K/s. The month's 12345.00 is wider than the GBYTES
    // column, which tests how an oversized figure is printed.
    user("twelvecharsx", [](quota_node &q) {
      q.bytes_up_day = 10 * MiB;
      q.seconds_up_day = 0;
      q.bytes_down_month = 12345 * GiB;
      q.seconds_down_month = 12345 * 1024;  // 1024 K/s
    });
    user("idle", [](quota_node &) {});
    ASSERT_EQ(user_top(), 1);
    // The position labels in the bottom borders are read from these globals. They are set by hand,
    // so the screens do not depend on the real date.
    global_hourofday = 7;
    global_dayofweek = 1;
    global_dayofmonth = 5;
    global_daysinmonth = 31;
    // The totals are set independently of the users: the counters add up to 3 files, but the
    // screen must say 4, which shows that its totals line comes from these globals.
    global_ubd = GiB + 10 * MiB;
    global_ufd = 4;
  }

  // Returns the lines from the given index on, with their line ends. The index is clamped to the
  // number of lines, so a reply that is too short gives an empty list and a readable failure
  // instead of an invalid range.
  static std::vector<std::string> tail(const std::string &s, size_t from) {
    std::vector<std::string> lines = reply_lines(s);
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
  }
};

TEST_F(ScreenTest, PlainUploadDayScreen) {
  fixture();
  std::string s = screen(3200, false);
  std::vector<std::string> lines = reply_lines(s);
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[0], "200- [ TOP UPLOADER DAY ]\r\n");
  // 1 GiB is 1048576 K, and over 1000 seconds that prints as 1049. 10 MiB is 0.0098 GiB and prints
  // as 0.01. idle is in the upload table with 0 bytes but gets no line on the screen.
  EXPECT_EQ(tail(s, 9), (V{
                            "| ## | USER     | GROUP    | GBYTES  |AVG K/S| TAGLINE                         |\r\n",
                            "+----+----------+----------+---------+-------+---------------------------------+\r\n",
                            "| 01 | giga     | -        |    1.00 |  1049 | thirty-one characters of taglin |\r\n",
                            "| 02 | twelvech | -        |    0.01 | 10240 |                                 |\r\n",
                            "+----+----------+----------+---------+-------+--------------------[Hour 07/24]-+\r\n",
                            ".    DAY TOTALS:  1.01 Gbytes in 4 Files\r\n",
                            "200-\r\n",
                        }));
  for (size_t i = 1; i < 8; i++) EXPECT_LE(visible_width(lines[i]), 80u) << i;  // the banner
  EXPECT_EQ(visible_width(lines[8]), 80u);                                      // top border
}

TEST_F(ScreenTest, PeriodScreensEndWithTheirPosition) {
  fixture();
  // Each case names a code, its title and the lines it must close with. The all-time case has no
  // rows, so the border under the heading and the closing one touch, and the closing one carries
  // no position label.
  struct {
    int code;
    const char *title;
    std::vector<std::string> end;
  } const cases[] = {
      {3220,
       "200- [ TOP UPLOADER WEEK ]\r\n",
       {"+----+----------+----------+---------+-------+-----------------------[Day 1/7]-+\r\n", "200-\r\n"}},
      {3250,
       "200- [ TOP DOWNLOADER MONTH ]\r\n",
       {"| 01 | twelvech | -        | 12345.00 |  1024 |                                 |\r\n",
        "+----+----------+----------+---------+-------+---------------------[Day 05/31]-+\r\n", "200-\r\n"}},
      {3270,
       "200- [ TOP DOWNLOADER ALLTIME ]\r\n",
       {"+----+----------+----------+---------+-------+---------------------------------+\r\n",
        "+----+----------+----------+---------+-------+---------------------------------+\r\n", "200-\r\n"}},
      {3210,
       "200- [ TOP DOWNLOADER DAY ]\r\n",  // no download today: no totals line
       {"+----+----------+----------+---------+-------+--------------------[Hour 07/24]-+\r\n", "200-\r\n"}},
  };
  for (const auto &c : cases) {
    std::string s = screen(c.code, false);
    std::vector<std::string> lines = reply_lines(s);
    EXPECT_EQ(lines[0], c.title);
    // Counts back from the end, because the number of rows differs between cases. Should a reply
    // have fewer lines than expected, the unsigned subtraction wraps to a huge index, which tail()
    // clamps to an empty list.
    EXPECT_EQ(tail(s, lines.size() - c.end.size()), c.end) << c.code;
  }
}

TEST_F(ScreenTest, CombinedScreensShowTenRows) {
  fixture();
  std::string up = screen(3280, false);
  std::vector<std::string> lines = reply_lines(up);
  EXPECT_EQ(lines[0], "200- [ TOP UPLOADER COMBINED ]\r\n");
  // Ranks without an entry are filled up to ten with a dash and 0.00. A user with 0 bytes is shown
  // as such a blank too: twelvecharsx has uploads for the day but none in his all-time counter, so
  // his name is missing from the last column.
  EXPECT_EQ(tail(up, 9), (V{
                             "[##][ DAY        GB ] [ WEEK        GB ] [ MONTH       GB ] [ ALLTIME      GB ]\r\n",
                             "+--+-----------------+------------------+------------------+-------------------+\r\n",
                             "|01| giga       1.00 | -           0.00 | -           0.00 | giga         1.00 |\r\n",
                             "|02| twelvech   0.01 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|03| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|04| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|05| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|06| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|07| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|08| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|09| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "|10| -          0.00 | -           0.00 | -           0.00 | -            0.00 |\r\n",
                             "+--+-----------------+------------------+------------------+-------------------+\r\n",
                             " Type SITE TOPUP <D/W/M/A> to get detailed information.\r\n",
                             "200-\r\n",
                         }));
  std::string down = screen(3290, false);
  EXPECT_EQ(reply_lines(down)[0], "200- [ TOP DOWNLOADER DAY ]\r\n");
  EXPECT_NE(down.find("|01| -          0.00 | -           0.00 | twelvech 12345.00 | -            0.00 |\r\n"),
            std::string::npos);
  EXPECT_NE(down.find(" Type SITE TOPDN <D/W/M/A> to get detailed information.\r\n"), std::string::npos);
}

// The colour screens: the same text as the plain ones once the colours and the
// padding to 80 columns are taken out, but for their own figures.
std::string uncoloured(const std::string &line) {
  std::string out;
  for (size_t i = 0; i < line.size(); i++) {
    // Skips from the escape byte to the closing m, and the loop's own increment then steps over
    // the m. This fits colour sequences; one ending in another letter would swallow text up to the
    // next m.
    if (line[i] == '\33') {
      while (i < line.size() && line[i] != 'm') i++;
      continue;
    }
    out += line[i];
  }
  // Without a line end the search gives npos, and the whole text is taken.
  size_t end = out.find("\r\n");
  std::string body = out.substr(0, end);
  while (!body.empty() && body.back() == ' ') body.pop_back();
  return body;
}

TEST_F(ScreenTest, ColourScreensAreThePlainOnesColoured) {
  fixture();
  for (int code = 3200; code <= 3290; code += 10) {
    std::vector<std::string> plain = reply_lines(screen(code, false));
    std::vector<std::string> colour = reply_lines(screen(code, true));
    // The loop below uses one index for both versions, so they must have the same number of lines.
    ASSERT_EQ(plain.size(), colour.size()) << code;
    EXPECT_EQ(colour[0], plain[0]) << "the title stays plain";
    // Leaves out the title and the closing line, which are checked separately because they carry
    // no colour.
    for (size_t i = 1; i + 1 < colour.size(); i++) {
      const std::string &c = colour[i];
      EXPECT_EQ(c.substr(0, 2), "\33[") << code << " line " << i;
      ASSERT_GE(c.size(), 9u);
      // The nine bytes are the seven of the closing colour sequence and the two of the line end.
      // The length check before it keeps the subtraction from wrapping.
      EXPECT_EQ(c.substr(c.size() - 9), "\33[0;40m\r\n") << code << " line " << i;
      if (c.find("12345.00") == std::string::npos) {  // a figure over its column's width widens the row
        EXPECT_LE(visible_width(c), 80u) << code << " line " << i;
      }
      std::string want = uncoloured(plain[i]), got = uncoloured(c);
      // The coloured day screen prints giga's 1048.576 K/s with two decimals where the plain one
      // rounds to 1049. Row 02 needs no exception, since its 10240 looks the same on both.
      if (code == 3200 && got.rfind("| 01 |", 0) == 0) {
        EXPECT_EQ(got, "| 01 | giga     | -        |    1.00 |1048.58| thirty-one characters of taglin |");
        continue;
      }
      // The last ten characters of the plain row, four blanks before 0.00, are replaced by five
      // blanks before 0.0, so the width stays the same. An empty banner line is no problem here:
      // index 0 of an empty string reads as a null character.
      if (code == 3280 && got[0] == '|' && got.rfind("|01|", 0) != 0) {  // all time with one decimal
        EXPECT_EQ(got, want.substr(0, want.size() - 10) + "     0.0 |") << i;
        continue;
      }
      if (code == 3250 && got.rfind("| 01 |", 0) == 0) {  // " %7.2f " is the plain screen's only
        EXPECT_EQ(got, "| 01 | twelvech | -        |12345.00 |  1024 |                                 |");
        continue;
      }
      EXPECT_EQ(got, want) << code << " line " << i;
    }
    EXPECT_EQ(colour.back(), "200-\r\n");
  }
}

TEST_F(ScreenTest, ColourSchemeOfRowsAndFrames) {
  fixture();
  // Index 9 is the heading, 10 the separator below it and 11 the row of rank 01.
  std::vector<std::string> lines = reply_lines(screen(3260, true));
  // Colour sequences on a blue background: bright white, bright cyan, normal cyan and bright blue.
  const std::string W = "\33[1;37;44m", B = "\33[1;36;44m", C = "\33[0;36;44m", L = "\33[1;34;44m";
  // Row 01: bright cyan bars and values, the rank white.
  EXPECT_EQ(lines[11].rfind(B + "| " + W + "01 " + B + "| ", 0), 0u) << lines[11];
  // The separator: white "+", then bright cyan, cyan, bright blue from each end of a run.
  EXPECT_EQ(lines[10].rfind(W + "+" + B + "-" + C + "--" + B + "-" + W + "+" + B + "-" + C + "-", 0), 0u) << lines[10];
  EXPECT_NE(lines[10].find(L + "------" + C + "-" + B + "-" + W + "+"), std::string::npos);

  std::vector<std::string> day = reply_lines(screen(3210, true));
  // The closing 200- is the last line, so the bottom border is the one before it.
  std::string bottom = day[day.size() - 2];
  EXPECT_NE(bottom.find(L + "[" + C + "Hour " + B + "07" + C + "/24" + L + "]"), std::string::npos) << bottom;

  std::vector<std::string> combined = reply_lines(screen(3290, true));
  // In the combined screens too, rank 01 is at index 11, which puts rank 02 at 12 and rank 03 at
  // 13.
  EXPECT_EQ(combined[12].rfind(C + "|" + W + "02" + C + "|", 0), 0u) << combined[12];  // row 02: cyan bars
  EXPECT_EQ(combined[13].rfind(L + "|" + W + "03" + L + "|", 0), 0u) << combined[13];  // 03 to 08 bright blue
}

TEST_F(ScreenTest, ControlBytesInNamesAndTaglinesShowAsQuestionMarks) {
  // The tagline holds an escape and a tab. Each becomes one question mark and the printable
  // characters between them stay, so the column keeps its width and the stored text cannot steer
  // the reader's terminal.
  user(
      "esc",
      [](quota_node &q) {
        q.bytes_up = GiB;
        q.seconds_up = 1024;
      },
      "a\33[2Jb\tc");
  ASSERT_EQ(user_top(), 1);
  std::vector<std::string> lines = reply_lines(screen(3260, false));
  EXPECT_EQ(lines[11], "| 01 | esc      | -        |    1.00 |  1024 | a?[2Jb?c                        |\r\n");
}

// ---- the cycle ----

class CycleTest : public TopTest {
 protected:
  FILE *userlog = nullptr;

  void SetUp() override {
    TopTest::SetUp();
    weft_global_time = 0;
    // The requests are globals, and one left over from another test would be applied by the first
    // pass of this one.
    global_resync_day = global_resync_week = global_resync_month = global_resync_total = 0;
    // rotated() looks for rotated logs in the test directory, so the path and the rotation switch
    // have to be set before log_load().
    set_setting(server_loguser, dir + "/user.log");
    server_logrotate = 1;
    log_load();
    // The counters hold different values, so a reset that clears the wrong one is noticed.
    user("amy", [](quota_node &q) {
      q.bytes_up_day = 5 * MiB;
      q.files_up_day = 2;
      q.seconds_up_day = 3;
      q.bytes_down_day = MiB;
      q.bytes_up_week = 7;
      q.bytes_up_month = 8;
    });
  }
  void TearDown() override {
    log_free();
    // The tests move the clock to fixed dates; the real time is put back for whatever runs next.
    global_clock_set(time(nullptr));
    global_resync_day = global_resync_week = global_resync_month = global_resync_total = 0;
    TopTest::TearDown();
  }

  // Takes the month counted from 1 and returns local time, because the cycle's midnights are local
  // ones.
  static time_t local(int y, int mon, int d, int h, int min) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = min;
    // Lets mktime() find out whether summer time applies on that date. A fixed value could shift
    // the result by an hour and miss midnight.
    t.tm_isdst = -1;
    return mktime(&t);
  }
  // Runs one pass of the cycle as if the clock showed the given time.
  static void pass_at(time_t when) {
    global_clock_set(when);
    global_update_minute();
  }
  // Tells the cycle where it stands without running a pass. Boundaries between this time and the
  // next pass_at() count as crossed by that pass.
  static void prime_at(time_t when) {
    global_clock_set(when);
    global_cycle_prime();
  }
  // Counts the rotated logs. The live log is plain user.log without the dash, so it is not
  // included.
  int rotated() const {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
      if (!strncmp(e->d_name, "user.log-", 9)) n++;
    closedir(d);
    return n;
  }
  // Spells the pending resets as letters in a fixed order, so one string comparison checks both
  // those that must be set and those that must not.
  std::string requests() const {
    std::string s;
    if (global_resync_day) s += "d";
    if (global_resync_week) s += "w";
    if (global_resync_month) s += "m";
    if (global_resync_total) s += "t";
    return s;
  }
  // Reads amy's counters back from the file, so that a reset made in memory alone would not pass.
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  quota_node stored() {
    quota_node q{};
    EXPECT_EQ(quota_read_low(offsets[0] / USER_RECORD_SIZE * QUOTA_RECORD_SIZE, &q), QUOTA_RECORD_SIZE);
    return q;
  }
};

TEST_F(CycleTest, TenMinuteMarksRebuildTheTables) {
  prime_at(local(2026, 3, 11, 12, 9));
  pass_at(local(2026, 3, 11, 12, 10));
  EXPECT_STREQ(global_tuud[0], "amy");
  // Blanks the result of 12:10, so a second rebuild could not go unnoticed.
  memset(global_tops, 0, sizeof global_tops);
  pass_at(local(2026, 3, 11, 12, 11));
  EXPECT_STREQ(global_tuud[0], "") << "12:11 rebuilds nothing";
  EXPECT_EQ(requests(), "");
}

TEST_F(CycleTest, MidnightsOfSundaysAndFirstsRequestTheirResets) {
  // A midnight asks for the day and the total, a Sunday adds the week and a first adds the month.
  // Weekdays count from 1 for Sunday, which makes the Thursday 5 and the Wednesday of the last
  // case 4.
  struct {
    time_t before, at;
    const char *want;
    int dow, dom;
  } const cases[] = {
      {local(2026, 3, 11, 23, 59), local(2026, 3, 12, 0, 0), "dt", 5, 12},   // a Thursday
      {local(2026, 3, 14, 23, 59), local(2026, 3, 15, 0, 0), "dwt", 1, 15},  // a Sunday
      {local(2026, 2, 28, 23, 59), local(2026, 3, 1, 0, 0), "dwmt", 1, 1},   // a Sunday and the first
      {local(2026, 3, 31, 23, 59), local(2026, 4, 1, 0, 0), "dmt", 4, 1},
  };
  for (const auto &c : cases) {
    prime_at(c.before);
    // Starts from another value, so the 0 expected below has to come from the pass.
    global_hourofday = 23;
    pass_at(c.at);
    EXPECT_EQ(requests(), c.want) << c.want;
    EXPECT_EQ(global_hourofday, 0);
    EXPECT_EQ(global_dayofweek, c.dow);
    EXPECT_EQ(global_dayofmonth, c.dom);
    // No further pass applies these requests before the next case, so they are cleared by hand.
    global_resync_day = global_resync_week = global_resync_month = global_resync_total = 0;
  }
}

TEST_F(CycleTest, FebruaryHasItsLeapDays) {
  // 2000 is divisible by 400 and leaps, 2100 is divisible by 100 but not by 400 and does not; 2024
  // and 2026 are the ordinary cases.
  struct {
    int year, days;
  } const cases[] = {{2000, 29}, {2024, 29}, {2100, 28}, {2026, 28}};
  for (const auto &c : cases) {
    prime_at(local(c.year, 1, 31, 23, 59));
    pass_at(local(c.year, 2, 1, 0, 0));
    EXPECT_EQ(global_daysinmonth, c.days) << c.year;
  }
}

TEST_F(CycleTest, TheNextPassAppliesTheResetAfterNewdayCarriedTheDay) {
  global_update_all();  // start-up: the day totals from the day counters
  EXPECT_EQ(global_ubd, 5 * MiB);
  EXPECT_EQ(global_ufd, 2u);
  EXPECT_EQ(global_usd, 3u);
  EXPECT_EQ(global_dbd, MiB);
  prime_at(local(2026, 3, 14, 23, 59));
  // At midnight the resets are merely requested: the quota file and the day totals still hold the
  // old day, while the log is already rotated.
  pass_at(local(2026, 3, 15, 0, 0));
  EXPECT_EQ(stored().bytes_up_day, 5 * MiB) << "the reset waits for the next pass";
  EXPECT_EQ(global_ubd, 5 * MiB);
  EXPECT_EQ(rotated(), 1);
  snprintf(global_tuud[0], sizeof global_tuud[0], "leader");  // what the midnight rebuild left
  // One minute past midnight is no ten-minute mark, so the tables are not rebuilt and the name set
  // above is what gets carried over to global_yuud.
  pass_at(local(2026, 3, 15, 0, 1));
  EXPECT_EQ(requests(), "");
  // The 15th is a Sunday but not a first, so the day and week counters go to 0 and the month
  // counter keeps its 8.
  quota_node q = stored();
  EXPECT_EQ(q.bytes_up_day, 0u);
  EXPECT_EQ(q.bytes_up_week, 0u);
  EXPECT_EQ(q.bytes_up_month, 8u);
  EXPECT_EQ(global_ubd, 0u);
  EXPECT_EQ(global_ufd, 0u);
  EXPECT_EQ(global_dbd, 0u);
  EXPECT_STREQ(global_yuud, "leader");
}

TEST_F(CycleTest, ALatePassCatchesUpOnceOnEveryBoundary) {
  prime_at(local(2026, 3, 13, 23, 55));  // a Friday
  global_hourofday = 23;
  pass_at(local(2026, 3, 16, 0, 7));  // Monday: Saturday, Sunday and Monday began meanwhile
  // 00:07 is no ten-minute mark itself; the rebuild is due because such marks were passed since
  // 23:55.
  EXPECT_STREQ(global_tuud[0], "amy") << "the missed rebuild ran";
  EXPECT_EQ(requests(), "dwt");
  EXPECT_EQ(rotated(), 1) << "one rotation however many days";
  EXPECT_EQ(global_hourofday, 0);
  EXPECT_EQ(global_dayofweek, 2);

  // 1 February 2026 is a Sunday, so this gap holds a new week and a new month at once, although
  // the pass itself runs on the 2nd.
  prime_at(local(2026, 1, 30, 22, 0));
  pass_at(local(2026, 2, 2, 3, 0));  // over the end of January and a Sunday
  EXPECT_EQ(requests(), "dwmt");
  EXPECT_EQ(global_daysinmonth, 28);
  EXPECT_EQ(global_hourofday, 3);
}

TEST_F(CycleTest, AClockSetBackResetsNoPeriodTwice) {
  prime_at(local(2026, 3, 14, 23, 59));
  pass_at(local(2026, 3, 15, 0, 0));
  pass_at(local(2026, 3, 15, 0, 1));  // applied
  // The hour follows the clock back, but a period that has begun stays begun. When the same
  // midnight comes a second time, it causes neither a request nor another rotation.
  pass_at(local(2026, 3, 14, 23, 58));
  EXPECT_EQ(global_hourofday, 23);
  pass_at(local(2026, 3, 15, 0, 0));
  EXPECT_EQ(requests(), "");
  EXPECT_EQ(rotated(), 1);
  pass_at(local(2026, 3, 16, 0, 0));  // the next day comes as it should
  EXPECT_EQ(requests(), "dt");
}

TEST_F(CycleTest, StartingAtMidnightResetsAndRotatesNothing) {
  // A start takes the current day, week and month as already begun, even at midnight on a Sunday.
  // Otherwise a restart at that moment would wipe counters. The tables and the calendar values are
  // still filled in.
  global_clock_set(local(2026, 3, 15, 0, 0));
  global_update_all();
  EXPECT_EQ(requests(), "");
  EXPECT_EQ(rotated(), 0);
  EXPECT_EQ(stored().bytes_up_day, 5 * MiB);
  EXPECT_STREQ(global_tuud[0], "amy");
  EXPECT_EQ(global_dayofweek, 1);
  EXPECT_EQ(global_daysinmonth, 31);
  pass_at(local(2026, 3, 15, 0, 1));
  EXPECT_EQ(requests(), "");
}

// Housekeeping comes every interval; a clock set back restarts the count rather than
// waiting until the old time comes round again.
TEST(Housekeeping, DueEveryIntervalAndAfterAClockSetBack) {
  // 1059 is 59 seconds after the last run and too early; 1060 is due and becomes the new last
  // time.
  time_t last = 1000;
  EXPECT_EQ(main_housekeeping_due(1059, &last, 60), 0);
  EXPECT_EQ(main_housekeeping_due(1060, &last, 60), 1);
  EXPECT_EQ(last, 1060);
  // A day back is not due at once, but the last time moves back with the clock, which is why 60
  // seconds later it is due again.
  EXPECT_EQ(main_housekeeping_due(1060 - 86400, &last, 60), 0);
  EXPECT_EQ(main_housekeeping_due(1060 - 86400 + 60, &last, 60), 1);
}

}  // namespace
