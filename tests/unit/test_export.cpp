// Export to users.txt and import back.
#include "account_fixture.h"

#include <cstdio>

#include "export.h"
#include "log.h"

namespace {

// Drives export_users and import_users through users.txt in the test's directory and compares what
// comes back with what was stored. The fixture tests each call open_files themselves, after any
// setting they change. add_full_user stores an account with its quota entry, take copies both out
// by value, and fresh_files switches to empty databases, so that those copies can be checked
// against an import. The other tests cover existing users, hand-written input, failures, file mode
// and number parsing.
class Export : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // users.txt is named by a relative path throughout, so the working directory decides which
    // file is exported, imported and inspected.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    console_on = 1;
  }

  // Opens fresh, empty account files in a subdirectory and works there.
  void fresh_files(const std::string &sub) {
    // The old files are closed before the settings change. Only the two database paths move: the
    // working directory stays at dir, so a users.txt exported earlier is still there to be
    // imported into the empty databases.
    quota_quit();
    user_close();
    std::string d = dir + "/" + sub;
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    set_setting(server_userfile, d + "/users.db");
    set_setting(server_quotafile, d + "/quota.db");
    open_files();
  }

  // A user with a value in every exported field.
  void add_full_user(const char *name, const char *tagline, int seed) {
    user_record r{};
    strcpy(r.user, name);
    strcpy(r.pass, "abJnggxhB/yWI");
    r.time = 1700000000 + seed;
    r.level = 0x202 + seed;
    r.idle = 1700000500 + seed;
    strcpy(r.matchip[0], "*@10.0.0.*");
    // Slots 0 and 4 are filled and the ones between stay empty, so the export has to keep slot
    // positions: index 0 becomes pattern_1 and the empty index 1 is written as 'NA'.
    strcpy(r.matchip[4], "id@192.0.2.?");
    r.options = OPTION_COLOUR | OPTION_XDUPE2;
    strncpy(r.tagline, tagline, 31);
    r.num_logins = 2;
    r.num_uploads = 3;
    r.num_downloads = 4;
    // Success is 1 from user_addnew but 0 from the quota calls.
    ASSERT_EQ(user_addnew(&r), 1);
    ASSERT_EQ(quota_addnew(&r, 0), 0);
    login_node h{};
    h.account = r;
    ASSERT_EQ(quota_new(&h), 0);
    quota_node *q = quota_getquota(&h);
    ASSERT_NE(q, nullptr);
    // Every value field gets its own number, the reserved statistics included.
    uint32_t *u32s[] = {&q->daily,
                        &q->time_limit,
                        &q->files_up,
                        &q->files_down,
                        &q->seconds_up,
                        &q->seconds_down,
                        &q->nuked_files,
                        &q->got_nuked_files,
                        &q->files_up_day,
                        &q->seconds_up_day,
                        &q->highest_files_up_day,
                        &q->times_topup_day,
                        &q->files_down_day,
                        &q->seconds_down_day,
                        &q->highest_files_down_day,
                        &q->times_topdown_day,
                        &q->files_up_week,
                        &q->seconds_up_week,
                        &q->highest_files_up_week,
                        &q->times_topup_week,
                        &q->files_down_week,
                        &q->seconds_down_week,
                        &q->highest_files_down_week,
                        &q->times_topdown_week,
                        &q->files_up_month,
                        &q->seconds_up_month,
                        &q->highest_files_up_month,
                        &q->times_topup_month,
                        &q->files_down_month,
                        &q->seconds_down_month,
                        &q->highest_files_down_month,
                        &q->times_topdown_month,
                        &q->login_times};
    uint64_t *u64s[] = {&q->bytes_down,       &q->bytes_up,
                        &q->nuked_bytes,      &q->got_nuked_bytes,
                        &q->bytes_up_day,     &q->highest_bytes_up_day,
                        &q->bytes_down_day,   &q->highest_bytes_down_day,
                        &q->bytes_up_week,    &q->highest_bytes_up_week,
                        &q->bytes_down_week,  &q->highest_bytes_down_week,
                        &q->bytes_up_month,   &q->highest_bytes_up_month,
                        &q->bytes_down_month, &q->highest_bytes_down_month};
    // Seeds are 1000 apart and 49 numbers are used per user, so values differ between fields and
    // between users, and a swapped field shows up. Seed 0 gives 100 to 132 to the 32-bit fields
    // and 133 to 148 to the 64-bit ones.
    uint32_t n = 100 + seed * 1000;
    for (uint32_t *p : u32s) *p = n++;
    // The multiplier leaves the low 32 bits zero, so a value cut to 32 bits anywhere on the way
    // would come back as 0.
    for (uint64_t *p : u64s) *p = 0x100000000ull * (n++);
    // Has to follow the loops, which also write this field. Printed as signed it becomes
    // 3000000000 - 4294967296 = -1294967296, and the import must turn that back into the same
    // unsigned value.
    q->highest_files_up_week = 3000000000u;  // above INT_MAX, exported with %d
    q->ratio = -1;
    q->time_on_day = 11;
    q->time_on_week = 12;
    q->time_on_month = 13;
    q->time_on_alltime = 14;
    q->last_nuked = 1600000000;
    q->credits = -5 * 1048576LL;
    q->dirty = 1;
    quota_exit(&h);
  }

  struct snapshot {
    login_node u;
    quota_node q;
  };
  // Returns a value, so it can't use ASSERT macros, which need a void function. An unknown user is
  // reported through EXPECT and yields a zeroed snapshot.
  snapshot take(const char *name) {
    snapshot s{};
    user_record *u = user_findbyname(name);
    EXPECT_NE(u, nullptr);
    if (!u) return s;
    s.u.account = *u;
    EXPECT_EQ(quota_new(&s.u), 0);
    if (quota_node *q = quota_getquota(&s.u)) s.q = *q;
    quota_exit(&s.u);
    // The snapshot outlives the quota entry released above, so it must not keep a pointer to it.
    s.u.quota = nullptr;
    return s;
  }
};

