// Rate caps per handle, per rate group and global, counted against a held clock.
#include "weft_fixture.h"

#include <string>

namespace {

class Wgroup : public WeftTest {
 protected:
  // A binary handle reading in 4 KB pieces, with 64 KB waiting at its peer.
  weft_t reader(weft_rec *rec, int *peer) {
    weft_buffersize(4096);
    weft_t h = weft_test_pair(rec, peer);
    keep(*peer);
    weft_enable_binary(h);
    weft_test_write(*peer, std::string(65536, 'r'));
    return h;
  }
  // A check in the second before kClock: the group was in use, so kClock
  // opens with a whole budget.
  static void busy_before(weft_t h) {
    weft_global_time = kClock - 1;
    wgroup_in_allowed(h);
    wgroup_out_allowed(h);
  }
  static constexpr time_t kClock = 1700000000;
};

TEST_F(Wgroup, GroupReadsInBurstsOfOneSecond) {
  weft_rec rec;
  int peer;
  weft_t h = reader(&rec, &peer);
  int gid = weft_group_new();
  ASSERT_GT(gid, 0);
  weft_group_rate_in(gid, 10);
  weft_group_add(h, gid);

  busy_before(h);
  weft_global_time = kClock;
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 3u * 4096);  // above 10 KB only after the third
  EXPECT_FALSE(weft_io_read_allowed(h));
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 3u * 4096);

  weft_global_time = kClock + 1;
  EXPECT_TRUE(weft_io_read_allowed(h));
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 6u * 4096);

  weft_group_remove(h, gid + 1);  // another group: stays
  EXPECT_EQ(h->group, gid);
  weft_group_remove(h, gid);
  EXPECT_EQ(h->group, 0);
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 65536u);
}

// Over any run of seconds a group passes at most its cap per whole second
// passed plus one read: the partial second it starts in and the bytes of the
// read that crossed a budget are not given twice.
TEST_F(Wgroup, GroupBudgetCarriesOverAndStartsSpent) {
  weft_rec rec;
  int peer;
  weft_t h = reader(&rec, &peer);
  int gid = weft_group_new();
  weft_group_rate_in(gid, 10);
  weft_group_add(h, gid);

  struct step {
    time_t at;
    size_t reads;  // all reads so far
  } steps[] = {
      {kClock, 1},      // idle group: the partial second passes one read
      {kClock + 1, 3},  // 4096 owed from before, two reads to cross 10 KB
      {kClock + 2, 6},  // 2048 owed, three reads
      {kClock + 3, 8},  // 4096 owed again
      {kClock + 6, 9},  // unused for two seconds: idle again, one read
      {kClock + 7, 11},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(testing::Message() << "second " << st.at - kClock);
    weft_global_time = st.at;
    weft_io_read(h);
    weft_io_read(h);
    EXPECT_EQ(rec.binary().size(), st.reads * 4096);
    EXPECT_FALSE(weft_io_read_allowed(h));
  }
}

// A transfer in its user's group and in the group of all transfers: both caps
// hold at once, whichever is tighter, and both count every byte.
TEST_F(Wgroup, UserGroupUnderTotalGroup) {
  struct nest_case {
    const char *name;
    int user_cap, total_cap;
    size_t reads_a, reads_b;  // in one second, a first, then b of another user
  } cases[] = {
      {"user tighter", 10, 100, 3, 3},   // each user 3 reads, total far off
      {"total tighter", 100, 10, 3, 0},  // a spends the total, b gets nothing
      {"total between", 10, 18, 3, 2},   // a stops at its user cap, b at the total
      {"no user cap", 0, 10, 3, 0},     {"no total cap", 10, 0, 3, 3},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    weft_rec rec_a, rec_b;
    int peer_a, peer_b;
    weft_t a = reader(&rec_a, &peer_a);
    weft_t b = reader(&rec_b, &peer_b);
    int user_a = weft_group_new(), user_b = weft_group_new(), total = weft_group_new();  // fresh counters
    weft_group_rate_in(user_a, k.user_cap);
    weft_group_rate_in(user_b, k.user_cap);
    weft_group_rate_in(total, k.total_cap);
    weft_group_add(a, user_a);
    weft_group_add_outer(a, total);
    weft_group_add(b, user_b);
    weft_group_add_outer(b, total);
    EXPECT_EQ(a->group, user_a);  // the second group leaves the first in place
    EXPECT_EQ(a->outer_group, total);

    busy_before(a);
    busy_before(b);
    weft_global_time = kClock;
    weft_io_read(a);
    weft_io_read(b);
    EXPECT_EQ(rec_a.binary().size(), k.reads_a * 4096);
    EXPECT_EQ(rec_b.binary().size(), k.reads_b * 4096);
    EXPECT_EQ(wgroup_list[user_a].current_in, static_cast<int64_t>(k.reads_a * 4096));
    EXPECT_EQ(wgroup_list[total].current_in, static_cast<int64_t>((k.reads_a + k.reads_b) * 4096));

    weft_group_remove(a, total);  // out of the total group, still in its user's
    EXPECT_EQ(a->outer_group, 0);
    EXPECT_EQ(a->group, user_a);
    weft_group_remove(a, user_a);
    weft_group_remove(b, user_b);
    weft_group_remove(b, total);
    weft_close(a);
    weft_close(b);
  }
}

