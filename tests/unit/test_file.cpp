// Paths under the served root, the folding of "." and "..", file operations and the release walk.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "account_fixture.h"
#include "check.h"
#include "file.h"
#include "global.h"
#include "groups.h"
#include "login.h"
#include "misc.h"
#include "reply_fixture.h"

namespace {

// The folding is textual and touches no file system. In the first case "c" is taken back by "..",
// the repeated slashes and "." vanish, and the final "." leaves its slash, which gives "/a/b/d/".
// A ".." at the top stays at the top, names that only begin with dots are kept, and an empty path
// becomes "/".
TEST(FileUndot, FoldingTable) {
  const std::pair<const char *, const char *> cases[] = {
      {"//a///b/./c/../d/.", "/a/b/d/"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../c", "/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/a/../../../etc", "/etc"},
      {"/a/..b/.c/", "/a/..b/.c/"},
      {"", "/"},
      {"/", "/"},
  };
  for (const auto &[in, out] : cases) {
    // file_undot rewrites its argument in place, so each literal is copied into a writable buffer
    // of full path size.
    char buf[FILE_PATH_MAX];
    snprintf(buf, sizeof buf, "%s", in);
    file_undot(buf);
    EXPECT_STREQ(buf, out) << "folding " << in;
  }
}

// Identity switches act only with a non-root real uid: the test runs itself
// again under setpriv with the real uid of nobody and effective root.
TEST(FileIdentity, GuardsUnderANonRootRealUid) {
  constexpr uid_t kNobody = 65534;
  // The outer run has real uid 0 and only starts the inner one, which arrives with real uid 65534
  // and goes on below. The command names this process by pid because /proc/self would mean the
  // shell or setpriv, not the test binary.
  if (getuid() == 0) {
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs root and setpriv";
    // The leak checker cannot follow a process whose ids differ.
    std::string cmd = "ASAN_OPTIONS=detect_leaks=0 setpriv --ruid=65534 --euid=0 -- /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=FileIdentity.GuardsUnderANonRootRealUid >/dev/null 2>&1";
    // The child's output is thrown away. A failed expectation there reaches this run only through
    // the exit status.
    int status = system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run under setpriv failed: " << cmd;
    return;
  }
  if (getuid() != kNobody || geteuid() != 0) GTEST_SKIP() << "not under setpriv";
  server_hasroot = 1;
  server_usesetuid = 1;
  server_useridstart = 10000;
  login_node t{};
  // The uid is the start plus the record index: an offset of five records gives index 5, and 10000
  // + 5 = 10005.
  t.account.offset = 5 * USER_RECORD_SIZE;  // uid 10005
  group g{};
  g.gid = 3;
  t.current_group = &g;
  // The effective uid drops to the real one here, so the guards below start from nobody and not
  // from root.
  file_gononroot();
  ASSERT_EQ(geteuid(), kNobody);
  {
    // Each guard puts back the effective uid it found when its scope ends, so nesting unwinds step
    // by step: 65534, 0, 10005, 0, 65534.
    file_asroot root;
    EXPECT_EQ(geteuid(), 0u);
    {
      file_asuser user(&t);
      EXPECT_EQ(geteuid(), 10005u);
    }
    EXPECT_EQ(geteuid(), 0u);
  }
  EXPECT_EQ(geteuid(), kNobody);
  {
    // The opposite nesting: root is taken from within a user's identity, and leaving it must lead
    // back to 10005, not to nobody.
    file_asuser user(&t);
    EXPECT_EQ(geteuid(), 10005u);
    {
      file_asroot root;
      EXPECT_EQ(geteuid(), 0u);
    }
    EXPECT_EQ(geteuid(), 10005u);
  }
  EXPECT_EQ(geteuid(), kNobody);

  // Ownership: the user's uid and the current group's gid.
  char path[] = "/tmp/davadezu-owner-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // No guard is open and the effective uid is nobody, so giving the file to 10005 works only if
  // file_chown takes root by itself. The group's gid 3 becomes 10003 on disk.
  file_chown(&t, path);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_uid, 10005u);
  EXPECT_EQ(st.st_gid, 10003u);
  {
    file_asroot root;
    unlink(path);
  }

  // Without a uid for the user the operation runs unprivileged, not as root.
  server_useridstart = 50;
  {
    // The record index is still 5, but with the start at 50 the guard must not switch to uid 55.
    file_asuser user(&t);
    EXPECT_EQ(geteuid(), kNobody);
  }
  EXPECT_EQ(geteuid(), kNobody);
  {
    file_asroot root;  // and the switches stay on
    EXPECT_EQ(geteuid(), 0u);
  }
  server_useridstart = 10000;
  server_hasroot = 0;
}

// A served tree in a temporary directory with the root in software.
class FilePaths : public ::testing::Test {
 protected:
  // root is tmp + "/ftp". The directories "/ftpX" and "/outside" lie beside it in tmp, as targets
  // that a session must not reach.
  std::string tmp, root;
  login_node bob{};

