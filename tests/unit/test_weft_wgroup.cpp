// Rate caps per handle, per rate group and global, counted against a held clock.
#include "weft_fixture.h"

#include <string>

namespace {

class Wgroup : public WeftTest {
  protected:
    // A binary handle reading in 4 KB pieces, with 64 KB waiting at its peer.
    weft_t reader(weft_rec *rec, int *peer)
    {
        weft_buffersize(4096);
        weft_t h = weft_test_pair(rec, peer);
        keep(*peer);
        weft_enable_binary(h);
        weft_test_write(*peer, std::string(65536, 'r'));
        return h;
    }
    static constexpr time_t kClock = 1700000000;
};

TEST_F(Wgroup, GroupReadsInBurstsOfOneSecond)
{
    weft_rec rec;
    int peer;
    weft_t h = reader(&rec, &peer);
    int gid = weft_group_new();
    ASSERT_GT(gid, 0);
    weft_group_rate_in(gid, 10);
    weft_group_add(h, gid);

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

TEST_F(Wgroup, GlobalInputCapCountsOnlyWhileSet)
{
    weft_rec rec;
    int peer;
    weft_t h = reader(&rec, &peer);
    weft_global_rate_in(4);
    weft_global_time = kClock;
    weft_io_read(h);
    EXPECT_EQ(rec.binary().size(), 2u * 4096);
    EXPECT_EQ(wgroup_list[0].current_in, 2 * 4096);

    weft_global_rate_in(0);
    weft_io_read(h);
    EXPECT_EQ(rec.binary().size(), 65536u);
    EXPECT_EQ(wgroup_list[0].current_in, 2 * 4096);  // no longer counted
}

TEST_F(Wgroup, OwnCapComparesTheWholeAverage)
{
    struct own_case {
        bytes_t bytes;
        time_t elapsed;
        int cap;
        bool allowed;
    } cases[] = {
        {100 * 1024, 2, 50, false},      // exactly the cap holds back
        {100 * 1024 - 1, 2, 50, true},   // 49.99 KB/s counts as 49
        {60 * 1024, 0, 50, false},       // less than a second counts as one
        {0, 0, 1, true},
        {1u << 30, 100000, 0, true},     // no cap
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

TEST_F(Wgroup, OwnOutputCapGivesUsedOnceThenEmpty)
{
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

TEST_F(Wgroup, GroupOutputCapOfTheSecond)
{
    weft_rec rec;
    int peer;
    weft_t h = weft_test_pair(&rec, &peer);
    keep(peer);
    int gid = weft_group_new();
    weft_group_rate_out(gid, 10);
    weft_group_add(h, gid);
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

TEST_F(Wgroup, GroupIdsAndTheTable)
{
    EXPECT_EQ(wgroup_allocated, 0);
    for (int i = 1; i <= 255; i++)
        ASSERT_EQ(weft_group_new(), i);
    EXPECT_EQ(wgroup_allocated, 256);
    EXPECT_EQ(weft_group_new(), 256);  // the table grows
    EXPECT_EQ(wgroup_allocated, 512);

    weft_group_rate_in(7, 33);
    weft_group_free(7);
    weft_group_free(-3);      // outside: ignored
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

TEST_F(Wgroup, FreeReleasesTheTable)
{
    weft_global_rate_in(5);
    EXPECT_GT(weft_group_new(), 0);
    weft_free();
    EXPECT_EQ(wgroup_list, nullptr);
    EXPECT_EQ(wgroup_allocated, 0);
    EXPECT_EQ(wgroup_global_in, 0u);
    ASSERT_EQ(weft_init(), 0);
    EXPECT_EQ(weft_group_new(), 1);
}

TEST_F(Wgroup, CountersAndAverages)
{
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
