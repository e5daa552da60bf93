// Transfer accounting: download verdicts, charges, upload counts, credit awards,
// STAT lines, the new-day allowance and the period resets.
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "account_fixture.h"
#include "check.h"
#include "data.h"
#include "log.h"
#include "reply_fixture.h"
#include "weft_core.h"

namespace {

// Typed as 64 bits so that products such as 5 * GiB, which exceed 32 bits, are computed without
// overflow.
constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;
// A fixed clock: SetUp copies it into weft_global_time, and transfer durations are measured back
// from it.
constexpr time_t kClock = 1700000000;

// Fixture with alice logged in, her quota record held, and one data node tied to her login. Tests
// set the record and the node's byte counts by hand, call a quota function, then look at the
// record, the control replies and a private transfer log.
class Accounting : public AccountTest {
 protected:
  reply_session s;  // alice's control connection
  // Refers into the session, so replies sent to this login are the ones s.take() returns.
  login_node &t = s.login;
  data_node d{};
  std::string xferlog;

  void SetUp() override {
    AccountTest::SetUp();
    open_files();
    weft_global_time = kClock;
    // The offset returned here links the login to its quota record, so it has to be stored before
    // quota_new is called.
    int64_t off = add_user("alice");
    t.account.offset = off;
    snprintf(t.account.user, sizeof(t.account.user), "alice");
    ASSERT_EQ(quota_new(&t), 0);
    ASSERT_NE(t.handle, nullptr);
    d.login = &t;
    // Heap copy, because TearDown frees it and some tests free and replace it.
    d.name = strdup("/site/incoming/file.rar");
    xferlog = dir + "/xfer.log";
    log_filexfer = fopen(xferlog.c_str(), "w");
    // These day counters are process-wide and would carry over from an earlier test;
    // DownloadEndCharges compares them with exact totals.
    global_dbd = global_dfd = global_dsd = 0;
    global_ubd = global_ufd = global_usd = 0;
  }

  void TearDown() override {
    // Handles and the quota record go back before the connection core and the account files are
    // shut down. Both are tested first, since a test may already have released them.
    if (d.handle) connections_release(d.handle);
    if (t.quota) quota_exit(&t);
    free(d.name);
    weft_free();
    if (log_filexfer) fclose(log_filexfer);
    log_filexfer = nullptr;
    check_free();
    AccountTest::TearDown();
  }

  // A data socket that moved the given bytes over the given seconds.
  void moved(uint64_t in, uint64_t out, time_t seconds) {
    int peer;
    // Adopts a real socket, but nothing is sent over it: the far end is closed at once and the
    // counters are filled in directly.
    d.handle = weft_test_adopt(&d, &peer);
    ASSERT_NE(d.handle, nullptr);
    close(peer);
    d.handle->bytes_in = in;
    d.handle->bytes_out = out;
    // Starting the transfer the given seconds before the fixed clock makes its duration exact.
    d.handle->time_start = kClock - seconds;
  }

  std::string xfer() {
    // The log is buffered by stdio, while read_file opens it by path, so unflushed lines would be
    // missed.
    fflush(log_filexfer);
    return read_file(xferlog);
  }

