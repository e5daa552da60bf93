// Groups file and memberships.
#include "groups.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "account_fixture.h"
#include "global.h"
#include "log.h"
#include "weft.h"
#include "section.h"
#include "weft_misc.h"

namespace {

using bytes = std::vector<unsigned char>;

// Shifting writes the low byte first whatever the host's byte order, so the expected files do not
// depend on the machine. A negative argument arrives as its two's complement: -1 gives four bytes
// of 0xff.
void put32(bytes &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}
// The same low-byte-first order over eight bytes, for the traffic counters.
void put64(bytes &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A stored group record made by hand from the table's offsets.
bytes raw_group(const char *name, int gid, int usedslots, uint64_t up = 0) {
  // Everything not set below stays zero, which also terminates the name. The record is built
  // without the encoder so that an error shared by encoder and decoder cannot cancel itself out.
  bytes b(208, 0);
  memcpy(b.data(), name, strlen(name));
  put32(b, 16, gid);
  put32(b, 24, 10);         // totalslots
  put32(b, 28, usedslots);  // usedslots
  put32(b, 32, 2);          // leechslots
  put32(b, 36, 77);         // usedleechslots: recounted on load
  put32(b, 40, -1);         // maxlogins
  put32(b, 44, 3);          // maxratio
  put32(b, 48, 900);        // idle
  put64(b, 56, up);
  // The last of the eight counters, bytes_downloaded_day. All its bytes differ, so a shifted or
  // swapped read is noticed.
  put64(b, 112, 0x0102030405060708ULL);
  put32(b, 132, 0xdeadbeef);  // stale pointer slots are ignored
  put32(b, 136, 0xdeadbeef);
  return b;
}

// A member record has 48 bytes, with a stale pointer value at 40 that the loader has to ignore.
bytes raw_member(const char *name, int flags, int ratio) {
  bytes b(48, 0);
  memcpy(b.data(), name, strlen(name));
  put32(b, 16, flags);
  put32(b, 20, ratio);
  put32(b, 40, 0xdeadbeef);
  return b;
}

// Built from iterators and not from a C string, because the records are full of zero bytes.
std::string str(const bytes &b) { return std::string(b.begin(), b.end()); }

// The fields of a stored record, as the fixture's reader sees them.
void expect_fields(const unsigned char *record, size_t size, std::initializer_list<le_field> fields) {
  expect_le_fields(std::string(reinterpret_cast<const char *>(record), size), fields);
}

// The names come in list order, from the head, so the tests can check the order as well as the
// contents.
std::vector<std::string> group_names() {
  std::vector<std::string> v;
  for (group *g = groups_head; g; g = g->next) v.push_back(g->name);
  return v;
}

std::vector<std::string> member_names(group *g) {
  std::vector<std::string> v;
  for (group_member *m = g->members; m; m = m->next) v.push_back(m->name);
  return v;
}

// Each test works on its own groups file in the account fixture's directory. The group list is
// global to the process, so it is emptied before and after each test.
class Groups : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    path = dir + "/groups.db";
    // Set before any group is made, because group_add saves at once to the file named here.
    set_setting(server_groupfile, path);
    console_on = 1;
    group_free_all();
  }
  void TearDown() override {
    group_free_all();
    set_setting(server_groupfile, "");
    AccountTest::TearDown();
  }
  // Directory entries other than the groups file.
  std::vector<std::string> strays() {
    // Names the fixtures expect are left out, so whatever remains was left behind by a save or an
    // upgrade, such as an unfinished temporary file.
    std::vector<std::string> v;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "groups.db" && n != "users.db" && n != "quota.db") v.push_back(n);
    }
    closedir(d);
    return v;
  }
  // Returns what the loader printed and drops its result code; tests that need the code call
  // group_load themselves. The flush must come before the capture ends, or buffered text would be
  // missing from it.
  std::string load_captured() {
    testing::internal::CaptureStdout();
    group_load();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  std::string path;
};

// ---- record layouts ----

