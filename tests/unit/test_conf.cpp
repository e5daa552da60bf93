// Configuration file: grammar, key table, blocks and their warnings.
#include "conf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "found_fixture.h"
#include "global.h"
#include "irc.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "sitecust.h"

namespace {

// Runs configuration text through the real reader and checks the item list, the global settings
// and the exact messages that result. There are two ways in: parse() stops at the item list of
// conf_load, while apply() goes through conf_init, which also fills the settings, sections and
// rule lists. Both write the text to a file in a temporary directory and keep the captured streams
// in out and err. The settings and lists are process-wide, so SetUp and TearDown clear them around
// each test, and a test that applies several files in a row has to think of what the earlier one
// left.
class Conf : public ::testing::Test {
 protected:
  found_tmpdir dir;
  std::string out, err;

  void SetUp() override {
    // The expected messages are compared with what arrives on stdout, so console output is on and
    // daemon mode off.
    console_on = 1;
    console_daemon = 0;
    // The defaults come first because they also fill strings such as server_nobody. In the other
    // order those strings would be set when a test begins, and a test could not tell whether the
    // reading supplied them.
    global_set_default();
    conf_free();  // string settings unset, as before a reading
    check_free();
    irc_botconf_free();
  }
  void TearDown() override {
    conf_free();
    check_free();
    irc_botconf_free();
  }

  // Parses text alone (no key table), capturing both streams.
  conf_item *parse(const std::string &text) {
    std::string path = dir / "p.conf";
    found_write(path, text);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = conf_load(path.c_str());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    // The list is the reader's own global one, so finish with its items before the next parse(). A
    // failed load gives null, which the tests assert against before they look at an item.
    return rc == 0 ? conf_item_head : nullptr;
  }

  // Reads and applies a whole file; a userfile item is added at the end.
  void apply(const std::string &text) {
    std::string path = dir / "a.conf";
    // conf_init ends the process when no userfile is named, so one is supplied here. It goes last
    // to keep the line numbers of the text as the test wrote them, and the newline before it
    // closes a last line that has none.
    found_write(path, text + "\nuserfile = \"users\";\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    conf_init(path.c_str());
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
  }
};

conf_item *nth(conf_item *list, int n) {
  while (list && n-- > 0) list = list->next;
  // Counting starts at 0, and a list that is too short gives null.
  return list;
}

// Counts one level only: a block is one item, whatever it holds.
int count(conf_item *list) {
  int n = 0;
  for (; list; list = list->next) n++;
  return n;
}

// A digit or "-" makes an integer, a quote a string, and "on", "of", "y" or "n" a boolean, so
// "onion" is on and "nothing" is off. A leading 0 means octal: 0644 is 6*64 + 4*8 + 4 = 420, while
// 0x10 and 08 stop at the first character that is no octal digit and give 0. What follows the
// value up to the ";" is skipped, as in "7 apples".
TEST_F(Conf, ValuesByTheirFirstCharacter) {
  struct {
    const char *text;
    int type;
    int number;
    const char *string;
  } const cases[] = {
      {"port = 0x10;", CONF_INT, 0, nullptr},
      {"permfile = 0644;", CONF_INT, 420, nullptr},
      {"permfile = 644;", CONF_INT, 644, nullptr},
      {"a = 08;", CONF_INT, 0, nullptr},
      {"a = -12;", CONF_INT, -12, nullptr},
      {"a = -;", CONF_INT, 0, nullptr},
      {"a = 7 apples;", CONF_INT, 7, nullptr},
      {"useident = onion;", CONF_BOOL, 1, nullptr},
      {"a = On;", CONF_BOOL, 1, nullptr},
      {"a = OFF;", CONF_BOOL, 0, nullptr},
      {"a = yesterday;", CONF_BOOL, 1, nullptr},
      {"a = nothing;", CONF_BOOL, 0, nullptr},
      {"a = No;", CONF_BOOL, 0, nullptr},
      {"a = \"x;y\";", CONF_STRING, 0, "x;y"},
      {"a=\n\t \"v\" trailing text;", CONF_STRING, 0, "v"},
      {"a = \"two\nlines\";", CONF_STRING, 0, "two\nlines"},
  };
  for (const auto &c : cases) {
    conf_item *i = parse(c.text);
    ASSERT_NE(i, nullptr) << c.text;
    EXPECT_EQ(count(i), 1) << c.text;
    EXPECT_EQ(i->type, c.type) << c.text;
    // The type tells which member of value was filled in, so only that one may be read.
    if (c.type == CONF_STRING)
      EXPECT_STREQ(i->value.string, c.string) << c.text;
    else
      EXPECT_EQ(i->value.number, c.number) << c.text;
    EXPECT_EQ(err, "") << c.text;
  }
}

TEST_F(Conf, GarbageValuesAndNames) {
  // A value of no known kind costs only its own item; the reading goes on with port.
  conf_item *i = parse("useident = maybe;\nport = 5;");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(count(i), 1);
  EXPECT_STREQ(i->name, "port");
  EXPECT_EQ(err, "1: garbage value for field useident\n");

  // An empty string draws the same warning as a garbage value, yet its item stays in the list with
  // "" as its value.
  i = parse("greeting = \"\";");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->type, CONF_STRING);
  EXPECT_STREQ(i->value.string, "");
  EXPECT_EQ(err, "1: garbage value for field greeting\n");