  // The defaults come first because they would overwrite the settings made here, and file_load
  // comes after the settings because it takes the root from them. A test that changes
  // server_usechroot has to call file_load again.
  void SetUp() override {
    char tmpl[] = "/tmp/davadezu-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    root = tmp + "/ftp";
    for (const char *d : {"/ftp", "/ftp/incoming", "/ftp/groups", "/ftp/groups/ABC", "/ftp/groups/XYZ", "/ftp/pub",
                          "/ftpX", "/outside"})
      ASSERT_EQ(mkdir((tmp + d).c_str(), 0755), 0);
    global_set_default();
    set_setting(server_usechroot, root);
    server_usesoftchroot = 1;
    server_usesetuid = 0;
    file_load();
    strcpy(bob.account.user, "bob");
    bob.cwd = strdup("/incoming/");
  }
  // Groups and settings are global to the process, so they are emptied here lest the next test
  // start with this one's.
  void TearDown() override {
    free(bob.cwd);
    group_free_all();
    set_setting(server_grouppath, "");
    set_setting(server_usechroot, "");
    std::string cmd = "rm -rf '" + tmp + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The real path of arg for the session, or "refused".
  std::string check(login_node *who, const std::string &arg) {
    // The check replaces the virtual path by the real one in the same buffer, hence the copy. The
    // buffer has a meaning as a result only when the call returns nonzero.
    char buf[FILE_PATH_MAX];
    snprintf(buf, sizeof buf, "%s", arg.c_str());
    return file_pathchecklogin(who, buf) ? std::string(buf) : std::string("refused");
  }
  // bob joins ABC only, which makes XYZ the foreign group in the tests. The group path is given as
  // a real path, with the root in front.
  void use_groups() {
    set_setting(server_grouppath, root + "/groups");
    ASSERT_EQ(group_add("ABC", 5, 0, -1, 3, 900), 0);
    ASSERT_EQ(group_add("XYZ", 5, 0, -1, 3, 900), 0);
    ASSERT_EQ(group_member_add(group_find_byname("ABC"), "bob"), 0);
  }
};

// Relative arguments start from bob's "/incoming/". The root is put in front before the folding:
// "../.." becomes root + "/incoming/../..", which folds to the parent of the root and is refused.
// Folding the virtual path first would have turned "/../../etc/passwd" into a harmless-looking
// "/etc/passwd". A prefix match with the root counts only at a slash, as the "ftpX" cases show.
TEST_F(FilePaths, MappingTable) {
  const std::string r = root;
  const std::pair<std::string, std::string> cases[] = {
      {"file", r + "/incoming/file"},
      {"/archive/x", r + "/archive/x"},
      {"..", r + "/"},
      {"../..", "refused"},  // climbs out of the root: the real path is folded
      {"../../../etc", "refused"},
      {"/../../etc/passwd", "refused"},
      {"../../ftpX/x", "refused"},   // a sibling whose name begins with the root's
      {r + "/pub/x", r + "/pub/x"},  // already carries the root: not prefixed again
      {r + "/../outside", "refused"},
      {r + "X/secret", r + r + "X/secret"},  // root text without a boundary: a virtual path
      {std::string(1100, 'a'), "refused"},   // longer than the path buffers
  };
  for (const auto &[arg, want] : cases) EXPECT_EQ(check(&bob, arg), want) << "argument " << arg;
}

// Without a session there is no working directory, so "file" lands directly under the root and not
// in "/incoming".
TEST_F(FilePaths, NullSessionAddsNoWorkingDirectory) {
  EXPECT_EQ(check(nullptr, "file"), root + "/file");
  EXPECT_EQ(check(nullptr, "/a/b"), root + "/a/b");
}

TEST_F(FilePaths, NoRootRefusesEverything) {
  // An empty root must refuse every path instead of mapping it to the real file system. The reload
  // makes the change take effect.
  set_setting(server_usechroot, "");
  file_load();
  EXPECT_EQ(check(&bob, "/x"), "refused");
  EXPECT_EQ(file_isdir(&bob, "/"), 0);
}

TEST_F(FilePaths, GroupDirectoriesArePrivate) {
  // The group test has to see the folded path: "/groups/ABC/../XYZ/f" begins with bob's own group
  // but ends in the other one. The group path itself names no group and stays open to him. An
  // allowed path keeps the case the client wrote.
  use_groups();
  const std::pair<std::string, std::string> cases[] = {
      {"/groups/ABC/x", root + "/groups/ABC/x"},
      {"/groups/abc/x", root + "/groups/abc/x"},  // group names without case
      {"/groups/XYZ/x", "refused"},
      {"/groups//XYZ", "refused"},
      {"/GROUPS/xyz/", "refused"},  // grouppath compared without case
      {"/groups", root + "/groups"},
      {"/groups/", root + "/groups/"},
      {"/groupsX/y", root + "/groupsX/y"},  // not under grouppath
      {"/groups/ABC/../XYZ/f", "refused"},
  };
  for (const auto &[arg, want] : cases) EXPECT_EQ(check(&bob, arg), want) << "argument " << arg;
  EXPECT_EQ(check(nullptr, "/groups/XYZ/x"), root + "/groups/XYZ/x");  // no session, no group check
}

// The text of these paths lies under the root, so only following the links shows where they lead.
// Parts that do not exist yet are allowed for as well, since an upload would create them. An
// accepted path keeps the link's name, as "/pub/in/f" does.
TEST_F(FilePaths, SymbolicLinksMayNotLeadOut) {
  use_groups();
  ASSERT_EQ(symlink((tmp + "/outside").c_str(), (root + "/pub/out").c_str()), 0);
  ASSERT_EQ(symlink((root + "/incoming").c_str(), (root + "/pub/in").c_str()), 0);
  ASSERT_EQ(symlink("../groups/XYZ", (root + "/pub/xyz").c_str()), 0);
  // The target does not exist, but a file created through this link would appear outside the root,
  // so the link is refused too.
  ASSERT_EQ(symlink((tmp + "/outside/none").c_str(), (root + "/pub/dangling").c_str()), 0);
  EXPECT_EQ(check(&bob, "/pub/out"), "refused");
  EXPECT_EQ(check(&bob, "/pub/out/new/file"), "refused");
  EXPECT_EQ(check(&bob, "/pub/dangling"), "refused");
  EXPECT_EQ(check(&bob, "/pub/xyz/f"), "refused");
  EXPECT_EQ(check(&bob, "/pub/in/f"), root + "/pub/in/f");
  EXPECT_EQ(check(&bob, "/pub/new/deeper/f"), root + "/pub/new/deeper/f");
}

// The quick resolution (no link below the root) and the full one must agree,
// also when the root itself is reached through a link.
TEST_F(FilePaths, RootThroughALinkAndLinksBelowIt) {
  // The links resolve to paths under tmp + "/ftp" while the root is spelled tmp + "/rootlink", so
  // root and path must be resolved alike before they are compared. The group path keeps the "/ftp"
  // spelling and must still match. Accepted paths come back with the root as it was configured.
  use_groups();
  std::ofstream(root + "/pub/file") << "x";
  ASSERT_EQ(symlink(root.c_str(), (tmp + "/rootlink").c_str()), 0);
  ASSERT_EQ(symlink((tmp + "/outside").c_str(), (root + "/pub/out").c_str()), 0);
  ASSERT_EQ(symlink("../groups/XYZ", (root + "/pub/xyz").c_str()), 0);
  const std::string r = tmp + "/rootlink";
  set_setting(server_usechroot, r);
  file_load();
  const std::pair<std::string, std::string> cases[] = {
      {"/pub/file", r + "/pub/file"},
      {"/pub/file/below", r + "/pub/file/below"},  // a file taken for a directory: nothing to follow
      {"/pub/new/deeper", r + "/pub/new/deeper"},
      {"/pub/out", "refused"},
      {"/pub/out/x", "refused"},
      {"/pub/xyz/f", "refused"},  // a link into another group's directory
      {"/groups/XYZ/f", "refused"},
      {"/groups/ABC/f", r + "/groups/ABC/f"},
  };
  for (const auto &[arg, want] : cases) EXPECT_EQ(check(&bob, arg), want) << "argument " << arg;
}

// Virtual and real spellings of a directory are both accepted. A plain file and a missing name
// give the same 0.
TEST_F(FilePaths, IsDir) {
  std::ofstream(root + "/pub/file") << "x";
  EXPECT_EQ(file_isdir(&bob, "/pub"), 1);
  EXPECT_EQ(file_isdir(&bob, (root + "/pub").c_str()), 1);
  EXPECT_EQ(file_isdir(&bob, "/pub/file"), 0);
  EXPECT_EQ(file_isdir(&bob, "/none"), 0);
}

// The form of the result depends on the pattern: a bare one gives the match with a slash in front,
// while one with a directory part keeps that part and ends in a slash. No match and a climb out of
// the root both give null.
TEST_F(FilePaths, SmartCwdFindsTheFirstMatch) {
  ASSERT_EQ(mkdir((root + "/incoming/Release1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/incoming/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/incoming/sub/xtra").c_str(), 0755), 0);
  const char *got = file_parsedir(&bob, "rel*", 0, 2, FNM_CASEFOLD);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "/Release1");
  got = file_parsedir(&bob, "sub/x*", 0, 2, FNM_CASEFOLD);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "sub/xtra/");
  EXPECT_EQ(file_parsedir(&bob, "nothing*", 0, 2, FNM_CASEFOLD), nullptr);
  EXPECT_EQ(file_parsedir(&bob, "../../../*", 0, 2, FNM_CASEFOLD), nullptr);
}

