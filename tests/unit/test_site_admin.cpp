// Arithmetic, paths, words and the stored charge record of the administration commands.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "groups.h"
#include "site_account.h"
#include "site_nuke.h"

// Tables of inputs and exact results pin down the helpers behind the administration commands. The
// tests share no state, so their order does not matter. The amount, charge, path and record
// helpers return 0 or -1 and deliver their value through a pointer, so a test looks at the code
// first and at the value after it. The record test is a chain: it encodes two charges, decodes
// them, then damages the same bytes step by step.
TEST(SiteAdmin, CreditAmountsInMegabytesFitSigned64Bits) {
  // This is 8796093022207, the largest megabyte count whose bytes fit; one more would be 2^63 and
  // is refused. 18446744073709551616 is 2^64, which a wrapping parse would read as 0.
  const int64_t max_mb = INT64_MAX >> 20;
  struct {
    const char *word;
    int rc;
    int64_t bytes;
  } cases[] = {
      {"5", 0, 5 << 20},
      {"+5", 0, 5 << 20},
      {"-5", 0, 5 << 20},
      {"abc", 0, 0},
      {"--5", 0, 0},
      {"+ 5", 0, 0},
      {"8796093022207", 0, max_mb << 20},
      {"8796093022208", -1, 0},
      {"18446744073709551616", -1, 0},
  };
  for (auto &c : cases) {
    // No row expects -7, so a call that returned 0 without writing the amount would show up.
    int64_t bytes = -7;
    EXPECT_EQ(site_mb_bytes(c.word, &bytes), c.rc) << c.word;
    if (c.rc == 0) {
      EXPECT_EQ(bytes, c.bytes) << c.word;
    }
  }
}

TEST(SiteAdmin, OldAllLevelAndOutrankedRights) {
  EXPECT_EQ(site_level(1023), -1);
  EXPECT_EQ(site_level(0x200), 0x200);
  login_node op{};
  // The operator holds 0x300: 0x200 lies within it, 0x400 does not.
  op.account.level = 0x100 | 0x200;
  EXPECT_FALSE(site_outranked(&op, 0x200));
  EXPECT_TRUE(site_outranked(&op, 0x400));
  EXPECT_TRUE(site_outranked(&op, 1023));  // a stored 1023 is every right
  op.account.level = 1023;
  EXPECT_FALSE(site_outranked(&op, -1));
}

TEST(SiteAdmin, NukeMultipliersAreDecimalWholeNumbers) {
  struct {
    const char *word;
    int want;
  } cases[] = {{"0", 0},   {"3", 3}, {"2147483647", 2147483647}, {"2147483648", -1}, {"-1", -1}, {"+3", -1},
               {"3x", -1}, {"", -1}, {"00000000003", -1},        {" 3", -1}};
  // Eleven digits are refused even where the value is just 3.
  for (auto &c : cases) EXPECT_EQ(nuke_multiplier(c.word), c.want) << c.word;
  EXPECT_EQ(nuke_multiplier(nullptr), -1);
}

TEST(SiteAdmin, NukeChargesNeverOverflowNorTurnIntoGifts) {
  int64_t charge;
  EXPECT_EQ(nuke_charge_of(1 << 20, 3, 2, &charge), 0);
  EXPECT_EQ(charge, 6 << 20);
  EXPECT_EQ(nuke_charge_of(1 << 20, -1, 2, &charge), 0);
  EXPECT_EQ(charge, 0);
  EXPECT_EQ(nuke_charge_of(1 << 20, 3, 0, &charge), 0);
  EXPECT_EQ(charge, 0);
  // 2^40 * 2 * (2^31 - 1) is about 2^72, far beyond the signed range.
  EXPECT_EQ(nuke_charge_of(1ULL << 40, 2, 2147483647, &charge), -1);
  EXPECT_EQ(nuke_charge_of(UINT64_MAX, 1, 1, &charge), -1);
  // INT64_MAX / 3 drops a remainder of 1, so three times it is INT64_MAX - 1 and fits; starting
  // one byte higher gives INT64_MAX + 2.
  EXPECT_EQ(nuke_charge_of(INT64_MAX / 3, 3, 1, &charge), 0);
  EXPECT_EQ(nuke_charge_of(INT64_MAX / 3 + 1, 3, 1, &charge), -1);
}