TEST(GroupRecord, EncodeWritesTheTableLayout) {
  group g;
  memset(&g, 0x5a, sizeof g);  // garbage everywhere the codec must not copy
  // Cleared separately because the whole name field is compared below, including the bytes after
  // "staff".
  memset(g.name, 0, sizeof g.name);
  strcpy(g.name, "staff");
  g.gid = 0x01020304;
  g.flags = 5;
  g.totalslots = 6;
  g.usedslots = 7;
  g.leechslots = 8;
  g.usedleechslots = 9;
  g.maxlogins = -1;
  g.maxratio = 3;
  g.idle = 900;
  uint64_t counters[8] = {1, 2, 3, 4, 5, 6, 7, 0x8877665544332211ULL};
  // Fills eight counters in one copy, which relies on them lying next to each other in the struct
  // from bytes_uploaded on. The last one is bytes_downloaded_day.
  memcpy(&g.bytes_uploaded, counters, sizeof counters);
  g.last_month = 1124;
  g.last_week = 2131124;
  g.last_day = 2631124;
  // Real addresses, so that the checks of the pointer slots prove that the encoder writes zeros
  // and not the pointers.
  g.members = reinterpret_cast<group_member *>(&g);
  g.next = &g;
  // The first and the last of each run of four unused fields are set. Their offsets, 140 and 152
  // for the 4-byte ones and 160 and 184 for the 8-byte ones, fix the places of those between.
  g.unused1 = 11;
  g.unused4 = 14;
  g.unused5 = 15;
  g.unused8 = 18;

  unsigned char b[GROUP_RECORD_SIZE];
  group_encode(&g, b);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 14), std::string("staff\0\0\0\0\0\0\0\0\0", 14));
  EXPECT_EQ(b[14] | b[15], 0);
  expect_fields(b, sizeof b,
                {{16, 4, 0x01020304u, "gid"},
                 {20, 4, 5, "flags"},
                 {24, 4, 6, "totalslots"},
                 {28, 4, 7, "usedslots"},
                 {32, 4, 8, "leechslots"},
                 {36, 4, 9, "usedleechslots"},
                 {40, 4, 0xffffffffu, "maxlogins"},
                 {44, 4, 3, "maxratio"},
                 {48, 4, 900, "idle"},
                 {52, 4, 0, "padding"},
                 {120, 4, 1124, "last_month"},
                 {124, 4, 2131124, "last_week"},
                 {128, 4, 2631124, "last_day"},
                 {132, 4, 0, "members slot"},
                 {136, 4, 0, "next slot"},
                 {140, 4, 11, "unused1"},
                 {152, 4, 14, "unused4"},
                 {156, 4, 0, "padding"},
                 {160, 8, 15, "unused5"},
                 {184, 8, 18, "unused8"}});
  // Counter i lies at 56 + 8 * i, so the eight fill bytes 56 to 119 and end right before
  // last_month at 120.
  for (size_t i = 0; i < 8; i++) expect_fields(b, sizeof b, {{56 + 8 * i, 8, counters[i], "byte counter"}});
  // Byte 119 is the last of the last counter and holds its highest byte, which confirms the
  // low-byte-first order without the fixture's reader.
  EXPECT_EQ(b[56 + 63], 0x88);
  for (int i = 192; i < 208; i++) EXPECT_EQ(b[i], 0) << "pointer slot byte " << i;

  // Left uninitialised on purpose of the checks below: the decoder has to set the pointers to null
  // itself, since a record carries none.
  group back;
  group_decode(&back, b);
  EXPECT_STREQ(back.name, "staff");
  EXPECT_EQ(back.gid, 0x01020304);
  EXPECT_EQ(back.maxlogins, -1);
  EXPECT_EQ(back.bytes_downloaded_day, counters[7]);
  EXPECT_EQ(back.last_day, 2631124u);
  EXPECT_EQ(back.members, nullptr);
  EXPECT_EQ(back.next, nullptr);
  EXPECT_EQ(back.unused8, 18u);
}

// The name has 12 characters, the longest a user name may have, and so leaves two zero bytes in
// its 14-byte field. The two flags together are stored as 3, and a ratio of -1 as four 0xff bytes.
TEST(GroupRecord, MemberEncodeWritesTheTableLayout) {
  group_member m;
  memset(&m, 0x5a, sizeof m);
  memset(m.name, 0, sizeof m.name);
  strcpy(m.name, "abcdefghijkl");
  m.flags = GROUP_MEMBER_CURRENT | GROUP_MEMBER_GADMIN;
  m.ratio = -1;
  m.unused1 = 1;
  m.unused2 = 2;
  m.unused3 = 0x1122334455667788ULL;
  m.next = &m;

  unsigned char b[GROUP_MEMBER_RECORD_SIZE];
  group_member_encode(&m, b);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 14), std::string("abcdefghijkl\0\0", 14));
  EXPECT_EQ(b[14] | b[15], 0);
  expect_fields(b, sizeof b,
                {{16, 4, 3, "flags"},
                 {20, 4, 0xffffffffu, "ratio"},
                 {24, 4, 1, "unused1"},
                 {28, 4, 2, "unused2"},
                 {32, 8, 0x1122334455667788ULL, "unused3"}});
  for (int i = 40; i < 48; i++) EXPECT_EQ(b[i], 0) << "next slot and padding byte " << i;

  group_member back;
  group_member_decode(&back, b);
  EXPECT_STREQ(back.name, "abcdefghijkl");
  EXPECT_EQ(back.flags, 3);
  EXPECT_EQ(back.ratio, -1);
  EXPECT_EQ(back.next, nullptr);
}

// All 14 bytes of the name are filled and no zero ends them. The decoder gives up the last
// character for the terminator, so 13 remain and strlen stays inside the field.
TEST(GroupRecord, DecodeTerminatesAFullNameField) {
  unsigned char b[GROUP_MEMBER_RECORD_SIZE] = {};
  memset(b, 'x', 14);
  group_member m;
  group_member_decode(&m, b);
  EXPECT_EQ(strlen(m.name), 13u);
}

// ---- loading ----