// The first two lines lack a message or a name and use up no slot, so entry 0 comes from the loop.
// Its name is cut to 12 characters, and the blanks before the message and the carriage return
// after it are dropped. Of the 15 good lines, 0 to 11 are kept.
TEST_F(FilePaths, WallKeepsTwelveEntries) {
  std::string wall = tmp + "/wall";
  set_setting(server_wallpath, wall);
  {
    std::ofstream f(wall);
    f << "nomessage\n";
    f << " leadingblank text\n";
    for (int i = 0; i < 15; i++) f << "averyveryverylongname" << i << "  message " << i << "\r\n";
  }
  // Messages left by earlier code would hide whether the file filled a slot. They are heap
  // strings, so they are freed before the pointer is cleared.
  for (char *&m : global_mwm) {
    free(m);
    m = nullptr;
  }
  file_readwall();
  EXPECT_STREQ(global_mwu[0], "averyveryver");
  EXPECT_STREQ(global_mwm[0], "message 0");
  ASSERT_NE(global_mwm[11], nullptr);
  EXPECT_STREQ(global_mwm[11], "message 11");
  file_writewall();
  std::ifstream in(wall);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n++;
  EXPECT_EQ(n, 12);
  set_setting(server_wallpath, "");
}

// The release walk and DELE need files of other owners: only root can make them.
class FileOwners : public AccountTest {
 protected:
  std::string root;
  // The skip stands before the base SetUp, so without root nothing has been set up. The users are
  // added in index order: alice gets uid 10000 and bob 10001.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    AccountTest::SetUp();
    open_files();
    add_user("alice");
    add_user("bob");
    root = dir + "/site";
    ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
    set_setting(server_usechroot, root);
    server_usesoftchroot = 1;
    server_usesetuid = 0;
    file_load();
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp has skipped, so the same test is needed here to avoid
    // tearing down what was never built.
    if (geteuid() != 0) return;
    group_free_all();
    set_setting(server_usechroot, "");
    AccountTest::TearDown();
  }
  // rel begins with a slash. The temporary stream closes at the end of its statement, so the file
  // has its full size before it changes owner.
  void make(const std::string &rel, size_t size, int uid, int gid) {
    std::ofstream(root + rel) << std::string(size, 'x');
    ASSERT_EQ(chown((root + rel).c_str(), uid, gid), 0);
  }
};