void expect_same_account(const login_node &a, const quota_node &qa, const login_node &b, const quota_node &qb) {
  EXPECT_STREQ(a.account.user, b.account.user);
  EXPECT_STREQ(a.account.pass, b.account.pass);
  EXPECT_EQ(a.account.time, b.account.time);
  EXPECT_EQ(a.account.level, b.account.level);
  EXPECT_EQ(a.account.idle, b.account.idle);
  for (int i = 0; i < USER_MATCHIP_NUM; i++) EXPECT_STREQ(a.account.matchip[i], b.account.matchip[i]);
  EXPECT_EQ(a.account.options, b.account.options);
  EXPECT_STREQ(a.account.tagline, b.account.tagline);
  EXPECT_EQ(a.account.num_logins, b.account.num_logins);
  EXPECT_EQ(a.account.num_uploads, b.account.num_uploads);
  EXPECT_EQ(a.account.num_downloads, b.account.num_downloads);
  // Every quota value but the position.
  quota_node x = qa, y = qb;
  // Position, list link, reference count and dirty flag describe where an entry lives rather than
  // its value, and may differ after an import. memcmp covers the rest, so a value field added to
  // quota_node is compared without a change here, while a new bookkeeping field would have to be
  // cleared too.
  x.offset = y.offset = 0;
  x.next = y.next = nullptr;
  x.ref_count = y.ref_count = 0;
  x.dirty = y.dirty = 0;
  EXPECT_EQ(memcmp(&x, &y, sizeof(x)), 0) << a.account.user;
}