TEST_F(Groups, ReadsAHandMadeFile) {
  // After the four header bytes come the groups, each followed directly by its members. Nothing
  // separates them: usedslots alone tells the reader how many member records to take before the
  // next group, here 2 for alpha and 0 for beta.
  std::string file = "GR01" + str(raw_group("alpha", 4, 2, 12345)) + str(raw_member("bob", 1, -1)) +
                     str(raw_member("carol", 2, 5)) + str(raw_group("beta", 9, 0));
  write_file(path, file);
  std::string out = load_captured();
  EXPECT_NE(out.find("[groups]: Loading '" + path + "'...\n"), std::string::npos);
  EXPECT_NE(out.find("[groups]: Loaded 2 groups and 2 members from disk!\n"), std::string::npos);

  // Each record goes to the head of its list: the order is reversed.
  EXPECT_EQ(group_names(), (std::vector<std::string>{"beta", "alpha"}));
  group *a = group_find_byname("ALPHA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(member_names(a), (std::vector<std::string>{"carol", "bob"}));
  EXPECT_EQ(a->gid, 4);
  EXPECT_EQ(a->totalslots, 10);
  EXPECT_EQ(a->usedslots, 2);
  // The stored 77 is dropped. bob's ratio of -1 makes him a leech and carol's 5 does not, so the
  // count is 1.
  EXPECT_EQ(a->usedleechslots, 1) << "recounted from the members";
  EXPECT_EQ(a->maxlogins, -1);
  EXPECT_EQ(a->bytes_uploaded, 12345u);
  EXPECT_EQ(a->bytes_downloaded_day, 0x0102030405060708ULL);
  EXPECT_EQ(group_hasuser(a, "BOB")->flags, GROUP_MEMBER_CURRENT);
  EXPECT_EQ(group_hasuser(a, "carol")->ratio, 5);
  EXPECT_EQ(group_find_byname("beta")->members, nullptr);
}

// Four bytes are a complete file with an empty list, not a damaged one.
TEST_F(Groups, HeaderOnlyFileHasNoGroups) {
  write_file(path, "GR01");
  std::string out = load_captured();
  EXPECT_EQ(groups_head, nullptr);
  EXPECT_NE(out.find("[groups]: Loaded 0 groups and 0 members from disk!\n"), std::string::npos);
}

// A missing file is a normal first start, so saving stays allowed, unlike after a file that exists
// but cannot be opened. The first group_add then writes the header and one record, 4 + 208 bytes.
TEST_F(Groups, MissingFileStartsEmptyAndTheFirstSaveCreatesIt) {
  std::string out = load_captured();
  EXPECT_NE(out.find("[groups]: Unable to load, error opening '" + path + "'"), std::string::npos);
  EXPECT_EQ(groups_head, nullptr);
  ASSERT_EQ(group_add("staff", 5, 0, -1, 3, 900), 0);
  std::string file = read_file(path);
  ASSERT_EQ(file.size(), 4u + 208u);
  EXPECT_EQ(file.substr(0, 4), "GR01");
  EXPECT_EQ(file.substr(4, 6), std::string("staff\0", 6));
}

// The loader must lower usedslots from 3 to the 1 member it found. If the old count were saved,
// the next load would read whatever follows as two more members. The saved file is one header, one
// group and one member: 260 bytes.
TEST_F(Groups, ShortMemberListKeepsWhatWasReadAndStaysConsistent) {
  // usedslots says 3, only one member record follows, and half of another.
  std::string file = "GR01" + str(raw_group("alpha", 1, 3)) + str(raw_member("bob", 1, 3)) + "partial";
  write_file(path, file);
  std::string out = load_captured();
  EXPECT_NE(out.find("Corrupt groupfile"), std::string::npos);
  group *a = group_find_byname("alpha");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(member_names(a), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(a->usedslots, 1) << "the count follows the members actually read";

  ASSERT_EQ(group_save(), 0);
  EXPECT_EQ(read_file(path).size(), 4u + 208u + 48u);
  group_free_all();
  load_captured();
  ASSERT_NE(group_find_byname("alpha"), nullptr);
  EXPECT_EQ(group_find_byname("alpha")->usedslots, 1);
}

// Only 100 of beta's 208 bytes are there. The damage is reported, but groups read before it stay
// loaded.
TEST_F(Groups, PartialGroupRecordIsReportedAndTheRestKept) {
  std::string file = "GR01" + str(raw_group("alpha", 1, 0)) + str(raw_group("beta", 2, 0)).substr(0, 100);
  write_file(path, file);
  std::string out = load_captured();
  EXPECT_NE(out.find("[groups]: Corrupt groupfile: " + path), std::string::npos);
  EXPECT_EQ(group_names(), (std::vector<std::string>{"alpha"}));
}

// Each content fails in a different way: two newer versions, three bytes that cannot hold the
// header, and 100 bytes without a header. The last is taken for the headerless layout, whose group
// record alone needs 136 bytes, and so ends in a partial record.
TEST_F(Groups, RefusalMessagesNameTheProblem) {
  struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"GR03" + str(raw_group("alpha", 1, 0)), "[db] group DB version is FUTURE version -- STOP\n"},
      {"GR02", "FUTURE"},
      {"GR0", "shorter than its header"},
      {std::string(100, 'x'), "ends in a partial record"},
  };
  for (auto &c : cases) {
    write_file(path, c.content);
    testing::internal::CaptureStdout();
    // Called directly because the result code matters here, not only the text.
    int rc = group_load();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The load reports a stop and leaves the list empty. A save at this point would replace the
    // file by a bare header, which is why group_save has to fail as well and the content is read
    // again.
    EXPECT_EQ(rc, GROUP_LOAD_STOP) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(groups_head, nullptr) << c.message;
    // Nothing writes over a refused file.
    EXPECT_NE(group_save(), 0) << c.message;
    EXPECT_EQ(read_file(path), c.content);
  }
}

// ---- the headerless layout ----

// A group of the headerless layout: 136 bytes, then its 24-byte members.
bytes old_group(const char *name, int gid, int usedslots, uint64_t up) {
  // The name field is 12 bytes long here instead of 16, so gid to idle lie four bytes earlier than
  // in the new record: gid at 12 instead of 16, idle at 44 instead of 48. The counters begin at 48
  // instead of 56, because no padding is needed before them.
  bytes b(136, 0);
  memcpy(b.data(), name, strlen(name));
  put32(b, 12, gid);
  put32(b, 20, 10);  // totalslots
  put32(b, 24, usedslots);
  put32(b, 28, 2);    // leechslots
  put32(b, 36, -1);   // maxlogins
  put32(b, 44, 900);  // idle
  put64(b, 48, up);
  put64(b, 104, 0x0102030405060708ULL);  // bytes_downloaded_day
  put32(b, 120, 777);                    // last_day
  // An old pointer value, which the upgrade must not carry over.
  put32(b, 124, 0xdeadbeef);
  return b;
}

