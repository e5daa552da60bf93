// Console administration modes (the local module), driven through their input stream.
#include "local.h"

#include "account_fixture.h"

#include <crypt.h>

#include <cstdio>
#include <ctime>

#include "groups.h"
#include "log.h"
#include "misc.h"

namespace {

// Each test feeds a mode its answers as text and compares the printed dialogue, the exit status
// and the files on disk. The base class supplies the directory and the user and quota files.
class Console : public AccountTest {
 protected:
  void SetUp() override {
    // The base comes first because the paths below are built from its directory.
    AccountTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    console_on = 1;
    // Three different limits, so a new account that mixes up logins, uploads and downloads is
    // noticed.
    server_loginlimit = 2;
    server_uploadlimit = 3;
    server_downloadlimit = 4;
    set_setting(server_groupfile, dir + "/groups.db");
    adminlog = dir + "/admin.log";
    log_fileadmin = fopen(adminlog.c_str(), "a");
    // Line buffering puts each log entry in the file at once; tests read the file while the stream
    // is still open.
    setvbuf(log_fileadmin, nullptr, _IOLBF, 0);
    open_files();
    // Keeps the editor of whoever runs the tests from being started; tests that need one set it
    // through editor().
    unsetenv("EDITOR");
  }
  void TearDown() override {
    // The module lets go of the stream before it is closed, so it is not left with a dead pointer.
    // The base is torn down last, as its directory holds these files.
    local_console_input(nullptr);
    if (input) fclose(input);
    if (log_fileadmin) fclose(log_fileadmin);
    log_fileadmin = nullptr;
    group_free_all();
    set_setting(server_groupfile, "");
    unsetenv("EDITOR");
    AccountTest::TearDown();
  }

  // Runs a mode with the given answers; returns its status, output in out.
  int run(int mode, const std::string &answers) {
    // The old stream reads directly from input_text, so it is closed before that string changes.
    // The string is a member because the new stream needs it after this call returns.
    if (input) fclose(input);
    input_text = answers;
    input = fmemopen(input_text.data(), input_text.size(), "r");
    // An empty buffer is not a portable argument for fmemopen(), while /dev/null gives end of file
    // on the first read.
    if (answers.empty()) input = fopen("/dev/null", "r");
    local_console_input(input);
    testing::internal::CaptureStdout();
    int status = local_console_mode(mode);
    // Text still buffered in stdout has to reach the capture before it is collected.
    fflush(stdout);
    out = testing::internal::GetCapturedStdout();
    return status;
  }

  // Returns a copy, so later changes to the record do not alter it. An unknown name gives a zeroed
  // node, whose user name is empty.
  login_node stored(const char *name) {
    user_record *r = user_findbyname(name);
    login_node copy{};
    if (r) copy.account = *r;
    return copy;
  }

  // The quota record of a user, read through a reference.
  quota_node quota_of(const char *name) {
    login_node rec = stored(name);
    quota_node q{};
    // The record is copied while the reference from quota_new() is held, since quota_exit() gives
    // it up. Without a record the result is all zeros.
    if (quota_new(&rec) == 0 && quota_getquota(&rec)) q = *quota_getquota(&rec);
    quota_exit(&rec);
    return q;
  }

  // An editor script: the shell lines get the sheet as "$1", whose name is kept in sheet_name.
  void editor(const std::string &body) {
    std::string script = dir + "/editor.sh";
    // The sheet's name is written before the body runs, so it is known even when the body fails.
    // The script's exit status is that of the body's last command.
    write_file(script, "#!/bin/sh\necho \"$1\" > '" + sheet_name() + "'\n" + body + "\n");
    chmod(script.c_str(), 0755);
    setenv("EDITOR", script.c_str(), 1);
  }

  std::string sheet_name() { return dir + "/sheet-name"; }
  // The sheet of the last edit was removed.
  bool sheet_gone() {
    std::string name = read_file(sheet_name());
    // No name means that the editor was not started, which must not count as a removed sheet. The
    // pop_back() below drops the newline that echo added.
    if (name.empty()) return false;
    name.pop_back();
    return name.rfind("/tmp/tmp.", 0) == 0 && !file_exists(name);
  }

