// Sections: lookup by path, defaults from "/", accessors, relay targets and the SITE SECTION screen.
#include "section.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "found_fixture.h"
#include "global.h"
#include "log.h"
#include "misc.h"

namespace {

// Gives each test an empty section list and default globals, so the sections a test adds are the
// only ones a lookup can meet. Tests add nodes in configuration order, set fields directly on
// them, and then ask by path through the section_* calls. The list and server_usechroot are
// process-wide state, which is why they are reset on both sides of a test.
class Section : public ::testing::Test {
 protected:
  void SetUp() override {
    console_on = 1;
    section_free();
    global_set_default();
  }
  void TearDown() override {
    section_free();
    free(server_usechroot);
    server_usechroot = nullptr;
  }
  // server_usechroot must hold heap memory, since the next root() call and TearDown both free it;
  // hence the copy even of a literal.
  static void root(const char *r) {
    free(server_usechroot);
    server_usechroot = strdup(r);
  }
};

// "/mp3/new/x" fits all three patterns, and the longest, "/mp3/new", is chosen although "/" was
// added first.
TEST_F(Section, LongestMatchWins) {
  section_node *all = section_add("/");
  section_node *mp3 = section_add("/mp3");
  section_node *fresh = section_add("/mp3/new");
  section_apply_defaults();
  EXPECT_EQ(section_find("/mp3/new/x"), fresh);
  EXPECT_EQ(section_find("/mp3/old"), mp3);
  // Letter case is ignored when a path is matched against a section.
  EXPECT_EQ(section_find("/MP3/Old"), mp3);
  EXPECT_EQ(section_find("/other"), all);
  EXPECT_EQ(section_find("/mp3new"), all);  // a pattern matches whole components only
  EXPECT_EQ(section_find("/"), all);
}

TEST_F(Section, NewestAmongEqualsAndConfigurationOrder) {
  section_node *first = section_add("/a");
  section_add("/");
  section_node *second = section_add("/a");
  // Both "/a" nodes match with equal length, so the one added later wins; the "/" added between
  // them is shorter and never competes.
  EXPECT_EQ(section_find("/a/b"), second);
  EXPECT_NE(section_find("/a/b"), first);
  // Globs count by their pattern length.
  section_node *glob = section_add("/a/*/c");
  EXPECT_EQ(section_find("/a/b/c/d"), glob);
}

TEST_F(Section, WithoutRootSectionNothingMatches) {
  section_node *mp3 = section_add("/mp3");
  section_apply_defaults();
  EXPECT_EQ(section_find("/other"), nullptr);
  EXPECT_EQ(section_announce("/other"), 0);
  EXPECT_EQ(section_ratio("/other"), 0);
  EXPECT_EQ(section_name("/other"), nullptr);
  EXPECT_EQ(section_remote("/other"), nullptr);
  EXPECT_EQ(section_request("/other"), nullptr);
  EXPECT_EQ(section_expand("/other"), nullptr);
  EXPECT_EQ(section_group_ismember("/other", nullptr), nullptr);
  EXPECT_EQ(mp3->ratio, 3);  // every section gets 0, ratio 3
  EXPECT_EQ(mp3->announce, 0);
  char buf[4096];
  // The failure return still leaves a complete one-line reply in the buffer, ready to be sent.
  EXPECT_EQ(section_screen("/other/", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "200 Sorry, you are not in a section right now.\r\n");
}

TEST_F(Section, PathsAreTrimmed) {
  struct {
    const char *given, *stored;
  } const cases[] = {{"/mp3/*", "/mp3"}, {"/mp3/", "/mp3"}, {"/", "/"}, {"*", "*"}, {"/*", "/"}, {"/x", "/x"}};
  for (const auto &c : cases) EXPECT_STREQ(section_add(c.given)->path, c.stored) << c.given;
}

// "/mp3" is added before "/" on purpose: inheritance happens in section_apply_defaults, not in
// section_add, so configuration order doesn't matter.
TEST_F(Section, DefaultsFromRoot) {
  section_node *mp3 = section_add("/mp3");
  mp3->racestats = 1;
  misc_patt_add(&mp3->patts, PATT_DENYFILE, strdup("*.exe"));
  section_node *all = section_add("/");
  all->announce = 1;
  misc_patt_add(&all->patts, PATT_HIDEFILE, strdup("*.nfo"));
  section_apply_defaults();
  // A ratio left at 0 becomes 3, on "/" itself as well.
  EXPECT_EQ(all->ratio, 3);
  EXPECT_EQ(all->racestats, 0);
  // A field still at 0 takes the value from "/", while one already set, such as racestats here,
  // keeps its own.
  EXPECT_EQ(mp3->announce, 1);
  EXPECT_EQ(mp3->racestats, 1);
  EXPECT_EQ(mp3->ratio, 3);
  EXPECT_EQ(section_announce("/mp3/x"), 1);
  EXPECT_EQ(section_racestats("/mp3/x"), 1);
  EXPECT_EQ(section_racestats("/x"), 0);
  // Group sections come later; each gets the "/" patterns once.
  section_node *g1 = section_add("/groups/one");
  section_apply_defaults();
  section_node *g2 = section_add("/groups/two");
  section_apply_defaults();
  // By now section_apply_defaults has run three times over mp3, twice over g1 and once over g2. A
  // single " *.nfo" in each shows that repeated runs don't add the pattern again. The leading
  // blank comes from misc_patt_list, which puts one before each pattern.
  for (section_node *s : {mp3, g1, g2}) {
    EXPECT_STREQ(misc_patt_list(s->patts, PATT_HIDEFILE), " *.nfo") << s->path;
    EXPECT_EQ(s->patts->patt, all->patts->patt) << s->path;  // the same text
  }
  // Inherited patterns go in front of the section's own, so "*.nfo" precedes "*.exe" although mp3
  // got "*.exe" first.
  EXPECT_STREQ(misc_patt_list(mp3->patts, PATT_HIDEFILE | PATT_DENYFILE), " *.nfo *.exe");
  EXPECT_EQ(section_denyfile("/mp3/SETUP.EXE"), 1);
  EXPECT_EQ(section_denyfile("/mp3/readme"), 0);
  section_free();  // shared texts are freed once (checked under the sanitizers)
  EXPECT_EQ(section_node_head, nullptr);
}

TEST_F(Section, Accessors) {
  section_node *all = section_add("/");
  section_node *s = section_add("/pub");
  s->name = strdup("PUB");
  s->uppercasedir = 1;
  s->lowercasefile = 1;
  s->filecheck = 1;
  s->deletebad = 1;
  s->ratio = 5;
  s->convertmkdspace = 1;
  s->convertstorspace = 1;
  s->extractmp3genre = 1;
  s->extractimdb = 1;
  s->stealth = 1;
  s->incompletes = 1;
  section_apply_defaults();
  const char *p = "/pub/rel";
  // Each of the ten flags is 1, so a single accessor that misses its section lowers the sum.
  EXPECT_EQ(section_uppercasedir(p) + section_lowercasefile(p) + section_filecheck(p) + section_deletebad(p) +
                section_convertmkdspace(p) + section_convertstorspace(p) + section_extractmp3genre(p) +
                section_extractimdb(p) + section_stealth(p) + section_incompletes(p),
            10);
  EXPECT_EQ(section_ratio(p), 5);
  // "/x" falls to "/", where both flags are 0 and the ratio has become 3: 0 + 0 + 3.
  EXPECT_EQ(section_uppercasedir("/x") + section_stealth("/x") + section_ratio("/x"), 3);
  EXPECT_STREQ(section_name(p), "PUB");
  EXPECT_EQ(section_find_byname("pub"), s);
  EXPECT_EQ(section_find_byname("none"), nullptr);
  EXPECT_EQ(section_grouped(p), 0);
  // Commas and line ends both separate groups, and quotes protect a comma, giving staff, then a,b,
  // then users.
  section_add_groups(s, "staff,\"a,b\"\r\nusers");
  ASSERT_EQ(s->num_groups, 3);
  EXPECT_STREQ(s->groups[1], "a,b");
  EXPECT_EQ(section_grouped(p), 3);
  (void)all;
}

TEST_F(Section, RequestSections) {
  section_add("/");
  section_node *req = section_add("/requests");
  req->request = 1;
  section_add("/mp3");
  section_apply_defaults();
  // Inside a request section the path comes back unchanged; from anywhere else the answer is the
  // request section's own path.
  EXPECT_STREQ(section_request("/requests/x"), "/requests/x");
  EXPECT_STREQ(section_request("/mp3/x"), "/requests");
}

TEST_F(Section, RootPrefix) {
  root("/srv/ftp");
  // "below" is the path with the root removed, or the whole path when it isn't under the root;
  // "/srv/ftpX" shares only letters with "/srv/ftp". "rls" then drops the first component of
  // "below", unless it is the only one: "/mp3/rel" gives "rel", "/mp3" gives "mp3".
  struct {
    const char *path, *below, *rls;
  } const cases[] = {
      {"/srv/ftp/mp3/rel", "/mp3/rel", "rel"},     {"/srv/ftp/mp3", "/mp3", "mp3"},
      {"/srv/ftp//mp3/rel", "/mp3/rel", "rel"},    {"/srv/ftpX/mp3", "/srv/ftpX/mp3", "ftpX/mp3"},
      {"/elsewhere/a/b", "/elsewhere/a/b", "a/b"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(section_rootfind(c.path), c.below) << c.path;
    EXPECT_STREQ(section_rlsfind(c.path), c.rls) << c.path;
  }
  // A slash ending the root, or several after it, must still leave exactly one leading slash in
  // the result.
  root("/srv/ftp/");
  EXPECT_STREQ(section_rootfind("/srv/ftp/mp3"), "/mp3");
  EXPECT_STREQ(section_rootfind("/srv/ftp///mp3"), "/mp3");
  root("/");
  EXPECT_STREQ(section_rootfind("/mp3"), "/mp3");

  root("/srv/ftp");
  section_node *mp3 = section_add("/mp3");
  section_add("/");
  // section_find removes the root before matching, so real paths and paths below the root reach
  // the same section.
  EXPECT_EQ(section_find("/srv/ftp/mp3/rel"), mp3);
  EXPECT_NE(section_find("/srv/ftpX/mp3/rel"), mp3);
}

TEST_F(Section, RemoteTargets) {
  struct {
    const char *text;
    const char *user;
    int port, ssl;
    const char *console;
  } const cases[] = {
      {"bob:secret@10.0.0.2", "bob", 21, 0, ""},
      {"bob:secret:10.0.0.2:2121", "bob", 2121, 1, ""},
      {"bob:secret@10.0.0.2:0", "bob", 21, 0, ""},
      {"bob:secret@ftp.example.org", nullptr, 0, 0,
       "[section] 'host' field must be in IP dot-formation for 'remote' type, sorry\n"},
      {"bob", nullptr, 0, 0, "[section] parse error reading 'pass' field in 'remote' type.\n"},
      {"bob:secret", nullptr, 0, 0, "[section] parse error reading 'host' field in 'remote' type.\n"},
      {"", nullptr, 0, 0, "[section] parse error reading 'user' field in 'remote' type.\n"},
  };
  for (const auto &c : cases) {
    // Without a fresh list, a target parsed in an earlier round could still answer for "/remote".
    section_free();
    section_node *s = section_add("/remote");
    testing::internal::CaptureStdout();
    section_add_remote(s, c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.text;
    // A target that fails to parse leaves remote_user null, and section_remote then reports the
    // section as not remote.
    if (!c.user) {
      EXPECT_EQ(s->remote_user, nullptr) << c.text;
      EXPECT_EQ(section_remote("/remote/x"), nullptr) << c.text;
      continue;
    }
    EXPECT_STREQ(section_remote("/remote/x"), c.user) << c.text;
    EXPECT_STREQ(s->remote_pass, "secret");
    EXPECT_EQ(s->remote_host, 0x0A000002UL);
    // A port that is missing or 0 turns into 21.
    EXPECT_EQ(s->remote_port, c.port) << c.text;
    EXPECT_EQ(s->remote_ssl, c.ssl) << c.text;
  }
}

TEST_F(Section, RemoteFingerprints) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  std::string colons;
  // Puts a colon before each pair but the first: 32 pairs, 31 colons.
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  const char *refused = "[section] 'remote_fingerprint' must be the 64 hex digits of a SHA-256, ignored\n";
  struct {
    std::string text;
    bool pinned;
  } const cases[] = {
      {hex, true},         {colons, true},        {hex.substr(2), false},
      {hex + "00", false}, {colons + ":", false}, {"zz" + hex.substr(2), false},
      {"", false},
  };
  for (const auto &c : cases) {
    section_free();
    section_node *s = section_add("/remote");
    testing::internal::CaptureStdout();
    section_add_fingerprint(s, c.text.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pinned ? "" : refused) << c.text;
    EXPECT_EQ(s->remote_pinned, c.pinned ? 1 : 0) << c.text;
    if (c.pinned) {
      EXPECT_EQ(s->remote_pin[0], 0x00);
      // Digits 20 and 21 of the text are "aa", hence byte 10; byte 31 comes from the upper-case
      // "FF", so both cases are read.
      EXPECT_EQ(s->remote_pin[10], 0xaa);
      EXPECT_EQ(s->remote_pin[31], 0xff);
    }
  }
}

TEST_F(Section, ExpandFollowsConfiguredLinks) {
  found_tmpdir dir;
  root(dir.path.c_str());
  mkdir((dir / "pub").c_str(), 0755);
  // The target is never created: expansion works on the text of the link and doesn't need it to
  // exist.
  ASSERT_EQ(symlink("../archive/old", (dir / "pub/latest").c_str()), 0);
  section_node *s = section_add("/pub");
  section_add_expand(s, "latest");
  std::string path = dir.path + "/pub/latest/file";
  testing::internal::CaptureStdout();
  char *got = section_expand(path.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(got, nullptr);
  // The link text replaces "latest", giving pub/../archive/old/file, and the ".." then cancels
  // "pub". The console line shows the path before that last step.
  EXPECT_EQ(std::string(got), dir.path + "/archive/old/file");
  EXPECT_EQ(out, "[section] expand result '" + dir.path + "/pub/../archive/old/file'\n");
  EXPECT_EQ(section_expand((dir.path + "/pub/other").c_str()), nullptr);
  // "missing" is configured but has no link on disk, so readlink fails and the result is null,
  // unlike "other", which isn't configured at all.
  section_add_expand(s, "missing");
  testing::internal::CaptureStderr();
  EXPECT_EQ(section_expand((dir.path + "/pub/missing/x").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "readlink: No such file or directory\n");
}

TEST_F(Section, Screen) {
  section_add("/");
  section_node *s = section_add("/mp3");
  s->name = strdup("MP3");
  s->smartpath = strdup("mp3/*");
  s->ratio = 0;
  s->announce = 1;
  s->stealth = 1;
  misc_patt_add(&s->patts, PATT_HIDEFILE, strdup("*.nfo"));
  section_add_groups(s, "staff,users");
  section_add_remote(s, "u:p@1.2.3.4");
  section_apply_defaults();
  char buf[4096];
  ASSERT_EQ(section_screen("/mp3/rel/", buf, sizeof buf), 0);
  std::vector<std::string> lines;
  std::istringstream in(buf);
  // Splitting at the newline leaves the carriage return on each line, so the expected texts end in
  // "\r".
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "200-[ SECTION START ]\r");
  EXPECT_EQ(lines[2], "| Name: MP3        | Path: /mp3                          | Smartpath: mp3/*    |\r");
  EXPECT_EQ(lines[8], "| Announce information to IRC bot? (announce)                : On              |\r");
  EXPECT_EQ(lines[4], "| Files added to dupe database? (dupecheck)                  : Off             |\r");
  // The 0 set above counts as unset and is shown as the default 3.
  EXPECT_EQ(lines[14], "| Ratio for this section. (ratio)                            : 1:3             |\r");
  EXPECT_EQ(lines[15], "| Hidden area (stealth)                                      : On              |\r");
  EXPECT_EQ(lines[18], "| Remote area (remote)                                       : On              |\r");
  // The second blank after the colon is the one misc_patt_list puts before the pattern.
  EXPECT_EQ(lines[19], "| Hidden files/dirs (hidefile):  *.nfo                                         |\r");
  EXPECT_EQ(lines[20], "| Denied files/dirs files (denyfile): None                                     |\r");
  EXPECT_EQ(lines[21], "| Limited to groups (groups): staff users                                      |\r");
  EXPECT_EQ(lines[22], "`" + std::string(78, '-') + "'\r");
  EXPECT_EQ(lines[23], "200 [ SECTION END ]\r");
  // The frame is 80 columns wide plus the carriage return; only the opening and closing reply
  // lines are outside it.
  for (size_t i = 1; i < 23; i++) EXPECT_EQ(lines[i].size(), 81u) << i << ": " << lines[i];
}

}  // namespace