TEST_F(Export, RoundTripIsExactEvenWithHostileTaglines) {
  open_files();
  // Each tagline tries to break out of its quotes or upset the parser: an embedded quote followed
  // by a level keyword, comment and escape characters, control characters with a line break, a
  // bare keyword, and an empty value.
  const char *taglines[] = {"x' level '4294967295", "a#b \"c\" d\\e", "tab\there\r\nnl", "user_start", ""};
  const char *names[] = {"alice", "bob", "carol", "dave", "eve"};
  for (int i = 0; i < 5; i++) add_full_user(names[i], taglines[i], i);
  // A free slot between users is not exported.
  user_record *c = user_findbyname("carol");
  snapshot carol = take("carol");
  c = user_findbyname("carol");
  // An empty name marks the slot as free. Carol sits in the middle, so the export has to step over
  // the gap and still reach dave and eve.
  c->user[0] = 0;
  ASSERT_EQ(user_update(c), 0);

  std::vector<snapshot> before;
  for (const char *n : {"alice", "bob", "dave", "eve"}) before.push_back(take(n));
  ASSERT_EQ(export_users(), 0);
  EXPECT_EQ(file_mode("users.txt"), 0600u);
  std::string first = read_file("users.txt");
  EXPECT_NE(first.find("user_start     'alice'\r\n          pass 'abJnggxhB/yWI'\r\n          time '1700000000'\r\n"),
            std::string::npos);
  EXPECT_NE(first.find("   pattern_1   '*@10.0.0.*'\r\n   pattern_2   'NA'\r\n"), std::string::npos);
  // The quotes inside the tagline are escaped. Unescaped, the first would end the value and the
  // rest would read as a level line of 4294967295.
  EXPECT_NE(first.find("       tagline 'x\\' level \\'4294967295'\r\n"), std::string::npos);
  EXPECT_NE(first.find("  credits '18446744073704308736'\r\n"), std::string::npos);  // 2^64 - 5 MiB
  EXPECT_NE(first.find("  highest_files_up_week '-1294967296'\r\n"), std::string::npos);
  EXPECT_NE(first.find("         ratio '-1'\r\n"), std::string::npos);
  EXPECT_NE(first.find("user_end   'eve'\r\n"), std::string::npos);
  EXPECT_EQ(first.find("'carol'"), std::string::npos);

  fresh_files("again");
  ASSERT_EQ(import_users(), 0);
  for (const snapshot &s : before) {
    snapshot now = take(s.u.account.user);
    expect_same_account(s.u, s.q, now.u, now.q);
  }
  EXPECT_EQ(user_findbyname("carol"), nullptr);
  // Dave's tagline is the word user_start. Taken as a keyword, it would turn the word after it
  // into a user name.
  EXPECT_EQ(user_findbyname("num_logins"), nullptr);
  EXPECT_EQ(user_findbyname("alice")->level, 0x202);  // the tagline granted nothing
  EXPECT_EQ(user_count(), 4);

  // The second database has no gap where carol was, yet the export must match byte for byte, so
  // slot positions leave no trace in the file.
  ASSERT_EQ(export_users(), 0);
  EXPECT_EQ(read_file("users.txt"), first);
  (void)carol;
}