TEST(SiteAdmin, ReleasePathsFoldWithoutLeavingTheRoot) {
  struct {
    const char *cwd, *arg;
    int rc;
    const char *want;
  } cases[] = {
      {"/", "mp3/rel", 0, "/mp3/rel"},     {"/mp3", "rel", 0, "/mp3/rel"},
      {"/mp3", "../tv/rel", 0, "/tv/rel"}, {"/mp3", "/tv//rel/", 0, "/tv/rel"},
      {"/mp3", "./rel/.", 0, "/mp3/rel"},  {"/", "..", -1, nullptr},
      {"/", "../x", -1, nullptr},          {"/mp3", "rel/../../..", -1, nullptr},
      {"/mp3", "/..", -1, nullptr},        {"/", "/", 0, "/"},
  };
  for (auto &c : cases) {
    std::string out;
    EXPECT_EQ(nuke_resolve(c.cwd, c.arg, &out), c.rc) << c.cwd << " " << c.arg;
    // A null want marks a refused path, whose output is left unchecked. "rel/../../.." from /mp3
    // climbs to /mp3, then to /, then fails on the step above it.
    if (c.want) {
      EXPECT_EQ(out, c.want) << c.cwd << " " << c.arg;
    }
  }
}

TEST(SiteAdmin, ReasonsBecomeOneFileNameComponent) {
  EXPECT_EQ(nuke_reason_name("bad crc", 255), "bad crc");
  // Slashes and control bytes become underscores one for one; dots may stay, since without a slash
  // they cannot climb.
  EXPECT_EQ(nuke_reason_name("a/../b\x01\x7f", 255), "a_.._b__");
  EXPECT_EQ(nuke_reason_name(std::string(300, 'r').c_str(), 200).size(), 200u);
}

TEST(SiteAdmin, ChargeRecordReadsBackAndRefusesDamage) {
  std::vector<nuke_charge> in = {{"bob", "grp", 2, 4 << 20, 24 << 20}, {"longername12", "other", 1, 5, INT64_MAX}};
  std::vector<unsigned char> raw = nuke_record_encode(3, 2, in);
  ASSERT_EQ(raw.size(), NUKE_RECORD_HEADER + 2 * NUKE_RECORD_ENTRY);
  EXPECT_EQ(memcmp(raw.data(), "NK01", 4), 0);
  // The numbers start at offsets 4, 8 and 12 with their lowest byte first.
  EXPECT_EQ(raw[4], 3);
  EXPECT_EQ(raw[8], 2);
  EXPECT_EQ(raw[12], 2);
  std::vector<nuke_charge> out;
  ASSERT_EQ(nuke_record_decode(raw.data(), raw.size(), &out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].user, "longername12");
  EXPECT_EQ(out[1].group, "other");
  EXPECT_EQ(out[1].charge, INT64_MAX);
  EXPECT_EQ(out[0].files, 2u);
  EXPECT_EQ(out[0].bytes, 4u << 20);
  EXPECT_EQ(nuke_record_decode(raw.data(), raw.size() - 1, &out), -1);
  raw[12] = 3;  // a count that the size does not hold
  EXPECT_EQ(nuke_record_decode(raw.data(), raw.size(), &out), -1);
  raw[0] = 'X';
  EXPECT_EQ(nuke_record_decode(raw.data(), raw.size(), &out), -1);
}

TEST(SiteAdmin, GroupNamesRefuseCommasAndGlobs) {
  for (const char *bad : {"a,b", "a*", "a?", "[ab]", "a b", "a/b", "twelvecharsx", ""})
    EXPECT_FALSE(group_name_valid(bad, GROUP_NAME_MAX)) << bad;
  EXPECT_TRUE(group_name_valid("staff-01", GROUP_NAME_MAX));
}