  // An on/off word cut short keeps the ";" that follows it.
  i = parse("a = o;\nb = 1;");
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(count(i), 1);
  EXPECT_STREQ(i->name, "b");
  EXPECT_EQ(err, "1: garbage value for field a\n");

  // A name runs up to the "=", so a ";" in front of it becomes part of the name instead of ending
  // an item.
  i = parse("a;b = 1;");
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->name, "a;b");

  i = parse("use ident\n\t= on;");
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->name, "useident");
  EXPECT_EQ(i->line, 2);
}

TEST_F(Conf, CommentsAndLineNumbers) {
  conf_item *i = parse("# one\n// two\n/* three\nfour */ port = 5;\n/ x = 1\n;\ny = \"a\nb\";\n");
  ASSERT_EQ(count(i), 3);
  EXPECT_STREQ(i->name, "port");
  EXPECT_EQ(i->line, 4);
  EXPECT_STREQ(nth(i, 1)->name, "x");
  EXPECT_EQ(nth(i, 1)->line, 5);  // the line break right after the integer counts once
  EXPECT_EQ(nth(i, 2)->line, 8);
}

TEST_F(Conf, LongTextsAreCut) {
  std::string s(600, 'q');
  conf_item *i = parse("a = \"" + s + "\"; b = 1;");
  ASSERT_EQ(count(i), 2);
  // Of 600 characters 511 are kept and the rest is thrown away up to the closing quote, so b is
  // still read as an item of its own.
  EXPECT_EQ(strlen(i->value.string), 511u);

  std::string name(300, 'n');
  // An overlong name is not cut like a value: the whole item goes, and the reading resumes after
  // its ";".
  i = parse(name + " = 1; c = 2;");
  ASSERT_EQ(count(i), 1);
  EXPECT_STREQ(i->name, "c");
  EXPECT_EQ(err, "1: field name too long, item ignored\n");
}