// Uids and gids on disk are mapped back to names through the account and group records. Uid 20000
// and gid 5 belong to nobody here and are gathered under "Unknown".
TEST_F(FileOwners, WalkTotalsPerOwner) {
  ASSERT_EQ(group_add("RLS", 5, 0, -1, 3, 900), 0);
  int gid = group_find_byname("RLS")->gid + 10000;
  ASSERT_EQ(mkdir((root + "/rel").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/rel/cd1").c_str(), 0755), 0);
  ASSERT_EQ(chown((root + "/rel/cd1").c_str(), 10001, gid), 0);
  make("/rel/a.rar", 100, 10000, gid);
  make("/rel/b.rar", 50, 10000, gid);
  make("/rel/cd1/c.rar", 30, 10001, gid);
  make("/rel/ghost.rar", 7, 20000, 5);

  wipedata *list = nullptr;
  // With 0 as the last argument the walk only counts, with 1 it also deletes. It returns 0 when
  // the directory does not exist, as the last call shows.
  ASSERT_EQ(file_wipe_recursive((root + "/rel").c_str(), &list, 0), 1);
  std::map<std::string, std::pair<uint64_t, int>> got;
  for (wipedata *w = list; w; w = w->next) {
    got[w->user] = {w->bytes, w->files};
    if (!strcmp(w->user, "alice")) {
      EXPECT_STREQ(w->group, "RLS");
    }
    if (!strcmp(w->user, "Unknown")) {
      EXPECT_STREQ(w->group, "Unknown");
    }
  }
  file_wipe_free(&list);
  // alice owns a.rar and b.rar: 100 + 50 = 150 bytes in 2 files.
  EXPECT_EQ(got["alice"], (std::pair<uint64_t, int>{150, 2}));
  EXPECT_EQ(got["bob"].second, 2);  // cd1 and c.rar
  EXPECT_EQ(got["Unknown"], (std::pair<uint64_t, int>{7, 1}));
  EXPECT_TRUE(file_exists(root + "/rel/cd1/c.rar"));

  ASSERT_EQ(file_wipe_recursive((root + "/rel").c_str(), &list, 1), 1);
  file_wipe_free(&list);
  EXPECT_FALSE(file_exists(root + "/rel"));
  EXPECT_EQ(file_wipe_recursive((root + "/rel").c_str(), &list, 0), 0);
}

// The link itself must go, or "/rel" could not be removed, but the walk must not descend through
// it.
TEST_F(FileOwners, WalkLeavesLinkTargetsAlone) {
  ASSERT_EQ(mkdir((root + "/rel").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "/keep").c_str(), 0755), 0);
  std::ofstream(dir + "/keep/precious") << "data";
  ASSERT_EQ(symlink((dir + "/keep").c_str(), (root + "/rel/link").c_str()), 0);
  wipedata *list = nullptr;
  file_wipe_recursive((root + "/rel").c_str(), &list, 1);
  file_wipe_free(&list);
  EXPECT_TRUE(file_exists(dir + "/keep/precious"));
  EXPECT_FALSE(file_exists(root + "/rel"));
}

TEST_F(FileOwners, DeleteOwnFileLowersUploadTotal) {
  reply_session s;
  held_quota q(s.login);  // record index 3: uid 10003
  strcpy(s.login.account.user, "carol");
  s.login.cwd = strdup("/");
  make("/mine", 100, 10003, 0);
  make("/theirs", 10, 10000, 0);
  // Less than the 100 bytes of "/mine", so a plain subtraction would fall below zero.
  q.node.bytes_up = 60;

  char path[FILE_PATH_MAX];
  snprintf(path, sizeof path, "/theirs");
  // file_delete works on the real path, so each virtual path has to pass the check first, which
  // rewrites the buffer.
  ASSERT_EQ(file_pathchecklogin(&s.login, path), 1);
  file_delete(&s.login, path);
  EXPECT_EQ(s.take(), "550 Permission denied.\r\n");
  EXPECT_TRUE(file_exists(root + "/theirs"));

  snprintf(path, sizeof path, "/mine");
  ASSERT_EQ(file_pathchecklogin(&s.login, path), 1);
  file_delete(&s.login, path);
  EXPECT_EQ(s.take(), "250 DELE command successful.\r\n");
  EXPECT_FALSE(file_exists(root + "/mine"));
  EXPECT_EQ(q.node.bytes_up, 0u);  // not below 0

  // With the right to delete, another user's file goes and the total stays.
  s.login.account.level = UF_DELETE;
  // Set again because the last deletion left 0, which could not show a wrong subtraction.
  q.node.bytes_up = 60;
  snprintf(path, sizeof path, "/theirs");
  ASSERT_EQ(file_pathchecklogin(&s.login, path), 1);
  file_delete(&s.login, path);
  EXPECT_EQ(s.take(), "250 DELE command successful.\r\n");
  EXPECT_EQ(q.node.bytes_up, 60u);

  // A file of a FREE rule leaves the upload total alone.
  check_add(strdup("*.nfo"), strdup("FREE"), 0);
  // This file belongs to the session's own uid, unlike "/theirs", so the rule and not the
  // ownership has to keep the total at 60.
  make("/info.nfo", 10, 10003, 0);
  snprintf(path, sizeof path, "/info.nfo");
  ASSERT_EQ(file_pathchecklogin(&s.login, path), 1);
  file_delete(&s.login, path);
  EXPECT_EQ(s.take(), "250 DELE command successful.\r\n");
  EXPECT_EQ(q.node.bytes_up, 60u);
  check_free();
  free(s.login.cwd);
  s.login.cwd = nullptr;
}

// The 300 characters come out as 255 + 45, each piece with its own "250-" prefix, so nothing is
// lost. The carriage return in the file's first line shows up as a blank before the reply's own
// line end.
TEST_F(FileOwners, MessageLinesAreCutAt255) {
  reply_session s;
  strcpy(s.login.account.user, "carol");
  s.login.cwd = strdup("/");
  std::ofstream(root + "/.message") << "first\r\n" << std::string(300, 'm') << "\n";
  file_checkmessage(&s.login, 250);
  EXPECT_EQ(s.take(), "250-first \r\n250-" + std::string(255, 'm') + "\r\n250-" + std::string(45, 'm') + "\r\n");
  free(s.login.cwd);
  s.login.cwd = nullptr;
}

}  // namespace
