// Custom SITE commands: the argument pattern, the rights, the argument kinds and the
// program's environment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "group_record.h"
#include "login.h"
#include "misc.h"
#include "sitecust.h"
#include "user.h"

namespace {

// The fixture registers custom SITE commands in the global list and lets the tests inspect how
// they are parsed, permitted, counted and run. A test calls add() with an argument pattern, gets
// the new entry back from the list head and hands it to the function under test, often with a
// blank login_node as the user. The list, server_useridstart and server_defaultflags are shared by
// the whole process. TearDown therefore empties the list and puts both numbers back, so a test may
// change them freely.
class SiteCust : public testing::Test {
 protected:
  void TearDown() override {
    sitecust_free();
    server_useridstart = 10000;
    server_defaultflags = 0;
  }

  sitecust *add(const char *args, int flags = 0) {
    sitecust_add(strdup("cmd"), const_cast<char *>("EXEC"), strdup("/bin/true"), strdup("desc"), flags, args);
    // This relies on sitecust_add putting the new entry first; several calls in one test leave the
    // earlier entries behind it.
    return site_cust_head;
  }
};

TEST_F(SiteCust, ArgumentPatternsAreReadOrLeftOut) {
  using T = std::vector<sitecust_arg_t>;
  struct row {
    const char *pattern;
    // exact is 0 for a plain count, 1 for "+" (at least) and -1 for "-" (at most).
    int args, exact;
    T types;
  } rows[] = {
      {nullptr, 0, 0, {}},
      {"", 0, 0, {}},
      {"0 DIR", 0, 0, {}},
      {"-1 DIR", 0, 0, {}},
      {"101", 0, 0, {}},
      {"x 2", 0, 0, {}},
      {"100", 100, 0, {}},
      {"2 DIR,USER", 2, 0, {SITECUST_ARG_DIR, SITECUST_ARG_USER}},
      {"1+ FILE", 1, 1, {SITECUST_ARG_FILE}},
      {"3- dir, integer\r\nSTRING whatever section",
       3,
       -1,
       {SITECUST_ARG_DIR, SITECUST_ARG_INTEGER, SITECUST_ARG_ANY, SITECUST_ARG_ANY, SITECUST_ARG_SECTION}},
      {"2 group,DirOrFile", 2, 0, {SITECUST_ARG_GROUP, SITECUST_ARG_DIRORFILE}},
  };
  // A count outside 1 to 100, or one that is no number, voids the whole pattern: "0 DIR" loses its
  // type as well. Type words ignore case and may be split by commas, blanks or line ends; an
  // unknown word such as "whatever" becomes ANY. The list may be longer than the count, as with
  // five types after "3-".
  for (const row &r : rows) {
    sitecust *sc = add(r.pattern);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->args, r.args) << (r.pattern ? r.pattern : "null");
    EXPECT_EQ(sc->exact, r.exact) << (r.pattern ? r.pattern : "null");
    EXPECT_EQ(sc->types, r.types) << (r.pattern ? r.pattern : "null");
  }
  EXPECT_STREQ(sitecust_type_text(SITECUST_ARG_DIRORFILE), "directory or file");
  EXPECT_STREQ(sitecust_type_text(SITECUST_ARG_STRING), "string");
}

TEST_F(SiteCust, ArgumentCounts) {
  struct row {
    const char *pattern;
    size_t n;
    int ok;
  } rows[] = {
      {nullptr, 0, 1}, {nullptr, 1, 0}, {"2", 2, 1},  {"2", 1, 0},  {"2", 3, 0},
      {"2+", 2, 1},    {"2+", 9, 1},    {"2+", 1, 0}, {"2-", 0, 1}, {"2-", 3, 0},
  };
  // For the pattern "2", two words pass while one or three fail; "2+" also takes nine, and "2-"
  // takes none. A command without a pattern accepts no argument.
  for (const row &r : rows)
    EXPECT_EQ(sitecust_count_ok(add(r.pattern), r.n), r.ok) << (r.pattern ? r.pattern : "null") << " " << r.n;
}

TEST_F(SiteCust, RightsAreAnyOfButAllNeedsTheWholeLevel) {
  login_node t{};
  sitecust *open = add(nullptr, 0);
  sitecust *either = add(nullptr, UF_KICK | UF_DELETE);
  sitecust *all = add(nullptr, UF_ALL);
  EXPECT_TRUE(sitecust_permitted(open, &t));
  EXPECT_FALSE(sitecust_permitted(either, &t));
  t.account.level = UF_DELETE;
  EXPECT_TRUE(sitecust_permitted(either, &t));
  t.account.level = 0;
  // The default flags count on top of the account's own level, so a level of 0 now passes through
  // UF_KICK.
  server_defaultflags = UF_KICK;
  EXPECT_TRUE(sitecust_permitted(either, &t));
  t.account.level = ~UF_KICK;  // with defaultflags every bit is held, but the level is not ALL
  EXPECT_FALSE(sitecust_permitted(all, &t));
  t.account.level = UF_ALL;
  EXPECT_TRUE(sitecust_permitted(all, &t));
}