// The output side: the total group alone gives WEFT_BUFFER_USED, the user's
// group being far off.
TEST_F(Wgroup, TotalGroupHoldsOutputOfAUserGroup) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  int user = weft_group_new(), total = weft_group_new();
  weft_group_rate_out(user, 1000);
  weft_group_rate_out(total, 10);
  weft_group_add(h, user);
  weft_group_add_outer(h, total);
  busy_before(h);
  weft_global_time = kClock;
  std::string block(4096, 'o');
  for (int i = 0; i < 3; i++) {
    std::string copy = block;
    weft_output(h, copy.data(), static_cast<int>(copy.size()));
    EXPECT_EQ(rec.count(WEFT_BUFFER_USED), i == 2 ? 1 : 0) << "write " << i;
  }
  EXPECT_EQ(wgroup_list[user].current_out, 3 * 4096);
  EXPECT_EQ(wgroup_list[total].current_out, 3 * 4096);
  weft_global_time = kClock + 1;
  EXPECT_TRUE(wgroup_out_allowed(h));  // a new second's budget
}

TEST_F(Wgroup, GlobalInputCapCountsOnlyWhileSet) {
  weft_rec rec;
  int peer;
  weft_t h = reader(&rec, &peer);
  weft_global_rate_in(4);
  busy_before(h);
  weft_global_time = kClock;
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 2u * 4096);
  EXPECT_EQ(wgroup_list[0].current_in, 2 * 4096);

  weft_global_rate_in(0);
  weft_io_read(h);
  EXPECT_EQ(rec.binary().size(), 65536u);
  EXPECT_EQ(wgroup_list[0].current_in, 2 * 4096);  // no longer counted
}

TEST_F(Wgroup, OwnCapComparesTheWholeAverage) {
  struct own_case {
    bytes_t bytes;
    time_t elapsed;
    int cap;
    bool allowed;
  } cases[] = {
      {100 * 1024, 2, 50, false},     // exactly the cap holds back
      {100 * 1024 - 1, 2, 50, true},  // 49.99 KB/s counts as 49
      {60 * 1024, 0, 50, false},      // less than a second counts as one
      {0, 0, 1, true},
      {1u << 30, 100000, 0, true},  // no cap
  };
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_global_time = kClock;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes in " << c.elapsed << " s, cap " << c.cap);
    h->time_start = kClock - c.elapsed;
    h->bytes_in = h->bytes_out = c.bytes;
    weft_rate_in(h, c.cap);
    weft_rate_out(h, c.cap);
    EXPECT_EQ(wgroup_in_allowed(h) != 0, c.allowed);
    EXPECT_EQ(wgroup_out_allowed(h) != 0, c.allowed);
  }
}

