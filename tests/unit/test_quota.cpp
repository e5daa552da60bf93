// Quota record layout, shared references and write-back.
#include "account_fixture.h"

#include <ctime>

#include "dbutil.h"

namespace {

using Quota = AccountTest;

// A zeroed holder whose account sits at the given index of the user file. The quota code has to
// turn that position into the same index of the quota file: index 3 gives 3 * USER_RECORD_SIZE
// here, and the tests below expect a quota offset of 3 * 408.
login_node holder_at(int index) {
  login_node h{};
  h.account.offset = static_cast<int64_t>(index) * USER_RECORD_SIZE;
  return h;
}

// Gives the fields distinct values, so two swapped fields or a wrong width show up at a definite
// offset in the table.
TEST(QuotaRecord, BytesSitAtTheirOffsets) {
  quota_node q{};
  q.offset = 3 * 408;
  q.dirty = 1;
  q.ref_count = 5;
  q.daily = 0x11111111;
  q.bytes_down = 0x0102030405060708ull;
  q.bytes_up = 0x1112131415161718ull;
  q.ratio = -1;
  q.time_limit = 60;
  // The node points to itself so that a pointer leaking into the record would show; the table
  // expects zero at 48.
  q.next = &q;
  q.files_up = 21;
  q.seconds_down = 24;
  q.nuked_bytes = 0x2526272829ull;
  q.got_nuked_files = 26;
  q.got_nuked_bytes = 27;
  q.files_up_day = 28;
  q.highest_bytes_up_day = 29;
  q.times_topdown_day = 30;
  q.files_up_week = 31;
  q.times_topdown_week = 32;
  q.files_up_month = 33;
  q.bytes_down_month = 34;
  q.times_topdown_month = 35;
  q.time_on_day = 36;
  q.time_on_alltime = 37;
  q.last_nuked = 1700000000;
  q.login_times = 38;
  q.num_active_retr = 2;
  q.num_active_stor = 3;
  q.credits = -5 * 1048576LL;
  // Reserved elements are carried through as well: notused1[3] lands at 360 and notused5[8] at
  // 400, with four zero bytes filling the record up to 408.
  q.notused1[3] = 39;
  q.notused5[8] = 40;
  unsigned char raw[QUOTA_RECORD_SIZE];
  dbutil_quota_encode(&q, raw);
  std::string b(reinterpret_cast<char *>(raw), sizeof(raw));
  const struct {
    size_t off, len;
    uint64_t v;
  } want[] = {
      {0, 8, 3 * 408},
      {8, 4, 0},
      {12, 4, 0},
      {16, 4, 0x11111111},
      {20, 4, 0},
      {24, 8, 0x0102030405060708ull},
      {32, 8, 0x1112131415161718ull},
      {40, 4, 0xFFFFFFFF},
      {44, 4, 60},
      {48, 4, 0},
      {52, 4, 21},
      {64, 4, 24},
      {72, 8, 0x2526272829ull},
      {80, 4, 26},
      {84, 4, 0},
      {88, 8, 27},
      {96, 4, 28},
      {100, 4, 0},
      {120, 8, 29},
      {160, 4, 30},
      {164, 4, 31},
      {224, 4, 32},
      {228, 4, 33},
      {264, 8, 34},
      {288, 4, 35},
      {292, 4, 36},
      {304, 4, 37},
      {308, 4, 1700000000},
      {312, 4, 38},
      {316, 4, 0},
      {320, 4, 0},
      {324, 4, 0},
      {328, 8, static_cast<uint64_t>(-5 * 1048576LL)},
      {360, 8, 39},
      {400, 4, 40},
      {404, 4, 0},
  };
  // Values are compared unsigned at the stored width, so a ratio of -1 reads as 0xFFFFFFFF over 4
  // bytes, while the negative credits are sign-extended over 8.
  for (const auto &w : want) EXPECT_EQ(le_at(b, w.off, w.len), w.v) << "offset " << w.off;

  // Reading a hand-made record back: runtime fields come back cleared.
  quota_node r;
  dbutil_quota_decode(raw, &r);
  EXPECT_EQ(r.bytes_down, q.bytes_down);
  EXPECT_EQ(r.ratio, -1);
  EXPECT_EQ(r.credits, -5 * 1048576LL);
  EXPECT_EQ(r.last_nuked, 1700000000);
  EXPECT_EQ(r.times_topdown_month, 35u);
  EXPECT_EQ(r.notused5[8], 40u);
  // Encoding left these runtime fields zero, so the first decode could not tell clearing from
  // copying. With 0x7F planted in dirty, ref_count, next and both active counters, the decoder has
  // to discard what it finds.
  raw[8] = raw[12] = raw[48] = raw[316] = raw[320] = 0x7F;
  dbutil_quota_decode(raw, &r);
  EXPECT_EQ(r.dirty, 0);
  EXPECT_EQ(r.ref_count, 0);
  EXPECT_EQ(r.next, nullptr);
  EXPECT_EQ(r.num_active_retr, 0);
  EXPECT_EQ(r.num_active_stor, 0);
}

TEST_F(Quota, TwoHoldersShareOneRecord) {
  open_files();
  add_user("alice");
  login_node a = holder_at(0), b = holder_at(0);
  ASSERT_EQ(quota_new(&a), 0);
  ASSERT_EQ(quota_new(&b), 0);
  // A return of 0 does not prove that a record is attached: quota_new also returns 0 with a null
  // quota when there is no quota file.
  ASSERT_NE(a.quota, nullptr);
  EXPECT_EQ(a.quota, b.quota);
  EXPECT_EQ(a.quota->ref_count, 2);
  EXPECT_EQ(a.quota->ratio, 3);
  EXPECT_EQ(quota_getquota(&b), a.quota);

  a.quota->credits = 12345;
  a.quota->dirty = 1;
  quota_exit(&a);  // first release writes and keeps the record
  EXPECT_EQ(le_at(read_file(quotafile), 328, 8), 12345u);
  // The shared node has to outlive the first release, because b still points to it; just the count
  // drops, from 2 to 1.
  ASSERT_EQ(quota_getquota(&b), b.quota);
  EXPECT_EQ(b.quota->ref_count, 1);
  EXPECT_EQ(b.quota->dirty, 0);

  b.quota->files_up = 9;
  b.quota->dirty = 1;
  quota_exit(&b);  // last release writes and frees
  EXPECT_EQ(quota_getquota(&b), nullptr);
  EXPECT_EQ(quota_node_head, nullptr);
  EXPECT_EQ(le_at(read_file(quotafile), 52, 4), 9u);
}

TEST_F(Quota, SyncWritesDirtyRecords) {
  open_files();
  add_user("alice");
  add_user("bob");
  login_node a = holder_at(0), b = holder_at(1);
  ASSERT_EQ(quota_new(&a), 0);
  ASSERT_EQ(quota_new(&b), 0);
  b.quota->bytes_up = 777;
  b.quota->dirty = 1;
  a.quota->bytes_up = 555;  // changed but not marked: stays in memory
  quota_sync();
  std::string f = read_file(quotafile);
  // Record 1 starts at 408 and bytes_up lies 32 bytes in, so bob's 777 is read at 440.
  EXPECT_EQ(le_at(f, 408 + 32, 8), 777u);
  EXPECT_EQ(le_at(f, 32, 8), 0u);
  EXPECT_EQ(b.quota->dirty, 0);
  quota_exit(&a);
  quota_exit(&b);
}

TEST_F(Quota, FailedWriteLeavesTheRecordDirty) {
  // On Linux /dev/full reads as zero bytes and fails writes with "no space", so a record can be
  // loaded but never written back.
  set_setting(server_quotafile, "/dev/full");
  ASSERT_EQ(user_open(), 0);
  ASSERT_EQ(quota_open(), 0);
  login_node a = holder_at(0);
  ASSERT_EQ(quota_new(&a), 0);
  ASSERT_NE(a.quota, nullptr);
  a.quota->credits = 1;
  a.quota->dirty = 1;
  quota_sync();
  // The mark has to survive a failed write, or the change would be dropped from later syncs.
  EXPECT_EQ(a.quota->dirty, 1);
  EXPECT_EQ(quota_update_low(a.quota), 0);
  // Unmarked by hand so that the release does not count the record as still waiting to be written.
  a.quota->dirty = 0;
  quota_exit(&a);
}

TEST_F(Quota, RecordsAfterAGapLandAtTheirOwnPosition) {
  open_files();
  login_node h = holder_at(3);
  ASSERT_EQ(quota_new(&h), 0);  // past the end: a zeroed record
  ASSERT_NE(h.quota, nullptr);
  EXPECT_EQ(h.quota->offset, 3 * 408);
  EXPECT_EQ(h.quota->credits, 0);
  h.quota->credits = 42;
  h.quota->dirty = 1;
  quota_exit(&h);
  std::string f = read_file(quotafile);
  // Record 3 starts at 1224 and ends at 1632, so one write extends the file to four whole records
  // and the three skipped ones read as zeros.
  ASSERT_EQ(f.size(), 4u * 408);
  EXPECT_EQ(le_at(f, 3 * 408 + 328, 8), 42u);
  EXPECT_EQ(le_at(f, 3 * 408, 8), 3u * 408);
  EXPECT_EQ(f.substr(0, 3 * 408), std::string(3 * 408, '\0'));
}

TEST_F(Quota, AWrongStoredOffsetIsIgnored) {
  std::string f(2 * 408, '\0');
  f[408 + 40] = 7;  // ratio of record 1; its stored offset says 0
  write_file(quotafile, f);
  open_files();
  login_node h = holder_at(1);
  ASSERT_EQ(quota_new(&h), 0);
  // The position comes from the holder's index. Had the stored 0 been believed, the new ratio
  // would land at byte 40, in record 0, instead of byte 448.
  EXPECT_EQ(h.quota->offset, 408);
  EXPECT_EQ(h.quota->ratio, 7);
  h.quota->ratio = 8;
  h.quota->dirty = 1;
  quota_exit(&h);
  f = read_file(quotafile);
  EXPECT_EQ(le_at(f, 40, 4), 0u);
  EXPECT_EQ(le_at(f, 408 + 40, 4), 8u);
  // Writing the record back also puts the right offset into it.
  EXPECT_EQ(le_at(f, 408, 8), 408u);
}

TEST_F(Quota, OnlyTheLogoutReleaseChargesTime) {
  open_files();
  add_user("alice");
  server_userquotatime = 60;
  login_node s = holder_at(0);
  // Ninety minutes of session against a limit of 60: the charge has to stop at 0, since the
  // unsigned limit would otherwise wrap to a huge value.
  s.account.time = time(nullptr) - 90 * 60;
  login_node other = holder_at(0);
  other.account.time = s.account.time;
  ASSERT_EQ(quota_new(&s), 0);
  ASSERT_EQ(quota_new(&other), 0);
  s.quota->time_limit = 60;
  quota_exit(&other);  // a command's release charges nothing
  EXPECT_EQ(s.quota->time_limit, 60u);
  quota_exit_logout(&s);
  EXPECT_EQ(le_at(read_file(quotafile), 44, 4), 0u);

  // 30 minutes off 100 leave 70.
  ASSERT_EQ(quota_new(&s), 0);
  s.quota->time_limit = 100;
  // The extra 5 seconds are dropped when whole minutes are counted, and they keep the charge at 30
  // if the clock ticks between here and the logout.
  s.account.time = time(nullptr) - 30 * 60 - 5;
  quota_exit_logout(&s);
  EXPECT_EQ(le_at(read_file(quotafile), 44, 4), 70u);

  // With userquotatime below 0 nothing is charged.
  server_userquotatime = -1;
  // The login time is still more than 30 minutes back, so a charge would be visible as a limit
  // below 70.
  ASSERT_EQ(quota_new(&s), 0);
  quota_exit_logout(&s);
  EXPECT_EQ(le_at(read_file(quotafile), 44, 4), 70u);
}

TEST_F(Quota, WithoutAQuotaFileNothingIsHeld) {
  set_setting(server_quotafile, "");
  open_files();
  login_node h = holder_at(0);
  // Running without quotas is not an error: the call succeeds and the holder simply has no record,
  // which quota_exit then has to accept.
  EXPECT_EQ(quota_new(&h), 0);
  EXPECT_EQ(h.quota, nullptr);
  EXPECT_EQ(quota_getquota(&h), nullptr);
  quota_exit(&h);
  EXPECT_EQ(quota_addnew(&h.account, 3), 0);
  EXPECT_FALSE(file_exists(quotafile));
}

TEST_F(Quota, AddnewWritesAFreshRecord) {
  open_files();
  login_node h = holder_at(2);
  // Index 2 makes the file three records long, with 816 stored as the record's own offset and the
  // ratio of -1 as four 0xFF bytes.
  ASSERT_EQ(quota_addnew(&h.account, -1), 0);
  std::string f = read_file(quotafile);
  ASSERT_EQ(f.size(), 3u * 408);
  EXPECT_EQ(le_at(f, 2 * 408, 8), 2u * 408);
  EXPECT_EQ(le_at(f, 2 * 408 + 40, 4), 0xFFFFFFFFu);
}

TEST_F(Quota, BadlySizedFileIsRefusedAndLeftAlone) {
  // 817 bytes is two records and one byte over. Opening has to fail without cutting or padding the
  // file, so the contents are compared afterwards.
  std::string junk(408 * 2 + 1, 'q');
  write_file(quotafile, junk);
  EXPECT_LT(quota_open(), 0);
  EXPECT_FALSE(quota_isopen());
  EXPECT_EQ(read_file(quotafile), junk);
}

}  // namespace