TEST_F(Conf, BlocksAndBraces) {
  // A top-level "}" ends the reading.
  conf_item *i = parse("port = 1;\n}\nuseident = on;");
  // Only port is left; useident stands after the stray brace and is not reached.
  ASSERT_EQ(count(i), 1);

  // A block without ";" after "}" swallows the next item.
  i = parse("section { path = \"/\"; }\nport = 5;\nuseident = on;");
  ASSERT_EQ(count(i), 2);
  EXPECT_EQ(i->type, CONF_BLOCK);
  EXPECT_EQ(i->line, 1);
  EXPECT_STREQ(nth(i, 1)->name, "useident");

  // A missing ";" inside a block swallows its "}"; the block runs to the next one.
  i = parse("a { b = 1 }\nc = 2; e = 4;\n};\nd = 3;");
  ASSERT_EQ(count(i), 2);
  conf_item *block = i->value.block;
  ASSERT_EQ(count(block), 2);  // "c = 2;" went with the search for the end of b
  EXPECT_STREQ(nth(block, 1)->name, "e");
  EXPECT_EQ(i->line, 3);
  EXPECT_STREQ(nth(i, 1)->name, "d");

  // The "=" before the opening brace of a block is optional.
  i = parse("x = { y = 1; };");
  ASSERT_EQ(count(i), 1);
  EXPECT_EQ(i->type, CONF_BLOCK);
}