// The old member record has 24 bytes: name at 0, flags at 12, ratio at 16 and a stale pointer at
// 20.
bytes old_member(const char *name, int flags, int ratio) {
  bytes b(24, 0);
  memcpy(b.data(), name, strlen(name));
  put32(b, 12, flags);
  put32(b, 16, ratio);
  put32(b, 20, 0xdeadbeef);
  return b;
}

// A file without the "GR01" header is converted during the load. The old bytes stay untouched
// under the name with ".old", the new file takes the old name, and the loader then reads it in the
// usual way. The checks cover all three steps.
TEST_F(Groups, HeaderlessFileIsUpgradedBesideTheOldOne) {
  // beta claims two members but the file ends after one: the count follows what is there.
  std::string file = str(old_group("alpha", 4, 2, 12345)) + str(old_member("bob", GROUP_MEMBER_CURRENT, 3)) +
                     str(old_member("carol", GROUP_MEMBER_GADMIN, -1)) + str(old_group("beta", 9, 2, 1)) +
                     str(old_member("dave", 0, 5));
  write_file(path, file);
  std::string out = load_captured();
  EXPECT_NE(out.find(": new node 208/48, old 136/24\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[db] upgraded 2 groups, 3 members\nDone\n\n"), std::string::npos) << out;
  EXPECT_EQ(read_file(path + ".old"), file);
  std::string now = read_file(path);
  // One header, two groups and the three members really present: 4 + 416 + 144 = 564 bytes.
  ASSERT_EQ(now.size(), 4u + 2 * 208 + 3 * 48);
  EXPECT_EQ(now.substr(0, 4), "GR01");
  // The kept old file is the only extra entry, so the conversion left no temporary file behind.
  EXPECT_EQ(strays(), (std::vector<std::string>{"groups.db.old"}));
  // The loader went on with the new file.
  group *a = group_find_byname("alpha");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->gid, 4);
  EXPECT_EQ(a->totalslots, 10);
  EXPECT_EQ(a->maxlogins, -1);
  EXPECT_EQ(a->idle, 900);
  EXPECT_EQ(a->bytes_uploaded, 12345u);
  EXPECT_EQ(a->bytes_downloaded_day, 0x0102030405060708ULL);
  EXPECT_EQ(a->last_day, 777u);
  EXPECT_EQ(group_hasuser(a, "bob")->flags, GROUP_MEMBER_CURRENT);
  EXPECT_EQ(group_hasuser(a, "carol")->flags, GROUP_MEMBER_GADMIN);
  EXPECT_EQ(group_hasuser(a, "carol")->ratio, -1);
  group *b = group_find_byname("beta");
  ASSERT_NE(b, nullptr);
  // beta's claim of 2 was corrected to 1 in the new file. Otherwise the new loader would look for
  // a member that is not there.
  EXPECT_EQ(b->usedslots, 1);
  EXPECT_EQ(member_names(b), (std::vector<std::string>{"dave"}));
}

// Zero bytes are accepted as an empty list and may be saved over, while one to three bytes of a
// header, such as "GR0" above, stop the load.
TEST_F(Groups, EmptyFileHoldsNoGroups) {
  write_file(path, "");
  testing::internal::CaptureStdout();
  int rc = group_load();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(groups_head, nullptr);
  EXPECT_EQ(group_save(), 0);
}

// ---- saving ----

TEST_F(Groups, LoadSaveReversesOnceAndRestoresTwice) {
  // Loading puts each record at the head of its list and saving writes from the head, so one cycle
  // turns round the order of groups and of members within each group. A second cycle restores it.
  std::string file = "GR01" + str(raw_group("alpha", 1, 2)) + str(raw_member("bob", 1, 3)) +
                     str(raw_member("carol", 0, 3)) + str(raw_group("beta", 2, 1)) + str(raw_member("dave", 1, -1));
  write_file(path, file);
  load_captured();
  ASSERT_EQ(group_save(), 0);
  std::string once = read_file(path);
  ASSERT_EQ(once.size(), file.size());
  // The order is now beta, dave, alpha, carol, bob, at offsets 4, 212, 260, 468 and 516. Members
  // still follow their own group.
  EXPECT_EQ(once.substr(4, 4), "beta");
  EXPECT_EQ(once.substr(4 + 208, 4), "dave");
  EXPECT_EQ(once.substr(4 + 208 + 48, 5), "alpha");
  EXPECT_EQ(once.substr(4 + 208 + 48 + 208, 5), "carol");

  load_captured();
  ASSERT_EQ(group_save(), 0);
  std::string twice = read_file(path);
  EXPECT_EQ(twice.substr(4, 5), "alpha");
  EXPECT_EQ(twice.substr(4 + 208, 3), "bob");

  // The third save has to equal the first byte for byte, which shows that nothing but the order
  // changes in a cycle.
  load_captured();
  ASSERT_EQ(group_save(), 0);
  EXPECT_EQ(read_file(path), once) << "two more cycles give the same bytes";
}