  std::string adminlog, out, input_text;
  FILE *input = nullptr;
};

// ---- listing ----

TEST_F(Console, ListShowsMatchingUsersInRecordOrder) {
  add_user("alice");
  int64_t off = add_user("bob", "pw", 0x202);
  login_node bob = stored("bob");
  strcpy(bob.account.ident, "bobi");
  bob.account.host = 0x0A000007;
  // 365 + 31 + 1 days after the epoch. The short listing dates bob by this field (71/02/02), the
  // long one by the time field set next (70/01/02).
  bob.account.logoff_time = 86400 * 365 + 86400 * 31 + 86400;  // 1971-02-02
  bob.account.time = 86400;
  ASSERT_EQ(user_update(&bob.account), 0);
  ASSERT_EQ(bob.account.offset, off);
  {
    login_node h = bob;
    ASSERT_EQ(quota_new(&h), 0);
    quota_node *q = quota_getquota(&h);
    // Sizes are shown in units of 2^30 bytes, so these two print as 3.00 and 0.50. A ratio of -1
    // prints as leech, while alice keeps the default 1:3.
    q->bytes_up = 3ULL << 30;
    q->bytes_down = 1ULL << 29;
    q->ratio = -1;
    // Marks the record as changed, so that it is stored and the listing can find the new values.
    q->dirty = 1;
    quota_exit(&h);
  }

  EXPECT_EQ(run(LOCAL_CONSOLE_LIST, "*\n"), 0);
  EXPECT_EQ(out,
            "Enter usercode pattern (* for all): "
            "Usercode     Level       Up.GB   Down.GB Ratio     Last Login           yy/mm/dd\n"
            "alice       00000000      0.00      0.00   1:3         @0.0.0.0         70/01/01\n"
            "bob         00000202      3.00      0.50 leech     bobi@10.0.0.7        71/02/02\n"
            "\nThat's all.\n");

  // The capital B still finds bob, so patterns ignore case; alice does not match.
  EXPECT_EQ(run(LOCAL_CONSOLE_LIST_LONG, "B*\n"), 0);
  EXPECT_EQ(out,
            "Enter usercode pattern (* for all): "
            "Not really implemented, what other info would you like?\n"
            "Usercode     Level       Up.GB   Down.GB Ratio     Last Login           yy/mm/dd\n"
            "bob         00000202      3.00      0.50 leech     bobi@10.0.0.7        70/01/02\n"
            "\nThat's all.\n");
}

TEST_F(Console, ListSkipsFreeSlotsAndSaysNotFoundWithoutQuotaFile) {
  add_user("alice");
  add_user("bob");
  login_node a = stored("alice");
  // An empty name marks a slot as free. The listing must step over it and go on to bob behind it.
  a.account.user[0] = 0;
  ASSERT_EQ(user_update(&a.account), 0);
  // The quota file is closed before its setting is cleared. Users are then still listed, with zero
  // totals and the ratio "none".
  quota_quit();
  set_setting(server_quotafile, "");
  EXPECT_EQ(run(LOCAL_CONSOLE_LIST, "*\n"), 0);
  EXPECT_EQ(out,
            "Enter usercode pattern (* for all): "
            "Usercode     Level       Up.GB   Down.GB Ratio     Last Login           yy/mm/dd\n"
            "Not found.\n"
            "bob         00000000      0.00      0.00  none         @0.0.0.0         70/01/01\n"
            "\nThat's all.\n");
}

TEST_F(Console, FileCounts) {
  add_user("carol");
  {
    login_node h = stored("carol");
    ASSERT_EQ(quota_new(&h), 0);
    quota_node *q = quota_getquota(&h);
    // Eight different values, so two swapped columns cannot go unnoticed. The order is all, month,
    // week, day, first for uploads and then for downloads.
    q->files_up = 1;
    q->files_up_month = 2;
    q->files_up_week = 3;
    q->files_up_day = 4;
    q->files_down = 5;
    q->files_down_month = 6;
    q->files_down_week = 7;
    q->files_down_day = 8;
    q->dirty = 1;
    quota_exit(&h);
  }
  EXPECT_EQ(run(LOCAL_CONSOLE_TOP, "*\n"), 0);
  EXPECT_EQ(out,
            "Enter usercode pattern (* for all): "
            "Usercode f-up-all f-up-mth f-up-wek f-up-day f-dn-all f-dn-mth f-dn-wek f-dn-day\n"
            "carol           1        2        3        4        5        6        7        8\n"
            "\nThat's all.\n");
}

TEST_F(Console, EndOfInputAtAPromptFails) {
  // Each mode must give up with status 1 when its first prompt gets no answer, instead of asking
  // forever.
  for (int mode : {LOCAL_CONSOLE_LIST, LOCAL_CONSOLE_LIST_LONG, LOCAL_CONSOLE_TOP, LOCAL_CONSOLE_ADD,
                   LOCAL_CONSOLE_DELETE, LOCAL_CONSOLE_EDIT})
    EXPECT_EQ(run(mode, ""), 1) << mode;
}

// ---- adding ----

const char *const level_help =
    "Enter special priviledges level, normal users and anonymous ftp user should be\n"
    "set to level 0 (default), and perhaps UF_ALL for admin.\n"
    "Enter special access flags for user other than those offered in default flags.\n"
    "Enter as FLAG1|FLAG2..., use ~ to remove a flag. e.g. UF_KICK|~UF_STAT\n"
    "Flags available are: UF_NONE, UF_OVERWRITE, UF_DELETE, UF_DIRDELETE, UF_STAT\n"
    "                   : UF_PASSWORD, UF_RESTART, UF_PUNISH, UF_MOVE,\n"
    "                   : UF_KICK, UF_DUPE, UF_CREDITS, UF_ADDUSER,UF_SETIP,\n"
    "                   : UF_SETRATIO, UF_SETLIMT, UF_SETFLAGS, UF_SEEALL, or just award\n"
    "                   : everything with UF_ALL\n"
    "Default flags are: UF_KICK\n"
    "Use UF_NONE or 0 for normal users.\n"
    "Enter ftpd level: ";

TEST_F(Console, AddOneUserWithTheExactDialogue) {
  // The default flags appear by name in the help text: 0x200 is printed as UF_KICK.
  server_defaultflags = 0x200;
  // The answers are name, password, flags, ratio and whether to add another. A flag may be given
  // without its UF_ prefix and in lower case, so "UF_DELETE|kick" becomes 0x202.
  ASSERT_EQ(run(LOCAL_CONSOLE_ADD, "james\nsecret\nUF_DELETE|kick\n*\nn\n"), 0);
  login_node j = stored("james");
  ASSERT_STREQ(j.account.user, "james");
  // Hashing the password again with the stored hash as salt must give the same 13 characters; the
  // traditional crypt() form carries its salt in the first two.
  EXPECT_EQ(std::string(crypt("secret", j.account.pass)).substr(0, 13), std::string(j.account.pass))
      << "a crypt() hash";
  // The dialogue prints the stored hash behind the password prompt, not the password that was
  // typed.
  EXPECT_EQ(out, std::string("Enter ftpd usercode: Enter james' passwd: ") + j.account.pass + "\n" + level_help +
                     "Enter ratio: User james appended.\n\n\nAdd another? (Y/N): ");
  EXPECT_EQ(j.account.level, 0x202);
  EXPECT_EQ(j.account.num_logins, 2u);
  EXPECT_EQ(j.account.num_uploads, 3u);
  EXPECT_EQ(j.account.num_downloads, 4u);
  EXPECT_EQ(quota_of("james").ratio, -1) << "* is leech";
  std::string log = read_file(adminlog);
  EXPECT_NE(log.find(" (0/0) created account 'james'\n"), std::string::npos) << log;
}

TEST_F(Console, AddSeveralUsersHashedPatternsAndRetries) {
  // Turns on the questions for address patterns, which the dialogue of the test before does not
  // have.
  server_usermatch = 1;
  add_user("alice");
  // A leading \x01 marks a password that is already hashed. The string literal ends right after
  // it, because the "ab" that follows are hex digits and would become part of the escape.
  std::string answers =
      "alice\n"  // exists: asked again
      "bob\n\x01"
      "abCDEFGHIJKLMNOPQR\n0\nq\n3\n"  // already hashed; level 0; no pattern; ratio 3
      "yes\n"                          // another
      "carol\npw\n0\n*@10.0.0.* bob@192.0.2.1\nq\n5\nN\n";
  ASSERT_EQ(run(LOCAL_CONSOLE_ADD, answers), 0);
  EXPECT_NE(out.find("Enter ftpd usercode: User already exists!\nEnter ftpd usercode: Enter bob's passwd: "
                     "abCDEFGHIJKLMNOP\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nPlease specify up to 10 IP match patterns for user in the format\n"
                     "user@example.com  For example, smith@192.0.2.*\n"
                     "If ident lookups are not required or prefered, use *@192.0.2.*\n"
                     "Finish by entering a single 'q' and pressing return.\n"
                     "|----------------------------|\n\nEnter ratio: "),
            std::string::npos)
      << out;
  login_node b = stored("bob"), c = stored("carol");
  // 18 characters were given and the field keeps 16, so the last two are cut and nothing is
  // hashed.
  EXPECT_STREQ(b.account.pass, "abCDEFGHIJKLMNOP") << "stored as given, 16 characters";
  EXPECT_EQ(quota_of("bob").ratio, 3);
  // Both patterns came on one line, separated by a space, and fill the slots from 0 upwards; the
  // rest stay empty.
  EXPECT_STREQ(c.account.matchip[0], "*@10.0.0.*");
  EXPECT_STREQ(c.account.matchip[1], "bob@192.0.2.1");
  EXPECT_STREQ(c.account.matchip[2], "");
  EXPECT_EQ(quota_of("carol").ratio, 5);
}

TEST_F(Console, AddRefusesUnusableNamesAndStopsAtEndOfInput) {
  // One name for each refused form: a slash, two dots, a bar, a comma and a quote.
  for (const char *name : {"a/b", "x..y", "a|b", "a,b", "a'b"}) {
    EXPECT_EQ(run(LOCAL_CONSOLE_ADD, std::string(name) + "\npw\n0\n3\nn\n"), 1) << name;
    EXPECT_NE(out.find("Invalid user name"), std::string::npos) << out;
  }
  EXPECT_EQ(user_dumpall(1), nullptr) << "nothing was added";
  // The record is created after the last question, so input that ends at the ratio leaves no
  // half-made account.
  EXPECT_EQ(run(LOCAL_CONSOLE_ADD, "dave\npw\n0\n"), 1) << "ends at the ratio prompt";
  EXPECT_EQ(user_findbyname("dave"), nullptr);
  // A long name is cut to 12 characters before it is tested.
  ASSERT_EQ(run(LOCAL_CONSOLE_ADD, "abcdefghijklmnop\npw\n0\n3\nn\n"), 0);
  EXPECT_NE(user_findbyname("abcdefghijkl"), nullptr);
  // Cut to 12 characters this is the name just added, so it counts as taken. The input then ends
  // before an account is complete.
  EXPECT_EQ(run(LOCAL_CONSOLE_ADD, "abcdefghijklXYZ\nquit\n"), 1);
  EXPECT_NE(out.find("User already exists!"), std::string::npos);
}

// ---- deleting ----

TEST_F(Console, DeleteRemovesEveryMembershipAndFreesTheSlot) {
  add_user("alice");
  int64_t off = add_user("bob");
  ASSERT_EQ(group_add("g1", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("g2", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("g3", 5, 0, -1, 3, 900), 0);
  ASSERT_EQ(group_add("other", 5, 0, -1, 3, 900), 0);
  for (const char *g : {"g1", "g2", "g3"}) group_member_add(group_find_byname(g), "bob");
  group_member_add(group_find_byname("g2"), "alice");
  ASSERT_EQ(group_save(), 0);
  // Memory is emptied after saving, so the deletion has to work from the groups file itself.
  group_free_all();

  // The name is found without regard to case. The question repeats it as typed, while the log
  // entry has the stored spelling.
  ASSERT_EQ(run(LOCAL_CONSOLE_DELETE, "BOB\nyes\n"), 0);
  EXPECT_NE(out.find("Enter ftpd usercode: Are you you want to delete user BOB? (Yes/No): "), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 9), "Deleted.\n");
  EXPECT_EQ(user_findbyname("bob"), nullptr);
  std::string users = read_file(userfile);
  // A zero in the first byte of the record is what marks the slot as free for the next account.
  EXPECT_EQ(users[static_cast<size_t>(off)], '\0') << "the slot is free";

  // Loaded again from disk, so the checks below see what was written and not what was left in
  // memory. The other member of g2 and the groups themselves must survive.
  group_free_all();
  group_load();
  for (const char *g : {"g1", "g2", "g3", "other"}) ASSERT_NE(group_find_byname(g), nullptr) << g;
  EXPECT_EQ(group_findany_byname("bob"), nullptr);
  EXPECT_NE(group_hasuser(group_find_byname("g2"), "alice"), nullptr);
  EXPECT_NE(read_file(adminlog).find(" deleted account 'bob'\n"), std::string::npos);

  // The next user takes the slot.
  ASSERT_EQ(run(LOCAL_CONSOLE_ADD, "newbie\npw\n0\n3\nn\n"), 0);
  EXPECT_EQ(stored("newbie").account.offset, off);
}

TEST_F(Console, DeleteRefusals) {
  add_user("bob");
  EXPECT_EQ(run(LOCAL_CONSOLE_DELETE, "nosuch\n"), 1);
  EXPECT_EQ(out, "Enter ftpd usercode: No such user.\n");
  // A "no" is a regular end with status 0, whereas the unknown name above is an error with status
  // 1.
  EXPECT_EQ(run(LOCAL_CONSOLE_DELETE, "bob\nno\n"), 0);
  EXPECT_EQ(out, "Enter ftpd usercode: Are you you want to delete user bob? (Yes/No): Nevermind then.\n");
  EXPECT_NE(user_findbyname("bob"), nullptr);
}

TEST_F(Console, DeleteKeepsTheUserWhenTheGroupsCannotBeWritten) {
  add_user("bob");
  // A groups file that exists but cannot be opened is never replaced.
  ASSERT_EQ(symlink("groups.db", (dir + "/groups.db").c_str()), 0);
  EXPECT_EQ(run(LOCAL_CONSOLE_DELETE, "bob\nyes\n"), 1);
  // The account stays if its memberships cannot be removed, so no group is left naming a deleted
  // user. The log must not claim a deletion either.
  EXPECT_NE(user_findbyname("bob"), nullptr);
  EXPECT_EQ(read_file(adminlog).find("deleted"), std::string::npos);
}

// ---- editing ----

TEST_F(Console, EditWithoutChangesWritesNothingAndRemovesTheSheet) {
  // Makes the sheet include the ten pattern lines, which are checked at the end.
  server_usermatch = 1;
  add_user("bob");
  std::string before_users = read_file(userfile), before_quota = read_file(quotafile);
  // The mode removes its sheet when it is done, so the script keeps a copy to look at afterwards.
  editor("cp \"$1\" '" + dir + "/sheet.txt'");
  ASSERT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\ny\n"), 0);
  EXPECT_EQ(out,
            "Enter ftpd usercode: \n\n\nThe following items were changed: \n"
            "\n\nAccept changes? (Y/N): User_update at 0\nEdit complete.\n");
  EXPECT_TRUE(sheet_gone());
  // The files are compared byte for byte: accepting an unchanged sheet must leave both as they
  // were, although the dialogue reports an update.
  EXPECT_EQ(read_file(userfile), before_users);
  EXPECT_EQ(read_file(quotafile), before_quota);

  login_node b = stored("bob");
  std::string sheet = read_file(dir + "/sheet.txt");
  std::string expect = std::string("Username             : bob\n") + "Password             : " + b.account.pass + "\n" +
                       "Level                : UF_NONE\n"
                       "QuotaRatio           : 3\n"
                       "Credits              : 0\n";
  EXPECT_EQ(sheet.substr(0, expect.size()), expect);
  EXPECT_NE(sheet.find("Bytes_Down_Day       : 0\nSeconds_Up_All       : 0\n"), std::string::npos);
  EXPECT_NE(sheet.find("Num_Logins           : 3\nNum_Uploads          : 0\nNum_Downloads        : 0\n"
                       "Pattern 1            : NA\n"),
            std::string::npos);
  EXPECT_NE(sheet.find("Pattern 10           : NA\n"), std::string::npos);
}

TEST_F(Console, EditChangesValuesThroughTheEditor) {
  server_usermatch = 1;
  add_user("bob");
  {
    login_node h = stored("bob");
    ASSERT_EQ(quota_new(&h), 0);
    quota_getquota(&h)->credits = -5;  // shown unsigned, reads back unchanged
    quota_getquota(&h)->dirty = 1;
    quota_exit(&h);
  }
  // The lines are appended below the original ones, so for a repeated keyword the later value
  // counts. A keyword may be shortened: Num_Up is taken as Num_Uploads. The quoted END keeps the
  // shell from expanding anything in the text.
  editor(
      "cat >> \"$1\" <<'END'\n"
      "Bytes_Down : 1234\n"
      "Level : UF_KICK|UF_DELETE\n"
      "Pattern 2 : *@10.*\n"
      "Pattern 0 : x\n"
      "Num_Up : 9\n"
      "Bogus : 1\n"
      "QuotaRatio : *\n"
      "Password : newpass\n"
      "END");
  testing::internal::CaptureStderr();
  // "maybe" is neither yes nor no and is passed over without a second prompt; the next line
  // decides.
  ASSERT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\nmaybe\nY\n"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "Enter ftpd usercode: \n\n\nThe following items were changed: \n"
            "Bytes_Down Level Pattern_2 Max patterns is set to 10 (0-9) and you specified 0.\n"
            "Num_Uploads QuotaRatio Password \n\nAccept changes? (Y/N): User_update at 0\nEdit complete.\n");
  // An unknown keyword goes to stderr and does not stop the lines behind it from being applied.
  EXPECT_EQ(err, "Unknown keyword 'Bogus'\r\n");
  EXPECT_TRUE(sheet_gone());
  login_node b = stored("bob");
  EXPECT_EQ(b.account.level, 0x202);
  // The sheet counts patterns from 1 and the array from 0, so Pattern 2 is slot 1. Pattern 0 is
  // refused and leaves slot 0 empty.
  EXPECT_STREQ(b.account.matchip[1], "*@10.*");
  EXPECT_STREQ(b.account.matchip[0], "");
  EXPECT_EQ(b.account.num_uploads, 9u);
  // A password typed into the sheet is plain text and is hashed before it is stored.
  EXPECT_EQ(std::string(crypt("newpass", b.account.pass)).substr(0, 13), std::string(b.account.pass));
  quota_node q = quota_of("bob");
  EXPECT_EQ(q.bytes_down, 1234u);
  EXPECT_EQ(q.ratio, -1);
  EXPECT_EQ(q.credits, -5);
}

TEST_F(Console, EditDeclinedChangesNothing) {
  add_user("bob");
  std::string before_users = read_file(userfile), before_quota = read_file(quotafile);
  editor("echo 'Credits : 99' >> \"$1\"; echo 'Username : robert' >> \"$1\"");
  ASSERT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\nn\n"), 0);
  // Changes are listed before the question, so the names appear here although neither file is
  // touched.
  EXPECT_NE(out.find("Credits Username "), std::string::npos) << out;
  EXPECT_EQ(read_file(userfile), before_users);
  EXPECT_EQ(read_file(quotafile), before_quota);
}

TEST_F(Console, EditRenameIsCheckedLikeANewName) {
  add_user("alice");
  add_user("bob");
  // The name differs from alice in case alone and still counts as taken.
  editor("echo 'Username : ALICE' >> \"$1\"; echo 'Credits : 7' >> \"$1\"");
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\ny\n"), 1) << "another user has that name";
  EXPECT_NE(stored("bob").account.user[0], 0);
  // A refused name gives status 1 but does not undo the rest of the sheet.
  EXPECT_EQ(quota_of("bob").credits, 7) << "the other changes are kept";

  editor("echo 'Username : b/ob' >> \"$1\"");
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\ny\n"), 1);
  EXPECT_NE(user_findbyname("bob"), nullptr);

  editor("echo 'Username : robertrobertrob' >> \"$1\"");
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\ny\n"), 0);
  // A rename keeps 11 characters of the 15 given, one fewer than the 12 kept when an account is
  // added.
  EXPECT_NE(user_findbyname("robertrober"), nullptr) << "the first 11 characters";
}

TEST_F(Console, EditFailures) {
  add_user("bob");
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "nosuch\n"), 1);
  EXPECT_EQ(out, "Enter ftpd usercode: No such user.\n");

  // SetUp() cleared EDITOR, so the mode stops with a message before a sheet is edited.
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\n"), 1);
  EXPECT_EQ(out, "Enter ftpd usercode: You have not set your EDITOR environment variable to your favourite editor!\n");

  // The script has already noted the sheet's name when it fails, so its removal can be checked on
  // this path too.
  editor("exit 1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\n"), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Call to editor failed, ignoring contents of edit file"), std::string::npos);
  EXPECT_TRUE(sheet_gone());

  // A command of 1100 characters must be refused with a message, not cut short and run.
  setenv("EDITOR", std::string(1100, 'e').c_str(), 1);
  EXPECT_EQ(run(LOCAL_CONSOLE_EDIT, "bob\n"), 1);
  EXPECT_NE(out.find("too long"), std::string::npos);
}

}  // namespace