TEST_F(Conf, LoadFailures) {
  // A file with comments only counts as a failure, the same as one that cannot be opened.
  EXPECT_EQ(parse("# nothing here\n"), nullptr);
  EXPECT_EQ(out, "[conf] CRITICAL: empty config file " + dir / "p.conf" + "\n");
  testing::internal::CaptureStdout();
  // Called directly because parse() writes the file first and so cannot show a missing one.
  EXPECT_EQ(conf_load((dir / "missing.conf").c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[conf] CRITICAL: failed to load " + dir / "missing.conf" + ": No such file or directory\n");
}

TEST_F(Conf, FatalStarts) {
  std::string nouser = dir / "nouser.conf";
  found_write(nouser, "port = 2121;\n");
  // The capture starts before the fork, so the child inherits the redirected stdout and the parent
  // can read what it printed.
  testing::internal::CaptureStdout();
  pid_t pid = fork();
  if (pid == 0) {
    conf_init(nouser.c_str());
    // Reached only if conf_init returns. It then reports 0 instead of 255 and keeps the child from
    // running the rest of the tests.
    _exit(0);
  }
  int status = 0;
  // The output is complete only once the child has ended, so the wait comes before the captured
  // text is read.
  waitpid(pid, &status, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[conf] You must specify an 'userfile' file!\n");
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // EXPECT_EXIT matches stderr alone; the message of the other case goes to stdout, which is why
  // that one forks by hand.
  EXPECT_EXIT(conf_init((dir / "none.conf").c_str()), testing::ExitedWithCode(255), "");
}

// A rehash reads and checks the file before anything is freed: a refused one changes nothing.
TEST_F(Conf, CheckRefusesWithoutApplying) {
  // A port other than the default and other than those in the files, so that a refused file that
  // still got applied would show.
  server_port = 2121;
  // The userfile has to be a string that is not empty: a missing one, "" and 5 are refused alike.
  // The port has to be an integer in range, so 70000, above the 65535 a port can hold, and the
  // quoted "21" are refused too.
  struct {
    const char *text;  // null: no file
    const char *says;
  } const refused[] = {
      {nullptr, "[conf] CRITICAL: failed to load "},
      {"# nothing\n", "[conf] CRITICAL: empty config file "},
      {"port = 21;\n", "[conf] You must specify an 'userfile' file!\n"},
      {"userfile = \"\";\n", "[conf] You must specify an 'userfile' file!\n"},
      {"userfile = 5;\n", "[conf] You must specify an 'userfile' file!\n"},
      {"userfile = \"u\";\nport = 70000;\n", "[conf] CRITICAL: port at line 2 must be"},
      {"userfile = \"u\";\nport = \"21\";\n", "[conf] CRITICAL: port at line 2 must be"},
  };
  for (const auto &c : refused) {
    std::string path = dir / "r.conf";
    // Removes the file of the round before, so that a row without text really finds none.
    unlink(path.c_str());
    if (c.text) found_write(path, c.text);
    // A made-up address that is not followed. It shows that a refusal sets the pointer to null
    // itself and does not leave the caller with an old value.
    conf_item *items = reinterpret_cast<conf_item *>(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_check(path.c_str(), &items), -1) << (c.text ? c.text : "no file");
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(items, nullptr);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(server_port, 2121);
    // The last two files do name a userfile, yet it stays unset: a later fault in the file holds
    // back its good items as well.
    EXPECT_EQ(server_userfile, nullptr);
  }
  std::string path = dir / "g.conf";
  found_write(path, "userfile = \"u\";\nport = 2200;\nsection { path = \"/x/*\"; };\n");
  conf_item *items = nullptr;
  ASSERT_EQ(conf_check(path.c_str(), &items), 0);
  EXPECT_EQ(server_port, 2121);  // checked, not applied
  // Sections wait for conf_apply_items just as the plain settings do.
  EXPECT_EQ(section_find_byname("x"), nullptr);
  conf_apply_items(items);
  EXPECT_EQ(server_port, 2200);
  EXPECT_STREQ(server_userfile, "u");
}

TEST_F(Conf, KeyTableTypes) {
  apply("irc_src_port = \"21\";\nbindif = 5;\nuseident = on;\nnobody = \"nob\";\nwhatever = 1;\nstuff { a = 1; };");
  // An item of the wrong type is reported and then ignored, so the setting keeps the value from
  // SetUp: 0 for the integer, null for the string.
  EXPECT_EQ(server_irc_src_port, 0);
  EXPECT_EQ(server_bindif, nullptr);
  EXPECT_EQ(server_useident, 1);
  EXPECT_STREQ(server_nobody, "nob");
  EXPECT_STREQ(server_userfile, "users");
  // The whole output is compared, so the messages must come in file order and the three correct
  // items must cause none.
  EXPECT_EQ(out,
            "[conf] Warning: Field irc_src_port at line 1 is not an integer and should be!\n"
            "[conf] Warning: Field bindif at line 2 is not a string and should be!\n"
            "[conf] Warning: Unknown field whatever at line 5\n"
            "[conf] Warning: Unknown block stuff at line 6\n");
  // Mandatory defaults.
  EXPECT_STREQ(server_email, "root@localhost");
  // SetUp left these strings null and the file does not name them, so conf_init itself filled them
  // in.
  EXPECT_STREQ(server_nogroupname, "NoGroup");
}

TEST_F(Conf, OnOffValues) {
  // Where a value is accepted, before is the opposite of after, so the change can be seen. Where
  // it is refused the two are equal, since a string or a block must leave the setting alone. An
  // integer does count as a boolean, and 7 is stored as 1.
  struct {
    int before;
    const char *value;
    int after;
    bool warns;
  } const cases[] = {
      {0, "on", 1, false}, {1, "off", 0, false},    {1, "0", 0, false},     {0, "1", 1, false},
      {0, "7", 1, false},  {0, "\"yes\"", 0, true}, {1, "\"no\"", 1, true}, {1, "{ x = 1; }", 1, true},
  };
  for (const auto &c : cases) {
    // Called by hand to undo the round before. It has to come ahead of the next line, as it puts
    // the settings back to their defaults.
    SetUp();
    server_anonymous = c.before;
    apply(std::string("anonymous = ") + c.value + ";");
    EXPECT_EQ(server_anonymous, c.after) << c.value;
    EXPECT_EQ(out.find("is not a boolean") != std::string::npos, c.warns) << c.value << out;
  }
}

TEST_F(Conf, LaterItemsWinAndListsGrow) {
  apply(
      "port = 1;\nport = 2;\nglobalmatch = \"*@10.*\";\nglobalmatch = \"*@192.*\";\nnocapip = \"*@127.*\";\n"
      "nocapip = 5;\ngreeting = \"a\";\ngreeting = \"b\";");
  // A setting with one value is overwritten by each later item, so the second port stands.
  EXPECT_EQ(server_port, 2);
  EXPECT_STREQ(server_greeting, "b");
  // Patterns add up instead, newest first, each with a blank before it in the printed list.
  EXPECT_STREQ(misc_patt_list(global_patts, PATT_GLOBALMATCH), " *@192.* *@10.*");
  // The second nocapip is an integer; it adds nothing and does not disturb the pattern already
  // there.
  EXPECT_STREQ(misc_patt_list(global_patts, PATT_NOCAPIP), " *@127.*");
  EXPECT_EQ(misc_patt_match(global_patts, PATT_GLOBALMATCH, "bob@10.0.0.1"), 1);
  // Both kinds of pattern share one list, so a match has to look at the kind too: the "*@10.*"
  // entry belongs to globalmatch and must not answer for nocapip.
  EXPECT_EQ(misc_patt_match(global_patts, PATT_NOCAPIP, "bob@10.0.0.1"), 0);
}

TEST_F(Conf, PermissionsFlagsAndFree) {
  // Starts from a mask that is not 0, so that the change made by the reading can be seen.
  umask(022);
  apply("permfile = 0600;\ndefaultflags = \"DELE|kick\";\nmsgpath = \"/m\";\nuseridle = 60;");
  EXPECT_EQ(server_permfile, 0600);
  // The mask can only be read by setting it. The call returns the old one, which the reading has
  // cleared to 0, and puts 022 back for the tests that follow.
  EXPECT_EQ(umask(022), 0u);
  // The names are split at "|" and matched without regard to case.
  EXPECT_EQ(server_defaultflags, UF_DELETE | UF_KICK);
  // conf_free: strings unset, integers kept (a rehash keeps what the file no longer names).
  conf_free();
  EXPECT_EQ(server_msgpath, nullptr);
  EXPECT_EQ(server_userfile, nullptr);
  EXPECT_EQ(server_useridle, 60);
  EXPECT_EQ(global_patts, nullptr);
  apply("defaultflags = 3;");
  // Flags are taken from names only; the number 3 is not used as a bit mask and leaves 0.
  EXPECT_EQ(server_defaultflags, 0);
  EXPECT_STREQ(server_nobody, "nobody");
}

// global_set_default brings every kind of setting back to its default from the
// key table, whatever a reading made of it; the lists of the reading stay.
TEST_F(Conf, DefaultsComeBackFromTheKeyTable) {
  // Each row refers to the global itself, so the same row can check the value after the reading
  // and again after the reset.
  struct {
    int &setting;
    const char *item;
    int read, fallback;
  } const numbers[] = {
      {server_port, "port = 2121;", 2121, 21},
      {server_useridle, "useridle = 5;", 5, 900},
      {server_maximumlogins, "maximumlogins = 4;", 4, -1},
      {server_permfile, "permfile = 0600;", 0600, 0644},
      {server_permdir, "permdir = 0700;", 0700, 0755},
      {server_goodfile, "goodfile = 0400;", 0400, 0444},
      {server_usesetuid, "usesetuid = off;", 0, 1},
      {server_capping, "capping = on;", 1, 0},
      {server_defaultflags, "defaultflags = \"DELE\";", UF_DELETE, 0},
  };
  // The userfile row has no item text because apply() adds that line. A null fallback means that
  // the setting ends up unset.
  struct {
    char *&setting;
    const char *item;
    const char *read, *fallback;
  } const strings[] = {
      {server_nobody, "nobody = \"nob\";", "nob", "nobody"},
      {server_email, "email = \"ops@example.org\";", "ops@example.org", "root@localhost"},
      {server_nogroupname, "nogroupname = \"Free\";", "Free", "NoGroup"},
      {server_usechroot, "usechroot = \"/srv\";", "/srv", nullptr},
      {server_userfile, "", "users", nullptr},
  };
  // These two fill the pattern list and the section list, which must outlive the reset below.
  std::string text = "globalmatch = \"*@10.*\";\nsection { path = \"/\"; dupecheck = on; };\n";
  for (const auto &n : numbers) text += std::string(n.item) + "\n";
  for (const auto &t : strings) text += std::string(t.item) + "\n";
  apply(text);
  for (const auto &n : numbers) EXPECT_EQ(n.setting, n.read) << n.item;
  for (const auto &t : strings) EXPECT_STREQ(t.setting, t.read) << t.item;
  // Set by an item inside the section block, yet it turns on a server-wide setting.
  EXPECT_EQ(server_dupecheck, 1);

  global_set_default();
  for (const auto &n : numbers) EXPECT_EQ(n.setting, n.fallback) << n.item;
  for (const auto &t : strings) EXPECT_STREQ(t.setting, t.fallback) << t.item;
  EXPECT_EQ(server_dupecheck, 0);
  EXPECT_STREQ(server_configfile, "davadezu.conf");
  // Emptying the pattern list is the work of conf_free, so a reset of the defaults alone leaves it
  // filled.
  EXPECT_STREQ(misc_patt_list(global_patts, PATT_GLOBALMATCH), " *@10.*");
  EXPECT_NE(section_find("/"), nullptr);
}

TEST_F(Conf, SectionBlocks) {
  apply(
      "section { path = \"/\"; announce = on; ratio = 2; hidefile = \"*.nfo\"; };\n"
      "section { path = \"/mp3/*\"; name = \"MP3\"; dupecheck = yes; smartpath = \"mp3/*\";\n"
      "  hidefile = 5; denyfile = \"*.exe\"; groups = \"a,b\"; bogus = 1; racestats = 0; };\n"
      "section = 5;\n"
      "section { name = \"x\"; };");
  // A bad item inside a section costs only that item, and the section is still made. An entry that
  // is no block, or has no path, is dropped as a whole.
  EXPECT_EQ(out,
            "[conf]: Warning: bad hidefile pattern at line 3\n"
            "[conf]: Warning: unknown field bogus at line 3\n"
            "[conf] Warning: bad section entry line 4, please rectify.\n"
            "[conf] Warning: section entry at line 5 needs 'path' field.\n");
  // The path asked for lies below the section; the lookup finds the section that covers it.
  section_node *mp3 = section_find("/mp3/new");
  ASSERT_NE(mp3, nullptr);
  EXPECT_STREQ(mp3->path, "/mp3");
  EXPECT_STREQ(mp3->name, "MP3");
  EXPECT_EQ(mp3->announce, 1);  // from "/"
  EXPECT_EQ(mp3->ratio, 2);
  // The section's own value is kept when it is 0, so 0 is not mistaken for an item left out.
  EXPECT_EQ(mp3->racestats, 0);
  EXPECT_EQ(mp3->num_groups, 2);
  EXPECT_EQ(server_dupecheck, 1);
  // The "*.nfo" comes from the "/" section; the section's own hidefile was the integer refused
  // above.
  EXPECT_STREQ(misc_patt_list(mp3->patts, PATT_HIDEFILE), " *.nfo");
  // The file is named setup.EXE and the pattern "*.exe", so case does not count here.
  EXPECT_EQ(section_denyfile("/mp3/x/setup.EXE"), 1);
  EXPECT_STREQ(section_find_smartpath("/mp3/foo"), "/mp3");
}

TEST_F(Conf, OwnerBlocks) {
  apply(
      "filecheck { ext = \"*.zip\"; prog = \"/bin/zipcheck\"; ret = 3; };\n"
      "filecheck { ext = \"*.sfv\"; prog = \"internal\"; };\n"
      "filecheck { ext = \"*.x\"; };\n"
      "ircbot { host = \"127.0.0.1\"; port = 5000; pass = \"pw\"; };\n"
      "ircbot { host = \"127.0.0.1\"; port = 0; pass = \"pw\"; };\n"
      "sitecust { name = \"rules\"; desc = \"Rules\"; type = \"text\"; file = \"/r.txt\"; flags = \"KICK\"; };\n"
      "sitecust { name = \"run\"; desc = \"Run\"; type = \"EXEC\"; };\n"
      "sitecust { name = \"odd\"; desc = \"Odd\";\n type = \"other\"; };\n"
      "sitecust { name = \"nodesc\"; type = \"TEXT\"; file = \"/f\"; };");
  EXPECT_EQ(out,
            "[conf] Warning: bad filecheck entry line 3, please rectify.\n"
            "[conf] Warning: bad host entry line 5, please rectify.\n"
            "[conf] Warning: missing 'EXEC' inside 'SITECUST' block line 7\n"
            "[conf] Warning: bad type entry line 9\n"
            "[conf] Warning: bad sitecust entry line 9,  please rectify.\n"
            "[conf] Warning: bad sitecust entry line 10,  please rectify.\n");
  ASSERT_NE(check_node_head, nullptr);
  EXPECT_STREQ(check_node_head->ext, "*.sfv");
  EXPECT_EQ(check_node_head->exe, CHECK_EXE_INTERNAL);
  ASSERT_NE(check_node_head->next, nullptr);
  EXPECT_STREQ(check_node_head->next->exe, "/bin/zipcheck");
  EXPECT_EQ(check_node_head->next->ret, 3);
  ASSERT_NE(irc_botconf_head, nullptr);
  EXPECT_EQ(irc_botconf_head->port, 5000);
  // The entry with port 0 was not stored, so the good one is alone in the list.
  EXPECT_EQ(irc_botconf_head->next, nullptr);
  sitecust *sc = sitecust_find("RULES");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->type, SITECUST_TEXT);
  // A text entry keeps the path from its file item in the exec member.
  EXPECT_STREQ(sc->exec, "/r.txt");
  EXPECT_EQ(sc->flags, UF_KICK);
  EXPECT_EQ(sitecust_find("run"), nullptr);
}

TEST_F(Conf, Lookups) {
  // The name a stands twice, first as an integer and then as a string, to show how a lookup passes
  // over an item of the wrong type.
  conf_item *list = parse("a = 1; a = \"s\"; b = on; c { d = 2; };");
  ASSERT_NE(list, nullptr);
  testing::internal::CaptureStdout();
  // Warns about the integer a, goes on to the second a and returns its string. The case of the
  // name does not matter.
  EXPECT_STREQ(conf_getstring(list, "A"), "s");
  EXPECT_EQ(conf_getint(list, "a"), 1);
  EXPECT_EQ(conf_getbool(list, "b"), 1);
  // Neither a is a boolean, so this gives two of the warnings below and then 0, which a caller
  // cannot tell from a setting that is off.
  EXPECT_EQ(conf_getbool(list, "a"), 0);
  EXPECT_EQ(conf_getline(list, "c"), 1);
  EXPECT_EQ(conf_getline(list, "zz"), 0);
  // The _from calls take the item itself and do no search, so the first item of the inner list is
  // passed directly.
  EXPECT_EQ(conf_getint_from(nth(list, 3)->value.block), 2);
  EXPECT_EQ(conf_getblock_from(nth(list, 2)), nullptr);
  // A wrong type gives -2 here, so unlike the lookup by name it cannot be confused with off.
  EXPECT_EQ(conf_getbool_from(list), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[conf] Warning: Field a at line 1 is not a string and should be!\n"
            "[conf] Warning: Field a at line 1 is not a boolean and should be!\n"
            "[conf] Warning: Field a at line 1 is not a boolean and should be!\n"
            "[conf] Warning: Field b at line 1 is not a block and should be!\n"
            "[conf] Warning: Field a at line 1 is not a boolean and should be!\n");
}

}  // namespace