  int retr(uint64_t size) {
    struct stat st {};
    // No file is created for the download; the size in this structure stands in for one.
    st.st_size = static_cast<off_t>(size);
    return quota_retr(&d, &st);
  }
};

TEST_F(Accounting, DownloadVerdicts) {
  // One download request per row. The daily allowance is tried first and has to cover the whole
  // file: 100 bytes against 100 gives verdict 2, while 99 falls through to the credits. A ratio of
  // -1 gives 4 whatever the credits are, enough credits give 3, and 0 refuses. Credits of -1
  // refuse even a file of size 0, so the comparison has to be signed.
  struct retr_case {
    const char *name;
    int setting_ratio, setting_daily;
    uint32_t daily;
    int ratio;
    int64_t credits;
    uint64_t size;
    int verdict;
  } cases[] = {
      {"unaccounted", -1, -1, 0, 3, 0, 100, 1},
      {"allowance covers", 3, 10, 100, 3, 0, 100, 2},
      {"allowance short, no credits", 3, 10, 99, 3, 0, 100, 0},
      {"allowance setting off", 3, -1, 1000, 3, 0, 100, 0},
      {"leech", 3, -1, 0, -1, -5, 100, 4},
      {"credits cover", 3, -1, 0, 3, 100, 100, 3},
      {"ratio 0 needs credits", 3, -1, 0, 0, 99, 100, 0},
      {"negative credits", 3, -1, 0, 3, -1, 0, 0},
      {"5 GiB against 10 MiB allowance", 3, 0, 10 * MiB, 3, static_cast<int64_t>(5 * GiB), 5 * GiB, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server_userquotaratio = c.setting_ratio;
    server_userquotadaily = c.setting_daily;
    t.quota->daily = c.daily;
    t.quota->ratio = c.ratio;
    t.quota->credits = c.credits;
    // Discards earlier output, so that the reply checked below belongs to this row alone.
    s.take();
    EXPECT_EQ(retr(c.size), c.verdict);
    // A refusal names the file without its directory, and the other verdicts send nothing.
    if (c.verdict == 0)
      EXPECT_EQ(s.take(),
                "550 You do not have enough quota for file file.rar size " + std::to_string(c.size) + " bytes\r\n");
    else
      EXPECT_EQ(s.take(), "");
  }
}

TEST_F(Accounting, FreeFilesAndMissingRecords) {
  check_add(strdup("*.nfo"), strdup("FREE"), 0);
  free(d.name);
  d.name = strdup("/site/rel/info.nfo");
  // With no credits the FREE rule is the one thing that can let this file through.
  t.quota->credits = 0;
  EXPECT_EQ(retr(1000), 5);
  // The mark stays on the data node and is what later lets quota_retr_close count the bytes
  // without charging them.
  EXPECT_TRUE(d.type & DATA_FREE);

  // Without a quota record the download is refused, and the client is told.
  quota_exit(&t);
  // Cleared so that the next request finds no record and TearDown does not release it a second
  // time.
  t.quota = nullptr;
  free(d.name);
  d.name = strdup("/site/rel/a.rar");
  EXPECT_EQ(retr(1000), 0);
  EXPECT_EQ(s.take().substr(0, 4), "550 ");
}

TEST_F(Accounting, DownloadEndCharges) {
  // One finished download per row. The allowance pays first and the credits pay the rest: 5 GiB
  // against a 10 MiB allowance and 6 GiB of credits empties the allowance and leaves 1 GiB + 10
  // MiB. The bytes have already been sent, so credits may go below zero, as 100 - 1000 = -900
  // shows.
  struct charge_case {
    const char *name;
    int ratio;
    uint32_t daily;
    int64_t credits;
    uint64_t bytes;
    bool free_file;
    uint32_t daily_after;
    int64_t credits_after;
  } cases[] = {
      {"credits pay", 3, 0, static_cast<int64_t>(10 * MiB), 4 * MiB, false, 0, static_cast<int64_t>(6 * MiB)},
      {"allowance pays first", 3, static_cast<uint32_t>(8 * MiB), 0, 4 * MiB, false, static_cast<uint32_t>(4 * MiB), 0},
      {"allowance overflow", 3, static_cast<uint32_t>(10 * MiB), static_cast<int64_t>(6 * GiB), 5 * GiB, false, 0,
       static_cast<int64_t>(6 * GiB - (5 * GiB - 10 * MiB))},
      {"credits go negative", 3, 0, 100, 1000, false, 0, -900},
      {"ratio 0 is not charged", 0, 0, 5000, 1000, false, 0, 5000},
      {"leech is not charged", -1, 0, 0, 1000, false, 0, 0},
      {"free file is not charged", 3, 0, 5000, 1000, true, 0, 5000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    quota_node *q = t.quota;
    q->ratio = c.ratio;
    q->daily = c.daily;
    q->credits = c.credits;
    // The same record serves the whole loop and its counters keep growing, so each row checks the
    // difference.
    uint64_t before = q->bytes_down;
    uint32_t files = q->files_down_day;
    d.type = DATA_RETR | (c.free_file ? DATA_FREE : 0);
    d.accounted = 0;
    // Marks the node as holding one of the active downloads set on the next line, which the close
    // has to give back.
    d.counted = 1;
    q->num_active_retr = 1;
    moved(0, c.bytes, 4);
    quota_retr_close(&d);
    EXPECT_EQ(q->num_active_retr, 0);
    EXPECT_EQ(q->daily, c.daily_after);
    EXPECT_EQ(q->credits, c.credits_after);
    EXPECT_EQ(q->bytes_down - before, c.bytes);  // counted even when free
    EXPECT_EQ(q->files_down_day, files + 1);
    // The next row adopts a new socket into d.handle, so the old one has to go first.
    connections_release(d.handle);
    d.handle = nullptr;
  }
  // Seven rows of 4 seconds each: 7 files and 28 seconds, free and unlimited downloads included.
  EXPECT_EQ(t.files_down_login, 7u);
  EXPECT_EQ(global_dfd, 7u);
  EXPECT_EQ(global_dsd, 28u);
}

TEST_F(Accounting, DownloadLogLineAndNothingForNoBytes) {
  t.quota->credits = static_cast<int64_t>(GiB);
  d.type = DATA_RETR;
  // A connection that moved no bytes is treated as no download at all, with no count and no log
  // line.
  moved(0, 0, 2);
  quota_retr_close(&d);
  EXPECT_EQ(t.quota->files_down, 0u);
  EXPECT_EQ(xfer(), "");
  connections_release(d.handle);

  // 2048 bytes over 2 seconds is 1024 bytes a second, logged as 1.00.
  moved(0, 2048, 2);
  quota_retr_close(&d);
  std::string line = xfer();
  ASSERT_GT(line.size(), 25u);
  // ctime stamp, then the line
  EXPECT_NE(line.find("RETR alice (null) (none) 2048 1.00 /site/incoming/file.rar\n"), std::string::npos) << line;

  // Unaccounted downloads: no counters, no line.
  server_userquotaratio = -1;
  // With ratio and allowance both switched off, closing the same 2048-byte transfer again has to
  // leave the counters as they were.
  server_userquotadaily = -1;
  uint32_t files = t.quota->files_down;
  quota_retr_close(&d);
  EXPECT_EQ(t.quota->files_down, files);
}

TEST_F(Accounting, UploadEndCountsWhateverTheRatio) {
  // The settings that stop downloads from being counted are off here too, yet uploads still have
  // to be counted.
  server_userquotaratio = -1;
  server_userquotadaily = -1;
  d.type = DATA_STOR;
  d.counted = 1;
  t.quota->num_active_stor = 1;
  // 3 MiB over 3 seconds is 1 MiB a second, which the log line shows as 1024.00.
  moved(3 * MiB, 0, 3);
  quota_stor_close(&d);
  EXPECT_EQ(t.quota->num_active_stor, 0);
  EXPECT_EQ(d.bytes, 3 * MiB);
  EXPECT_EQ(t.quota->bytes_up, 3 * MiB);
  EXPECT_EQ(t.quota->bytes_up_week, 3 * MiB);
  EXPECT_EQ(t.quota->files_up_month, 1u);
  EXPECT_EQ(t.quota->seconds_up, 3u);
  EXPECT_EQ(t.bytes_up_login, 3 * MiB);
  EXPECT_EQ(global_ubd, 3 * MiB);
  // Ending an upload just counts it. Credits are granted separately, through quota_stor_award.
  EXPECT_EQ(t.quota->credits, 0);  // nothing earned here
  EXPECT_NE(xfer().find("STOR alice (null) (none) 3145728 1024.00 /site/incoming/file.rar\n"), std::string::npos);

  // A second close of a node that gave its count back does not go below 0.
  quota_stor_close(&d);
  EXPECT_EQ(t.quota->num_active_stor, 0);
}

TEST_F(Accounting, CreditAward) {
  check_filetest_struct item{};
  item.quota = t.quota;
  snprintf(item.user, sizeof(item.user), "alice");
  // The award is bytes times ratio, and a ratio of 0 or below earns nothing. An award that does
  // not fit is dropped whole instead of being cut to the maximum: adding 2 to INT64_MAX - 1 would
  // pass the limit by one, so the credits stay unchanged.
  struct award_case {
    int ratio;
    uint64_t bytes;
    int64_t start, after;
  } cases[] = {
      {3, MiB, 0, static_cast<int64_t>(3 * MiB)},
      {0, MiB, 5, 5},
      {-1, MiB, 5, 5},
      {3, 0, 5, 5},
      {2, 1, INT64_MAX - 1, INT64_MAX - 1},  // would overflow: refused
      {1000, UINT64_MAX / 2, 0, 0},          // product would overflow: refused
      {1, 1, -10, -9},
  };
  for (const auto &c : cases) {
    // The ratio used is the one carried by the item. The record's own ratio stays the same through
    // the loop, yet the rows with 0 and -1 earn nothing.
    item.ratio = c.ratio;
    item.bytes = c.bytes;
    t.quota->credits = c.start;
    quota_stor_award(&item);
    EXPECT_EQ(t.quota->credits, c.after) << "ratio " << c.ratio << " bytes " << c.bytes;
  }
  item.quota = nullptr;
  quota_stor_award(&item);  // no record: nothing
}

TEST_F(Accounting, StatLines) {
  // Chosen to exercise the wording and the units: login 2 reads "2nd", 51200 bytes is 50KB, a
  // limit of 1 is the singular "minute", and 5 GiB of credits is 5120Mb.
  t.quota->login_times = 2;
  t.quota->credits = static_cast<int64_t>(5 * GiB);
  t.quota->bytes_up = 3 * MiB;
  server_userquotadaily = 100;
  t.quota->daily = 51200;
  server_userquotatime = 30;
  t.quota->time_limit = 1;
  quota_status(&t);
  EXPECT_EQ(s.take(),
            "230-This is your 2nd login.\r\n"
            "230-alice has 50KB of daily quota, 1 minute time left and 5120Mb download ratio.\r\n"
            "230-alice has uploaded 3.00 Mbytes and downloaded 0.00 Mbytes.\r\n");

  server_userquotadaily = -1;
  server_userquotatime = -1;
  // A debt has to print as a negative number, not as a huge unsigned one.
  t.quota->credits = -static_cast<int64_t>(2 * MiB);
  quota_status(&t);
  std::string r = s.take();
  EXPECT_NE(r.find("230-alice has unlimited daily quota, unlimited time and -2Mb download ratio.\r\n"),
            std::string::npos)
      << r;
  // With a ratio of -1 the credit balance is left out of the line altogether.
  t.quota->ratio = -1;
  quota_status(&t);
  EXPECT_NE(s.take().find("unlimited d/l ratio.\r\n"), std::string::npos);
}

TEST_F(Accounting, NewDayAtLogin) {
  server_userquotadaily = 200;
  server_userquotatime = 60;
  struct tm tm_now {};
  // Years count from 1900 and months from 0, so this is 10 February 2024. Noon keeps one hour
  // earlier on the same date and 24 hours earlier on the day before.
  tm_now.tm_year = 124;
  tm_now.tm_mon = 1;
  tm_now.tm_mday = 10;
  tm_now.tm_hour = 12;
  // Lets mktime work out whether daylight saving applies in the local zone.
  tm_now.tm_isdst = -1;
  time_t today = mktime(&tm_now);
  struct day_case {
    const char *name;
    time_t previous;
    bool renewed;
  } cases[] = {
      {"same day", today - 3600, false},
      {"yesterday", today - 86400, true},
      {"same day of last year", today - 365 * 86400, false},  // 10 February 2023
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers from the day before, unlike the fresh values, so the checks can tell a renewal
    // from no change.
    t.quota->daily = 5;
    t.quota->time_limit = 1;
    t.account.time = today;
    user_record record{};
    // The stored record supplies the previous login and the account the current one; the two dates
    // are compared.
    record.time = c.previous;
    quota_logincheck(&t, &record);
    // The daily setting is in kilobytes and the record in bytes, so 200 becomes 204800. The time
    // limit is copied as it stands.
    EXPECT_EQ(t.quota->daily, c.renewed ? 200u * 1024 : 5u);
    EXPECT_EQ(t.quota->time_limit, c.renewed ? 60u : 1u);
  }
}

TEST_F(Accounting, PeriodResetsMemoryAndFile) {
  // bob is stored only; alice is held in memory.
  login_node bob{};
  bob.account.offset = add_user("bob");
  snprintf(bob.account.user, sizeof(bob.account.user), "bob");
  ASSERT_EQ(quota_new(&bob), 0);
  bob.quota->bytes_up = 700;
  bob.quota->bytes_up_day = 70;
  bob.quota->files_down_week = 7;
  bob.quota->bytes_down_month = 77;
  // Without the mark the release would not write these values, and the file pass of the reset
  // would have nothing to clear.
  bob.quota->dirty = 1;
  quota_exit(&bob);  // written and freed

  quota_node *q = t.quota;
  q->bytes_up = 100;
  q->bytes_down = 50;
  q->bytes_up_day = 10;
  q->seconds_down_day = 11;
  q->bytes_up_week = 12;
  q->files_up_month = 13;
  q->dirty = 1;
  quota_sync();
  // The file now says 100 and memory says 1000. Totals have to take the held record once: 1000 +
  // 700, not 100 + 700 and not the sum of all three.
  q->bytes_up = 1000;  // memory newer than the file: the memory copy counts
  q->dirty = 1;

  snprintf(global_tuud[0], sizeof(global_tuud[0]), "leader");
  global_tubd[0] = 4242;
  // The flags choose which periods end in the next call, so the weekly counters have to survive
  // this first pass.
  global_resync_day = global_resync_total = 1;
  global_resync_week = global_resync_month = 0;
  quota_top_clear();
  EXPECT_EQ(global_total_bytes_up, 1000u + 700u);
  EXPECT_EQ(global_total_bytes_down, 50u);
  EXPECT_EQ(q->bytes_up_day, 0u);
  EXPECT_EQ(q->seconds_down_day, 0u);
  EXPECT_EQ(q->bytes_up_week, 12u);
  EXPECT_STREQ(global_yuud, "leader");
  EXPECT_EQ(global_yubd, 4242u);

  // Bob was not in memory during the reset, so reading him again shows whether his stored record
  // was cleared.
  ASSERT_EQ(quota_new(&bob), 0);
  EXPECT_EQ(bob.quota->bytes_up_day, 0u);
  EXPECT_EQ(bob.quota->files_down_week, 7u);
  quota_exit(&bob);

  global_resync_day = global_resync_total = 0;
  global_resync_week = global_resync_month = 1;
  quota_top_clear();
  EXPECT_EQ(q->bytes_up_week, 0u);
  EXPECT_EQ(q->files_up_month, 0u);
  ASSERT_EQ(quota_new(&bob), 0);
  EXPECT_EQ(bob.quota->files_down_week, 0u);
  EXPECT_EQ(bob.quota->bytes_down_month, 0u);
  // Period resets leave the all-time counters alone.
  EXPECT_EQ(bob.quota->bytes_up, 700u);
  quota_exit(&bob);
  // The flags are process-wide and would make a later test's reset clear more than it asked for.
  global_resync_week = global_resync_month = 0;
}

// A period that ends takes entry 0 of its own upload and download tables, every
// column, names cut to fit; the other periods' leaders stay as they were.
TEST_F(Accounting, LeadersComeFromTheirOwnPeriod) {
  // References to the globals of one period, so that day, week and month go through the same
  // checks. The first members are the running tables and the leader_ members are where entry 0 has
  // to arrive.
  struct period {
    int &resync;
    char (&up_user)[10][14];
    uint32_t (&up_files)[10];
    char (&down_group)[10][14];
    uint64_t (&down_bytes)[10];
    char (&down_tagline)[10][34];
    char (&leader_up_user)[14];
    uint32_t &leader_up_files;
    char (&leader_down_group)[14];
    uint64_t &leader_down_bytes;
    char (&leader_down_tagline)[34];
  } const periods[] = {
      {global_resync_day, global_tuud, global_tufd, global_tdgd, global_tdbd, global_tdtd, global_yuud, global_yufd,
       global_ydgd, global_ydbd, global_ydtd},
      {global_resync_week, global_tuuw, global_tufw, global_tdgw, global_tdbw, global_tdtw, global_yuuw, global_yufw,
       global_ydgw, global_ydbw, global_ydtw},
      {global_resync_month, global_tuum, global_tufm, global_tdgm, global_tdbm, global_tdtm, global_yuum, global_yufm,
       global_ydgm, global_ydbm, global_ydtm},
  };
  global_resync_day = global_resync_week = global_resync_month = global_resync_total = 0;
  for (size_t i = 0; i < std::size(periods); i++) {
    const period &p = periods[i];
    // Values differ by period: the day gets "up0" and 10 files, the week "up1" and 11. A leader
    // taken from another period's table is then recognisable.
    std::string user = "up" + std::to_string(i), tag = "tag" + std::to_string(i);
    snprintf(p.up_user[0], sizeof p.up_user[0], "%s", user.c_str());
    p.up_files[0] = 10 + static_cast<uint32_t>(i);
    // Fills all 14 bytes, so the copy has to stop after 13 characters and add the terminator
    // itself.
    memset(p.down_group[0], 'G', sizeof p.down_group[0]);  // no terminator
    p.down_bytes[0] = 1000 + i;
    snprintf(p.down_tagline[0], sizeof p.down_tagline[0], "%s", tag.c_str());
    // Entry 1 holds another name, which would show up if the wrong row were copied.
    snprintf(p.down_group[1], sizeof p.down_group[1], "second");
  }
  for (size_t i = 0; i < std::size(periods); i++) {
    for (const period &p : periods) {
      // Wiped before each pass, so that a leader written by a period whose flag is down is noticed
      // instead of looking like an earlier result.
      memset(p.leader_up_user, 0, sizeof p.leader_up_user);
      p.leader_up_files = 0;
    }
    // One flag is up for exactly one call, so any change to another period's leaders comes from
    // mixed-up tables.
    periods[i].resync = 1;
    quota_top_clear();
    periods[i].resync = 0;
    for (size_t j = 0; j < std::size(periods); j++) {
      const period &p = periods[j];
      if (j != i) {
        EXPECT_STREQ(p.leader_up_user, "") << i << " " << j;
        EXPECT_EQ(p.leader_up_files, 0u) << i << " " << j;
        continue;
      }
      EXPECT_EQ(std::string(p.leader_up_user), "up" + std::to_string(i));
      EXPECT_EQ(p.leader_up_files, 10 + i);
      EXPECT_EQ(std::string(p.leader_down_group), std::string(13, 'G'));
      EXPECT_EQ(p.leader_down_bytes, 1000 + i);
      EXPECT_EQ(std::string(p.leader_down_tagline), "tag" + std::to_string(i));
    }
  }
  // The tables are globals shared with the other tests, so the planted rows are removed again.
  for (const period &p : periods) {
    memset(p.up_user, 0, sizeof p.up_user);
    memset(p.down_group, 0, sizeof p.down_group);
    memset(p.down_tagline, 0, sizeof p.down_tagline);
    p.up_files[0] = 0;
    p.down_bytes[0] = 0;
  }
}

}  // namespace