// The keys of the current periods are written at save time, whatever the record held before;
// raw_group leaves them zero.
TEST_F(Groups, SaveStampsPeriodKeysAndZeroesPointerSlots) {
  write_file(path, "GR01" + str(raw_group("alpha", 1, 1)) + str(raw_member("bob", 1, 3)));
  load_captured();
  ASSERT_EQ(group_save(), 0);
  std::string f = read_file(path);
  // Skips the four header bytes, so the offsets below count from the start of the group record.
  // The member record follows at 208.
  const unsigned char *g = reinterpret_cast<const unsigned char *>(f.data()) + 4;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char key[32];
  // The key is month and years since 1900 written side by side and read as one number, so a
  // leading zero is lost: January 2024 gives "01124" and thus 1124. The day key puts the day in
  // front in the same way.
  snprintf(key, sizeof key, "%02d%02d", tm.tm_mon + 1, tm.tm_year);
  uint64_t month = strtoul(key, nullptr, 10);
  snprintf(key, sizeof key, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year);
  uint64_t day = strtoul(key, nullptr, 10);
  expect_fields(g, 208 + 48,
                {{120, 4, month, "last_month"},
                 {128, 4, day, "last_day"},
                 {132, 4, 0, "members slot"},
                 {136, 4, 0, "next slot"},
                 {208 + 40, 4, 0, "member's next slot"}});
}

// The mode must be set explicitly, not left to the umask. Mask 0 would take nothing away from a
// mode that is too open, and 0277 would reduce 0600 to 0400 and leave the owner unable to write.
TEST_F(Groups, SaveIsPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
    mode_t old = umask(mask);
    ASSERT_EQ(group_save(), 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
  }
}

// Three groups are saved properly, then the list grows in memory and the save is made to fail
// halfway. The file on disk must still be the one with three groups.
TEST_F(Groups, FailedSaveKeepsTheOldFile) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(group_add(("g" + std::to_string(i)).c_str(), 5, 0, -1, 3, 900), 0);
  std::string before = read_file(path);
  ASSERT_EQ(before.size(), 4u + 3 * 208u);
  // Linked in by hand because group_add would save after each one and the old file would not stay
  // at three groups. With 30 groups the new file needs 4 + 30 * 208 = 6244 bytes.
  for (int i = 3; i < 30; i++) {
    group *g = static_cast<group *>(calloc(1, sizeof(group)));
    snprintf(g->name, sizeof g->name, "x%d", i);
    g->next = groups_head;
    groups_head = g;
  }

  // Writes past 1000 bytes fail: the new file cannot be completed.
  struct rlimit old_limit;
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  // The default action of SIGXFSZ ends the process. When it is ignored, a write beyond the limit
  // returns an error instead, which is the case under test.
  void (*old_sig)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStdout();
  int r = group_save();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // Limit and signal are restored before the checks, so that a failing check cannot leave the
  // later tests under the limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_sig);

  EXPECT_LT(r, 0);
  EXPECT_NE(out.find("[groups]: Unable to save, error writing: "), std::string::npos);
  // The old content survives because the new one is not written over it directly, and the check
  // after this one shows that the unfinished copy is removed.
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(strays().empty()) << strays()[0];

  // The failure did not harm the list in memory: once the limit is gone, the same save succeeds
  // with all 30 groups.
  ASSERT_EQ(group_save(), 0);
  EXPECT_EQ(read_file(path).size(), 4u + 30 * 208u);
}

// A link to itself fails to open for root as well, which taking away the read permission would not
// achieve. Since the contents are unknown, later saves must refuse, or they would replace a file
// that may hold groups.
TEST_F(Groups, AFileThatExistsButCannotBeOpenedIsNeverOverwritten) {
  ASSERT_EQ(symlink("groups.db", path.c_str()), 0);  // a loop: opening fails with ELOOP
  std::string out = load_captured();
  EXPECT_NE(out.find("Unable to load, error opening"), std::string::npos);
  testing::internal::CaptureStdout();
  // group_add still succeeds, because the group exists in memory even when it cannot be written.
  EXPECT_EQ(group_add("staff", 5, 0, -1, 3, 900), 0);
  EXPECT_LT(group_save(), 0);
  testing::internal::GetCapturedStdout();
  // readlink adds no terminator. The zeroed array and the size less one make sure the text ends.
  char target[64] = {};
  ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "groups.db") << "the link is still there";
}

// ---- groups and memberships ----

TEST_F(Groups, AddGivesNumbersAndRefusesDuplicates) {
  // The next number is one above the highest in use, and 1 for an empty list. After a gid is set
  // to 40 below, the next is 41, and gaps such as 3 are not filled.
  EXPECT_EQ(group_newgid(), 1);
  ASSERT_EQ(group_add("staff", 5, 1, -1, 3, 900), 0);
  ASSERT_EQ(group_add("users", 7, 0, 2, 4, 60), 0);
  EXPECT_EQ(group_names(), (std::vector<std::string>{"users", "staff"}));
  group *u = group_find_byname("USERS");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->gid, 2);
  EXPECT_EQ(u->totalslots, 7);
  EXPECT_EQ(u->maxlogins, 2);
  EXPECT_EQ(u->maxratio, 4);
  EXPECT_EQ(u->idle, 60);
  EXPECT_EQ(u->usedslots, 0);
  // Names are compared without case, so "STAFF" is a duplicate of "staff" and is refused.
  EXPECT_EQ(group_add("STAFF", 5, 0, -1, 3, 900), -1);
  u->gid = 40;
  EXPECT_EQ(group_newgid(), 41);
  EXPECT_EQ(group_find_bygid(40), u);
  EXPECT_STREQ(group_findname_bygid(40), "users");
  EXPECT_EQ(group_findname_bygid(3), nullptr);
  EXPECT_EQ(read_file(path).size(), 4u + 2 * 208u) << "group_add saves";
}

// A group name keeps 11 characters. Both names shorten to "abcdefghijk", so the second is a
// duplicate. Comparing before the cut would have let in two groups with the same name.
TEST_F(Groups, NamesAreCutBeforeTheUniquenessTest) {
  ASSERT_EQ(group_add("abcdefghijkXX", 5, 0, -1, 3, 900), 0);
  EXPECT_STREQ(groups_head->name, "abcdefghijk");
  EXPECT_EQ(group_add("abcdefghijkYY", 5, 0, -1, 3, 900), -1);
  EXPECT_EQ(group_names().size(), 1u);
}