TEST_F(Wgroup, OwnOutputCapGivesUsedOnceThenEmpty) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_rate_out(h, 50);
  weft_global_time = time(nullptr);
  h->time_start = weft_global_time - 2;
  h->bytes_out = 300 * 1024;  // far above 50 KB/s even a second later
  char a[] = "a", b[] = "b";
  EXPECT_EQ(weft_output(h, a, 1), 1);
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 1);
  EXPECT_EQ(h->rate_out_capped, 1);
  EXPECT_EQ(weft_output(h, b, 1), 1);  // sent anyway, no second event
  EXPECT_EQ(rec.count(WEFT_BUFFER_USED), 1);
  weft_poll(1000, 0);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 0);

  h->time_start = weft_global_time - 100000;  // the average has dropped
  weft_poll(1000, 0);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 1);
  EXPECT_EQ(h->rate_out_capped, 0);
  weft_poll(1000, 0);
  EXPECT_EQ(rec.count(WEFT_BUFFER_EMPTY), 1);
  EXPECT_EQ(weft_test_drain(peer), "ab");
}

TEST_F(Wgroup, GroupOutputCapOfTheSecond) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  int gid = weft_group_new();
  weft_group_rate_out(gid, 10);
  weft_group_add(h, gid);
  busy_before(h);
  weft_global_time = kClock;
  EXPECT_TRUE(wgroup_out_allowed(h));  // a check opens the second's count
  std::string block(4096, 'o');
  for (int i = 0; i < 3; i++) {
    std::string copy = block;
    weft_output(h, copy.data(), static_cast<int>(copy.size()));
    EXPECT_EQ(rec.count(WEFT_BUFFER_USED), i == 2 ? 1 : 0) << "write " << i;
  }
  EXPECT_EQ(wgroup_list[gid].current_out, 3 * 4096);
}

TEST_F(Wgroup, GroupIdsAndTheTable) {
  EXPECT_EQ(wgroup_allocated, 0);
  for (int i = 1; i <= 255; i++) ASSERT_EQ(weft_group_new(), i);
  EXPECT_EQ(wgroup_allocated, 256);
  EXPECT_EQ(weft_group_new(), 256);  // the table grows
  EXPECT_EQ(wgroup_allocated, 512);

  weft_group_rate_in(7, 33);
  weft_group_free(7);
  weft_group_free(-3);  // outside: ignored
  weft_group_free(100000);
  EXPECT_EQ(weft_group_new(), 7);
  EXPECT_EQ(wgroup_list[7].cps_in, 33u);  // a reused id keeps its caps

  weft_group_rate_in(0, 99);  // group 0 only through the global calls
  EXPECT_EQ(wgroup_list[0].cps_in, 0u);
  weft_global_rate_out(12);
  EXPECT_EQ(wgroup_list[0].cps_out, 12u);

  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_group_add(h, 5);
  weft_group_add(h, -1);     // the id of a failed weft_group_new
  weft_group_add(h, 10000);  // beyond the table
  EXPECT_EQ(h->group, 5);
  weft_group_add(h, 9);
  EXPECT_EQ(h->group, 9);
}

TEST_F(Wgroup, FreeReleasesTheTable) {
  weft_global_rate_in(5);
  EXPECT_GT(weft_group_new(), 0);
  weft_free();
  EXPECT_EQ(wgroup_list, nullptr);
  EXPECT_EQ(wgroup_allocated, 0);
  EXPECT_EQ(wgroup_global_in, 0u);
  ASSERT_EQ(weft_init(), 0);
  EXPECT_EQ(weft_group_new(), 1);
}

TEST_F(Wgroup, CountersAndAverages) {
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  weft_global_time = kClock;
  h->time_start = kClock;
  h->bytes_in = 2048;
  h->bytes_out = 0;
  float in = -1, out = -1;
  weft_get_cps(h, &in, &out);  // came up in this second: nothing written
  EXPECT_EQ(in, -1.0f);
  EXPECT_EQ(out, -1.0f);

  h->time_start = kClock - 2;
  weft_get_cps(h, &in, &out);
  EXPECT_FLOAT_EQ(in, 1.0f);
  EXPECT_FLOAT_EQ(out, 0.0f);
  weft_get_cps(h, nullptr, &out);
  EXPECT_EQ(weft_get_duration(h), 2);
  EXPECT_EQ(weft_get_duration(nullptr), 0);

  bytes_t bi = 0, bo = 7;
  weft_get_bytes(h, &bi, nullptr);
  EXPECT_EQ(bi, 2048u);
  weft_get_bytes(nullptr, &bi, &bo);
  EXPECT_EQ(bo, 7u);
}

}  // namespace