TEST_F(Export, ImportingExistingUsersChangesNothing) {
  open_files();
  add_full_user("alice", "user_start", 1);
  add_full_user("bob", "level", 2);
  ASSERT_EQ(export_users(), 0);
  std::string users = read_file(userfile), quota = read_file(quotafile);
  testing::internal::CaptureStdout();
  ASSERT_EQ(import_users(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("User 'alice' already present -- skipping\n"), std::string::npos);
  EXPECT_NE(out.find("User 'bob' already present -- skipping\n"), std::string::npos);
  // The skip has to be decided before a section is announced as being read.
  EXPECT_EQ(out.find("Reading user"), std::string::npos);
  EXPECT_EQ(read_file(userfile), users);
  EXPECT_EQ(read_file(quotafile), quota);
}

TEST_F(Export, ImportReadsHandWrittenFiles) {
  open_files();
  add_user("taken");
  // Keywords match in any case, and overlong values are cut: the password to 16 characters, the
  // 40-character tagline to 31. The level 4294967295 wraps to -1, and credits may be written as a
  // plain negative number.
  write_file("users.txt",
             "USER_START 'Bob'\r\n  PASS 'abcdefghijklmnopqrstuvwxyz'\r\n  Level '4294967295'\r\n"
             "  pattern_3 'p3'\r\n  pattern_11 'x'\r\n  credits '-5'\r\n  bogus '1'\r\n"
             "  tagline '0123456789012345678901234567890123456789'\r\nuser_end 'Bob'\r\n"
             // Names that may not be stored are refused, the rest of the file goes on.
             "user_start 'a/b'\r\nlevel '1'\r\nuser_end 'a/b'\r\n"
             "user_start '..'\r\nuser_end '..'\r\n"
             "user_start 'thirteen_char'\r\nuser_end 'thirteen_char'\r\n"
             "user_start 'two words'\r\nuser_end 'two words'\r\n"
             "user_start ''\r\nuser_end ''\r\n"
             "user_start 'TAKEN'\r\nlevel '4294967295'\r\nuser_end 'TAKEN'\r\n"
             "user_start 'nodone'\r\nlevel '5'\r\n"
             "user_start 'carol'\r\nuser_end 'carol'\r\n");
  testing::internal::CaptureStdout();
  ASSERT_EQ(import_users(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Pattern 11 defined, but MAX is 10 -- skipping\n"), std::string::npos);
  EXPECT_NE(out.find("Unknown keyword 'bogus' in user-section\n"), std::string::npos);
  EXPECT_NE(out.find("Invalid user name 'a/b' -- skipping\n"), std::string::npos);

  user_record *b = user_findbyname("bob");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->user, "Bob");
  EXPECT_STREQ(b->pass, "abcdefghijklmnop");  // 16 characters
  EXPECT_EQ(b->level, -1);
  EXPECT_STREQ(b->matchip[2], "p3");
  EXPECT_EQ(strlen(b->tagline), 31u);
  snapshot s = take("bob");
  EXPECT_EQ(s.q.credits, -5);
  EXPECT_EQ(s.q.ratio, 0);
  // The 12-character form is looked up as well, to show that the 13-character name was refused
  // rather than shortened. The section for nodone has no user_end before the next user_start, so
  // it is dropped while carol after it is still imported.
  for (const char *n : {"a/b", "..", "thirteen_cha", "thirteen_char", "two words", "nodone"})
    EXPECT_EQ(user_findbyname(n), nullptr) << n;
  // 'TAKEN' matches the existing user regardless of case, so the level in that section must not
  // reach the account.
  EXPECT_EQ(user_findbyname("taken")->level, 0);
  EXPECT_NE(user_findbyname("carol"), nullptr);
  // These are taken, Bob and carol; the count also covers the section with the empty name.
  EXPECT_EQ(user_count(), 3);
}

TEST_F(Export, WithoutAQuotaFileQuotaLinesAreZero) {
  set_setting(server_quotafile, "");
  open_files();
  add_user("alice");
  // Quota lines are still written, with zeros, so the file keeps the same layout.
  ASSERT_EQ(export_users(), 0);
  std::string t = read_file("users.txt");
  EXPECT_NE(t.find("         ratio '0'\r\n"), std::string::npos);
  EXPECT_NE(t.find("  credits '0'\r\n"), std::string::npos);
  EXPECT_NE(t.find("user_end   'alice'\r\n"), std::string::npos);
}

TEST_F(Export, FailuresAreReported) {
  open_files();
  EXPECT_LT(import_users(), 0);  // no users.txt
  // A directory of that name can't be opened for writing, whatever rights the test runs with. It
  // is made after the import check, which needs the name to be absent.
  ASSERT_EQ(mkdir("users.txt", 0700), 0);
  EXPECT_LT(export_users(), 0);
}

TEST_F(Export, ExistingExportFileBecomesOwnerOnly) {
  open_files();
  add_user("alice");
  write_file("users.txt", "old");
  chmod("users.txt", 0644);
  // With the mask cleared, the 0600 has to come from the export itself. The file already exists
  // with 0644, and a mode passed to open counts only on creation. The mask belongs to the whole
  // process, hence the restore.
  mode_t old = umask(0);
  ASSERT_EQ(export_users(), 0);
  umask(old);
  EXPECT_EQ(file_mode("users.txt"), 0600u);
}

// Parsing covers the full unsigned range, stops at the first non-digit and gives 0 without digits.
// Negative credits are exported as values above INT64_MAX, which a signed 64-bit parser could not
// hold.
TEST(MyAtoq, UnsignedDecimal) {
  EXPECT_EQ(my_atoq("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(my_atoq("12x"), 12u);
  EXPECT_EQ(my_atoq("x"), 0u);
}

}  // namespace