// Slashes, "..", blanks, quotes, separators and control characters are refused, for groups and for
// members alike. A single dot is fine, as "ok-name_1.x" shows, which also uses the full 11
// characters.
TEST_F(Groups, UnsafeNamesAreRefused) {
  const char *bad[] = {"",    "a/b", "..",  "x..y", "a b", "a\tb", "a\nb",
                       "a|b", "a,b", "a'b", "a\"b", "a`b", "a\\b", "\x01x"};
  for (const char *name : bad) {
    EXPECT_EQ(group_add(name, 5, 0, -1, 3, 900), -1) << name;
    EXPECT_FALSE(group_name_valid(name, GROUP_NAME_MAX)) << name;
  }
  EXPECT_EQ(groups_head, nullptr);
  ASSERT_EQ(group_add("ok-name_1.x", 5, 0, -1, 3, 900), 0);
  for (const char *name : bad) EXPECT_EQ(group_member_add(groups_head, name), -1) << name;
  // A user name of 13 characters is refused, not cut as a group name would be: cut, it would name
  // a different user.
  EXPECT_EQ(group_member_add(groups_head, "abcdefghijklm"), -1) << "longer than a user name";
  EXPECT_EQ(groups_head->usedslots, 0);
}

// staff has two slots, and users is the head of the list because it was added last. bob joins both
// groups, so the test can follow his current membership as it moves.
TEST_F(Groups, MembersSlotsAndTheCurrentGroup) {
  ASSERT_EQ(group_add("staff", 2, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("users", 5, 0, -1, 7, 900), 0);
  group *staff = group_find_byname("staff"), *users = group_find_byname("users");

  ASSERT_EQ(group_member_add(staff, "abcdefghijkl"), 0);
  group_member *m = group_hasuser(staff, "ABCDEFGHIJKL");
  ASSERT_NE(m, nullptr) << "a 12-character name is found again";
  EXPECT_STREQ(m->name, "abcdefghijkl");
  EXPECT_EQ(m->ratio, 3) << "the group's maxratio";
  EXPECT_EQ(m->flags, GROUP_MEMBER_CURRENT) << "first membership becomes current";

  EXPECT_EQ(group_member_add(staff, "AbcdefghijkL"), -1) << "already a member";
  ASSERT_EQ(group_member_add(staff, "bob"), 0);
  EXPECT_EQ(group_member_add(staff, "carol"), -1) << "slots full";
  EXPECT_EQ(staff->usedslots, 2);
  // New members go to the head, and neither the refused duplicate nor the member beyond the slots
  // left a record.
  EXPECT_EQ(member_names(staff), (std::vector<std::string>{"bob", "abcdefghijkl"}));

  ASSERT_EQ(group_member_add(users, "bob"), 0);
  EXPECT_EQ(group_hasuser(users, "bob")->flags, 0) << "bob already has a current group";
  EXPECT_EQ(group_hasuser(users, "bob")->ratio, 7);
  EXPECT_EQ(group_findcurr_byname("BOB"), staff);
  EXPECT_EQ(group_member_findcurr("bob"), group_hasuser(staff, "bob"));
  EXPECT_EQ(group_findany_byname("bob"), users) << "first in list order";
  EXPECT_EQ(group_iscurrent(users, "bob"), nullptr);
  EXPECT_EQ(group_hasuser_byname("STAFF", "Bob"), 1);
  EXPECT_EQ(group_hasuser_byname("nosuch", "bob"), 0);

  // Losing the current membership moves it to the first group left that has the user.
  group_member_del(staff, group_hasuser(staff, "bob"));
  EXPECT_EQ(staff->usedslots, 1);
  EXPECT_EQ(group_hasuser(staff, "bob"), nullptr);
  EXPECT_EQ(group_findcurr_byname("bob"), users);
  // With the last membership gone there is nowhere for the flag to go, and both lookups must give
  // null.
  group_member_del(users, group_hasuser(users, "bob"));
  EXPECT_EQ(group_findcurr_byname("bob"), nullptr);
  EXPECT_EQ(group_findany_byname("bob"), nullptr);
  EXPECT_EQ(users->usedslots, 0);

  // A member record of another group is not unlinked.
  group_member_del(users, group_hasuser(staff, "abcdefghijkl"));
  EXPECT_EQ(staff->usedslots, 1);
  EXPECT_EQ(users->usedslots, 0);
}

// A user has at most one current group. The test switches bob from staff to users and checks that
// the old flag is gone.
TEST_F(Groups, SetCurrentAndClearCurrent) {
  ASSERT_EQ(group_add("staff", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("users", 5, 0, -1, 3, 900), 0);
  group *staff = group_find_byname("staff"), *users = group_find_byname("users");
  group_member_add(staff, "bob");
  group_member_add(users, "bob");
  testing::internal::CaptureStdout();
  group_member *m = group_member_setcurrent(users, "BOB");
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(m, group_hasuser(users, "bob"));
  EXPECT_EQ(group_findcurr_byname("bob"), users);
  EXPECT_EQ(group_hasuser(staff, "bob")->flags & GROUP_MEMBER_CURRENT, 0);
  // The flag is first cleared in each of the user's groups, in list order and including the new
  // one, and only then set. That is why users appears in the log, before staff.
  EXPECT_EQ(out, "[groups] clearing group 'users'\n[groups] clearing group 'staff'\n");
  // Someone who is not a member cannot be given the group as current; the answer is null.
  EXPECT_EQ(group_member_setcurrent(group_find_byname("staff"), "nobody"), nullptr);
}

TEST_F(Groups, AdminsCountsAndListTexts) {
  ASSERT_EQ(group_add("users", 5, 2, -1, 3, 900), 0);
  ASSERT_EQ(group_add("staff", 5, 0, -1, 3, 900), 0);
  group *staff = group_find_byname("staff"), *users = group_find_byname("users");
  group_member_add(staff, "bob");
  group_member_add(users, "bob");
  group_member_add(users, "carol");
  group_hasuser(staff, "bob")->flags |= GROUP_MEMBER_GADMIN;
  group_hasuser(users, "carol")->ratio = -1;

  // The two list functions differ: the first marks administered groups with "@", ends each name
  // with a blank and says "None" for no groups. The second gives bare names with blanks only
  // between them, and an empty text for none.
  EXPECT_STREQ(group_list_groups("bob"), "@staff users ");
  EXPECT_STREQ(group_listgroups("bob"), "staff users");
  EXPECT_STREQ(group_list_groups("dave"), "None");
  EXPECT_STREQ(group_listgroups("dave"), "");
  EXPECT_EQ(group_hasgadmin_byname("staff", "BOB"), 1);
  EXPECT_EQ(group_hasgadmin_byname("users", "bob"), 0);
  EXPECT_EQ(group_hasgadmin(users, "bob"), nullptr);
  // A flag value of 0 counts all members. In users only carol is current, because bob's first
  // group was staff.
  EXPECT_EQ(group_count_flag(users, 0), 2);
  EXPECT_EQ(group_count_flag(users, GROUP_MEMBER_CURRENT), 1);
  EXPECT_EQ(group_count_flag(staff, GROUP_MEMBER_GADMIN | GROUP_MEMBER_CURRENT), 1);
  // carol was set to -1 above, while bob still has the group's maxratio of 3, so each ratio is
  // counted once.
  EXPECT_EQ(group_count_ratio(users, -1), 1);
  EXPECT_EQ(group_count_ratio(users, 3), 1);
}

// Each entry takes 13 characters, "@", an 11-character name and a blank, so 40 of them need 520.
// The text is cut at 255, in the middle of a name: 19 entries make 247 and 8 characters remain.
TEST_F(Groups, ListTextsAreCutAt255Characters) {
  for (int i = 0; i < 40; i++) {
    char name[16];
    snprintf(name, sizeof name, "group%06d", i);
    ASSERT_EQ(group_add(name, 5, 0, -1, 3, 900), 0);
    // The group just added is the head of the list, so no lookup is needed.
    group_member_add(groups_head, "bob");
    group_hasuser(groups_head, "bob")->flags |= GROUP_MEMBER_GADMIN;
  }
  EXPECT_EQ(strlen(group_list_groups("bob")), 255u);
  EXPECT_LE(strlen(group_listgroups("bob")), 255u);
  EXPECT_EQ(std::string(group_list_groups("bob")).substr(0, 13), "@group000039 ");
}

// The list runs c, b, a. The first deletion takes the head, which still has a member, and the
// second the tail, found without regard to case. An unknown name prints nothing and changes
// nothing.
TEST_F(Groups, DeleteUnlinksAnyGroupAndSaves) {
  ASSERT_EQ(group_add("a", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("b", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("c", 5, 0, -1, 3, 900), 0);
  group_member_add(group_find_byname("c"), "bob");
  testing::internal::CaptureStdout();
  group_del(groups_head);  // the first of the list
  group_del_byname("A");   // the last
  group_del_byname("nosuch");
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[groups]: Deleting group 'c'... done!\n[groups]: Deleting group 'a'... done!\n");
  EXPECT_EQ(group_names(), (std::vector<std::string>{"b"}));
  // Only b is left on disk: the deletions save by themselves.
  EXPECT_EQ(read_file(path).size(), 4u + 208u);
}

// ---- quota ratios ----

TEST_F(Groups, MembershipChangesCarryTheRatioIntoTheQuotaRecord) {
  // The account files must be open before the user is added, since the quota ratio is written into
  // a real record on disk.
  open_files();
  int64_t off = add_user("bob");
  server_userquotaratio = 2;
  ASSERT_EQ(group_add("staff", 5, 0, -1, 6, 900), 0);
  ASSERT_EQ(group_add("users", 5, 0, -1, 4, 900), 0);
  group *staff = group_find_byname("staff"), *users = group_find_byname("users");
  // User and quota records share an index but not a size: the user file has 664 bytes for each
  // record and the quota file 408. Dividing the offset by one and multiplying by the other gives
  // bob's place in the quota file.
  size_t qpos = static_cast<size_t>(off / 664 * 408);

  ASSERT_EQ(group_member_add(staff, "bob"), 0);
  // The ratio is a signed 4-byte value at 40 in the quota record. The file is read anew each time,
  // so the test sees what was stored and not a copy in memory. The values run 6, 6, 4, 2.
  EXPECT_EQ(static_cast<int32_t>(le_at(read_file(quotafile), qpos + 40, 4)), 6) << "first group: its ratio";
  ASSERT_EQ(group_member_add(users, "bob"), 0);
  EXPECT_EQ(static_cast<int32_t>(le_at(read_file(quotafile), qpos + 40, 4)), 6) << "not current: unchanged";

  group_member_del(staff, group_hasuser(staff, "bob"));
  EXPECT_EQ(static_cast<int32_t>(le_at(read_file(quotafile), qpos + 40, 4)), 4) << "moved to the next group";
  group_member_del(users, group_hasuser(users, "bob"));
  EXPECT_EQ(static_cast<int32_t>(le_at(read_file(quotafile), qpos + 40, 4)), 2) << "no group: userquotaratio";
  // Each change of ratio may load bob's quota node for a moment. An empty list shows that no
  // reference was kept.
  EXPECT_EQ(quota_node_head, nullptr) << "references are released";

  // Someone without a stored record only gets the membership.
  ASSERT_EQ(group_member_add(staff, "ghost"), 0);
  EXPECT_EQ(group_findcurr_byname("ghost"), staff);
}

// ---- live sessions ----

TEST_F(Groups, EveryLiveSessionOfTheUserFollowsTheCurrentGroup) {
  ASSERT_EQ(group_add("staff", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("users", 5, 0, -1, 3, 900), 0);
  group *staff = group_find_byname("staff"), *users = group_find_byname("users");

  // Three control connections: bob twice, alice once.
  login_node s[3] = {};
  // A failed ASSERT returns from the test at once, so the clean-up is tied to the scope. Declared
  // after the sessions, this object is destroyed before them and takes them off the global list
  // while they still exist. The event library is released last.
  struct off_the_list {
    login_node *s;
    ~off_the_list() {
      for (int i = 0; i < 3; i++) login_detach(&s[i]);
      weft_free();
    }
  } detach{s};
  strcpy(s[0].account.user, "bob");
  strcpy(s[1].account.user, "BOB");
  strcpy(s[2].account.user, "alice");
  for (int i = 0; i < 3; i++) {
    int port = 0;
    // Port 0 lets the system choose a free one on the loopback interface. The listener only
    // supplies a valid handle for login_attach; nobody connects to it.
    weft_t h = weft_listen(&port, 0x7f000001, 0, nullptr);
    ASSERT_NE(h, nullptr);
    login_attach(&s[i], h);
  }

  // Joining a first group makes it current and must reach the sessions already logged in. bob's
  // second session is spelled "BOB" and has to be found too.
  ASSERT_EQ(group_member_add(staff, "bob"), 0);
  ASSERT_EQ(group_member_add(staff, "alice"), 0);
  EXPECT_EQ(s[0].current_group, staff);
  EXPECT_EQ(s[1].current_group, staff);
  EXPECT_EQ(s[2].current_group, staff);
  ASSERT_EQ(group_member_add(users, "bob"), 0);
  EXPECT_EQ(s[0].current_group, staff) << "not made current";

  // Both of bob's sessions move on to users with his current membership, while alice's stays in
  // staff. Once bob leaves users as well, his pointers must become null and not keep a group he
  // has left.
  group_member_del(staff, group_hasuser(staff, "bob"));
  EXPECT_EQ(s[0].current_group, users);
  EXPECT_EQ(s[1].current_group, users);
  EXPECT_EQ(s[2].current_group, staff);
  group_member_del(users, group_hasuser(users, "bob"));
  EXPECT_EQ(s[0].current_group, nullptr);
  EXPECT_EQ(s[1].current_group, nullptr);
  EXPECT_EQ(s[2].current_group, staff);
}

// ---- sections ----

class GroupSections : public Groups {
 protected:
  // The section list is global like the group list and is emptied first. The parent section is
  // recognised by its name, "_groups_default_", and its stealth and racestats values are the ones
  // the groups' sections should take over. They are set before the defaults are applied, so that
  // these do not fill them.
  void SetUp() override {
    Groups::SetUp();
    section_free();
    section_node *root = section_add("/");
    (void)root;
    parent = section_add("/groups");
    parent->name = mystrcpy("_groups_default_");
    parent->stealth = 1;
    parent->racestats = 0;
    section_apply_defaults();
  }
  void TearDown() override {
    // Taken down in the opposite order of SetUp: the sections first, then the groups.
    section_free();
    Groups::TearDown();
  }
  // Counts exact path matches over the whole list, which section_find could not do, as it returns
  // a single section.
  int count_path(const char *p) {
    int n = 0;
    for (section_node *s = section_node_head; s; s = s->next)
      if (!strcmp(s->path, p)) n++;
    return n;
  }
  // Belongs to the section list, which frees it; the test only keeps the address to change it.
  section_node *parent = nullptr;
};

// Loading the groups is enough to create their sections; the test makes none itself. A path deeper
// down, such as "/groups/alpha/sub", has to find the group's own section and not the parent, and
// that section lists its group as the only one.
TEST_F(GroupSections, EachGroupGetsOneSectionUnderTheDefault) {
  write_file(path, "GR01" + str(raw_group("alpha", 1, 0)) + str(raw_group("beta", 2, 0)));
  load_captured();
  section_node *s = section_find("/groups/alpha/sub");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->path, "/groups/alpha");
  EXPECT_STREQ(s->name, "alpha");
  EXPECT_EQ(s->stealth, 1);
  EXPECT_EQ(s->racestats, 0);
  ASSERT_EQ(s->num_groups, 1);
  EXPECT_STREQ(s->groups[0], "alpha");
  EXPECT_EQ(count_path("/groups/beta"), 1);

  // Made again (a rehash): no second section.
  for (group *g = groups_head; g; g = g->next) EXPECT_EQ(group_auto_section(g->name), nullptr) << g->name;
  EXPECT_EQ(count_path("/groups/alpha"), 1);
  EXPECT_EQ(count_path("/groups/beta"), 1);
}

TEST_F(GroupSections, NothingWithoutTheDefaultSection) {
  // Without its name the parent is no longer recognised. The pointer is cleared after the free so
  // that section_free does not meet a stale one.
  free(parent->name);
  parent->name = nullptr;
  EXPECT_EQ(group_auto_section("alpha"), nullptr);
  EXPECT_EQ(count_path("/groups/alpha"), 0);
}

}  // namespace