TEST_F(SiteCust, IntegersAreDecimalsOf32Bits) {
  login_node t{};
  // One type with "1+" covers the first word, so the second one, "unchecked", passes although it
  // is no integer.
  sitecust *sc = add("1+ INTEGER");
  struct row {
    const char *word;
    int result;
  } rows[] = {
      {"0", 0},
      {"-5", 0},
      {"+7", 0},
      {"2147483646", 0},
      {"-2147483647", 0},
      {"2147483647", 1},
      {"-2147483648", 1},
      {"2147483648", 1},
      {"9223372036854775808", 1},
      {"12x", 1},
      {"", 1},
      {"-", 1},
      {" 5", 1},
      {"0x10", 1},
  };
  // Both ends of the 32-bit range are refused themselves: 2147483646 passes, 2147483647 does not,
  // and the same holds for -2147483647 and -2147483648.
  for (const row &r : rows) {
    std::vector<std::string> words{r.word, "unchecked"};
    EXPECT_EQ(sitecust_checkargs(&t, sc, &words), r.result) << r.word;
    // The words are passed by pointer, so this makes sure that the check left the number as it was
    // typed.
    EXPECT_EQ(words[0], r.word);
  }
}

TEST_F(SiteCust, UsersNeedAUid) {
  login_node t{};
  sitecust *sc = add("1 USER");
  server_useridstart = 50;  // no user has a uid: every user argument is refused
  std::vector<std::string> words{"anyone"};
  EXPECT_EQ(sitecust_checkargs(&t, sc, &words), 1);
}

TEST_F(SiteCust, SplitKeepsQuotedWordsAndStopsAt98) {
  // Quotes are removed but hold blanks and shell characters together as one word; blanks at either
  // end add no empty words.
  EXPECT_EQ(sitecust_split("  a \"b c;$(x)\"\t-d "), (std::vector<std::string>{"a", "b c;$(x)", "-d"}));
  std::string many;
  // Of w0 to w119 the first 98 stay, ending in w97, and the rest are dropped without an error.
  for (int i = 0; i < 120; i++) many += "w" + std::to_string(i) + " ";
  std::vector<std::string> words = sitecust_split(many.c_str());
  ASSERT_EQ(words.size(), 98u);
  EXPECT_EQ(words.back(), "w97");
}

TEST_F(SiteCust, EnvironmentHoldsEightVariablesEachWhole) {
  login_node t{};
  strcpy(t.account.user, "alice");
  // The uid comes from the record's place in the user file: offset 2 * USER_RECORD_SIZE is index
  // 2, so 10000 + 2 = 10002. The group's 3 becomes 10003 in the same way.
  t.account.offset = 2 * USER_RECORD_SIZE;
  char cwd[] = "/mp3/x";
  t.cwd = cwd;
  group g{};
  strcpy(g.name, "a,b=c");
  g.gid = 3;
  t.current_group = &g;
  server_useridstart = 10000;
  std::vector<std::string> env = sitecust_environment(&t, "FREE");
  ASSERT_EQ(env.size(), 8u);
  EXPECT_EQ(env[0], "Z_USER=alice");
  EXPECT_EQ(env[1], "Z_UID=10002");
  EXPECT_EQ(env[2], "Z_GROUP=a,b=c");
  EXPECT_EQ(env[3], "Z_GID=10003");
  EXPECT_EQ(env[4], "Z_CWD=/mp3/x");
  EXPECT_EQ(env[6], "Z_CMD=FREE");
  EXPECT_EQ(env[7], "Z_EXE=./davadezu");
  t.current_group = nullptr;
  server_useridstart = 50;
  env = sitecust_environment(&t, "FREE");
  // 4294967295 is -1 printed as an unsigned 32-bit number and stands for "no id".
  EXPECT_EQ(env[1], "Z_UID=4294967295");
  EXPECT_EQ(env[2], "Z_GROUP=NoGroup");
  EXPECT_EQ(env[3], "Z_GID=4294967295");
}

TEST_F(SiteCust, ProgramIdsAreNeverRoot) {
  login_node t{};
  t.account.offset = USER_RECORD_SIZE;
  group g{};
  g.gid = 4;
  t.current_group = &g;
  int uid = -1, gid = -1;
  user_program_ids(&t.account, t.current_group, &uid, &gid);
  EXPECT_EQ(uid, 10001);
  EXPECT_EQ(gid, 10004);
  // 10000 + -10000 would be 0, so a positive replacement is expected while the uid stays 10001.
  g.gid = -10000;  // a group number that would make root's group
  user_program_ids(&t.account, t.current_group, &uid, &gid);
  EXPECT_EQ(uid, 10001);
  EXPECT_GT(gid, 0);
  server_useridstart = 0;  // no uid of its own: nobody's ids
  user_program_ids(&t.account, t.current_group, &uid, &gid);
  EXPECT_GT(uid, 0);
  EXPECT_GT(gid, 0);
  EXPECT_NE(uid, 10001);
}

}  // namespace
