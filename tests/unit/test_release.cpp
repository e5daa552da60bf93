// Release states and race statistics: stored layouts, list lines, markers, completion,
// races with their announcements and summary, SITE RACES, SITE INCOMPLETES and X-DUPE lines.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bot_fixture.h"
#include "check.h"
#include "data_record.h"
#include "global.h"
#include "irc.h"
#include "le.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "race.h"
#include "reply_fixture.h"
#include "section.h"
#include "sfv.h"

namespace {

// A view into the string, valid only while the string lives and is not changed. Unsigned bytes are
// what the little-endian readers take.
const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

// A file that cannot be opened gives an empty string, so comparisons fail visibly instead of
// crashing.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file's contents. The temporary stream closes at the end of the statement, so the
// text is on disk before the next call reads it.
void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a link counts as present even when its target does not exist.
bool exists(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// Names in a directory, sorted.
std::vector<std::string> names(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Markers of a release: every name but the files given and the state files.
std::vector<std::string> markers(const std::string &dir, const std::set<std::string> &files) {
  // The state files and .message are left out, and the caller names the release's own files. What
  // remains has to match exactly, so a stale or surplus marker fails a test as surely as an absent
  // one.
  std::vector<std::string> out;
  for (const std::string &n : names(dir))
    if (!files.count(n) && n.rfind(".state-", 0) != 0 && n.rfind(".racestats-", 0) != 0 && n != ".message")
      out.push_back(n);
  return out;
}

// A served root with the section /mp3 (announce, racestats, incompletes) and a bot.
class Release : public ::testing::Test {
 protected:
  // Each test gets its own temporary root holding the release directory /mp3/Rel. Loading a
  // checksum list there fills two global lists, release states and races, and creates state files
  // and markers; announcements go to the test bot, where said() picks them up.
  std::string root, rel;
  TestBot bot{"botpw"};

  void SetUp() override {
    console_on = 0;
    global_set_default();
    // mkdtemp overwrites the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/davadezu-release-XXXXXX";
    root = mkdtemp(tmpl);
    server_usechroot = strdup(root.c_str());
    // The greeting becomes part of the progress markers, as in
    // "-[SITE]_COMPLETE_100%_3_OF_3_FILES_[SITE]-".
    server_greeting = strdup("SITE");
    server_permfile = 0644;
    server_permdir = 0755;
    server_goodfile = 0;
    section_node *all = section_add("/");
    (void)all;
    section_node *mp3 = section_add("/mp3");
    mp3->name = strdup("MP3");
    mp3->announce = mp3->racestats = mp3->incompletes = mp3->filecheck = 1;
    section_node *hidden = section_add("/hidden");
    hidden->name = strdup("HID");
    // States and races are kept for this section too, but stealth keeps them out of the listings
    // of ordinary users.
    hidden->stealth = hidden->racestats = 1;
    section_apply_defaults();
    mkdir((root + "/mp3").c_str(), 0755);
    mkdir((root + "/hidden").c_str(), 0755);
    rel = root + "/mp3/Rel";
    mkdir(rel.c_str(), 0755);
    ASSERT_EQ(weft_init(), 0);
    irc_addbot("127.0.0.1", bot.port, bot.pass.c_str());
    ASSERT_EQ(irc_init(), 0);
    // Gives the bot connection a few rounds of the event loop before the test starts to announce.
    for (int i = 0; i < 3; i++) weft_poll(1000, 0);
  }
  void TearDown() override {
    // Both lists are global; entries left here would be found by the next test, which uses the
    // same release name.
    sfv_state_head.clear();
    races.clear();
    check_free();
    // The bots' connections go before the core that carries them. Tests that open a reply session
    // have called this already, so it has to tolerate a second call.
    irc_free();
    weft_free();
    section_free();
    std::string cmd = "rm -rf '" + root + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    free(server_usechroot);
    server_usechroot = nullptr;
    free(server_greeting);
    server_greeting = nullptr;
  }
  // Announcement lines sent so far.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    // Reads until no line is left, which also means that a second call returns just what was
    // announced since.
    for (std::string l = bot.line(3); !l.empty(); l = bot.line(3)) out.push_back(l);
    return out;
  }
  // A list of n files "rel-NN.r00" with made-up checksums.
  std::string list(int n, const std::string &name = "rel.sfv") {
    // Opens with a comment line and uses CR LF endings, both of which the parser has to cope with.
    // The checksum is the index in hex, so file 1 gets 00000001.
    std::string text = "; made by hand\r\n";
    for (int i = 0; i < n; i++) {
      char crc[16];
      snprintf(crc, sizeof crc, "%08x", i);
      text += "Rel-" + std::to_string(i) + ".r00 " + crc + "\r\n";
    }
    put(rel + "/" + name, text);
    return rel + "/" + name;
  }
  static std::string file(int i) { return "Rel-" + std::to_string(i) + ".r00"; }
};

// ---- stored layouts ----

TEST(ReleaseLayout, StateRecordAndEntryBytes) {
  // Pins the stored form byte by byte, since state files outlive the process. The header takes 796
  // bytes: three names of 256, a user of 12, count, type and eight zero bytes. An entry takes 300:
  // a name of 256, 32 checksum characters with terminator and alignment, the status and four more
  // zero bytes.
  sfv_state st{};
  snprintf(st.path, sizeof st.path, "/site/mp3/Rel");
  snprintf(st.filename, sizeof st.filename, "rel.md5");
  snprintf(st.statefilename, sizeof st.statefilename, ".state-rel");
  snprintf(st.user, sizeof st.user, "joe");
  // The kind of list and the completion mark share one number, which is stored as 0x101.
  st.type = SFV_TYPE_MD5 | SFV_TYPE_COMPLETE;
  sfv_state_entry e{};
  snprintf(e.filename, sizeof e.filename, "a.r00");
  memset(e.crc, 'A', 32);
  e.status = SFV_OK;
  st.entries.push_back(e);
  st.count = 1;
  std::string img = sfv_state_image(st);
  ASSERT_EQ(img.size(), 796u + 300u);
  const unsigned char *p = bytes_of(img);
  EXPECT_STREQ(reinterpret_cast<const char *>(p), "/site/mp3/Rel");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 256), "rel.md5");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 512), ".state-rel");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 768), "joe");
  EXPECT_EQ(le_get_s32(p + 780), 1);
  EXPECT_EQ(le_get_s32(p + 784), 0x101);
  EXPECT_EQ(le_get_u64(p + 788), 0u);  // the two pointer slots
  const unsigned char *q = p + 796;
  EXPECT_STREQ(reinterpret_cast<const char *>(q), "a.r00");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(q + 256)), std::string(32, 'A'));
  EXPECT_EQ(q[288] | q[289] | q[290] | q[291], 0);  // terminator and alignment
  // The numeric value of SFV_OK is part of the file format, so renumbering the statuses would
  // change the meaning of existing files.
  EXPECT_EQ(le_get_s32(q + 292), 3);
  EXPECT_EQ(le_get_s32(q + 296), 0);

  // Read back from another directory: the names come from where the file lies.
  sfv_state back;
  ASSERT_EQ(sfv_state_read_image(img, "/moved/Rel", ".state-rel", back), 1);
  EXPECT_STREQ(back.path, "/moved/Rel");
  EXPECT_EQ(back.count, 1);
  EXPECT_EQ(back.type, 0x101);
  // The path field is skipped because it now names the new directory; the rest has to come out
  // byte for byte the same.
  EXPECT_EQ(sfv_state_image(back).substr(256), img.substr(256));
}

TEST(ReleaseLayout, RaceRecordsBytes) {
  // A race file is a header of 808 bytes, then 312 bytes for each file and 64 for each racer. The
  // header names are 255 bytes wide, unlike the 256 of a release state, so they start at 0, 255
  // and 510, and the first number follows at 768.
  race r{};
  snprintf(r.path, sizeof r.path, "/site/mp3/Rel");
  snprintf(r.sfvfile, sizeof r.sfvfile, "rel.sfv");
  snprintf(r.statefile, sizeof r.statefile, ".racestats-rel");
  r.starttime = 0x01020304;
  r.announced = RACE_HALF;
  racer w{};
  snprintf(w.who, sizeof w.who, "joe");
  snprintf(w.group, sizeof w.group, "grp");
  w.starttime = 100;
  w.endtime = 200;
  w.totaltimesec = 7;
  w.totaltimeusec = 250000;
  r.racers.push_front(w);
  race_file f{};
  snprintf(f.file, sizeof f.file, "a.r00");
  f.starttimesec = 10;
  f.starttimeusec = 900000;
  f.endtimesec = 12;
  f.endtimeusec = 100000;
  // 2.5 is exact in binary, so its stored bits can be compared as 0x40200000.
  f.speed = 2.5f;
  // Each byte has its own value, which exposes a wrong byte order or a cut to 32 bits.
  f.size = 0x0102030405060708LL;
  snprintf(f.who, sizeof f.who, "joe");
  r.files.push_front(f);
  // A file nobody has uploaded yet: it counts towards the total but not towards the files done.
  race_file g{};
  snprintf(g.file, sizeof g.file, "b.r00");
  r.files.push_back(g);
  r.filestotal = 2;
  r.filesdone = 1;
  r.bytes = f.size;
  std::string img = race_state_image(r);
  ASSERT_EQ(img.size(), 808u + 2 * 312u + 64u);
  const unsigned char *p = bytes_of(img);
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 255), "rel.sfv");
  EXPECT_STREQ(reinterpret_cast<const char *>(p + 510), ".racestats-rel");
  EXPECT_EQ(le_get_s32(p + 768), 2);
  EXPECT_EQ(le_get_s32(p + 772), 1);
  EXPECT_EQ(le_get_s64(p + 776), 0x0102030405060708LL);
  EXPECT_EQ(le_get_s32(p + 784), 0x01020304);
  EXPECT_EQ(le_get_s32(p + 788), 1);
  for (size_t i = 792; i < 808; i++) EXPECT_EQ(p[i], 0) << i;
  const unsigned char *q = p + 808;
  EXPECT_STREQ(reinterpret_cast<const char *>(q), "a.r00");
  EXPECT_EQ(le_get_s32(q + 256), 10);
  EXPECT_EQ(le_get_s32(q + 260), 900000);
  EXPECT_EQ(le_get_s32(q + 264), 12);
  EXPECT_EQ(le_get_s32(q + 268), 100000);
  EXPECT_EQ(le_get_u32(q + 272), 0x40200000u);  // 2.5f
  EXPECT_EQ(le_get_s64(q + 280), 0x0102030405060708LL);
  EXPECT_STREQ(reinterpret_cast<const char *>(q + 288), "joe");
  for (size_t i = 300; i < 312; i++) EXPECT_EQ(q[i], 0) << i;
  // Racers come after all the file records, here at 808 + 2 * 312 = 1432.
  const unsigned char *w0 = p + 808 + 2 * 312;
  EXPECT_STREQ(reinterpret_cast<const char *>(w0), "joe");
  EXPECT_STREQ(reinterpret_cast<const char *>(w0 + 12), "grp");
  EXPECT_EQ(le_get_s32(w0 + 32), 100);
  EXPECT_EQ(le_get_s32(w0 + 36), 200);
  EXPECT_EQ(le_get_s64(w0 + 40), 0);  // recounted from the files when read
  EXPECT_EQ(le_get_s32(w0 + 52), 7);
  EXPECT_EQ(le_get_s32(w0 + 56), 250000);
  EXPECT_EQ(le_get_s32(w0 + 60), 0);

  // Read back: lists reversed, counts from the records, the racer's bytes from its files.
  race back;
  ASSERT_EQ(race_state_read_image(img, "/moved", ".racestats-rel", back), 1);
  EXPECT_STREQ(back.path, "/moved");
  EXPECT_EQ(back.filestotal, 2);
  EXPECT_EQ(back.filesdone, 1);
  // The records are added at the front while reading, so the last one stored comes out first.
  EXPECT_STREQ(back.files.front().file, "b.r00");
  ASSERT_EQ(back.racers.size(), 1u);
  EXPECT_EQ(back.racers.front().bytes, f.size);
  EXPECT_EQ(back.racers.front().files, 1);
  // The link between a file and its racer is a pointer with no stored form; it is rebuilt from the
  // names, here "joe" on both sides.
  EXPECT_EQ(back.files.back().racer_of, &back.racers.front());
}

// ---- list lines ----

struct line_case {
  int type;
  const char *line;
  bool taken;
  const char *name;
  const char *crc;
};

TEST(ReleaseList, LinesOfSfvAndMd5Lists) {
  // The table keeps pointers into this string, so it has to outlive the loop below.
  const std::string md5(32, 'a');
  // In an sfv line the checksum is what follows the last blank and has to be exactly 8 hex digits,
  // which is why names may contain blanks. In an md5 line the 32 digits come first, followed by
  // two separator characters, the second a blank or a star.
  const line_case cases[] = {
      {SFV_TYPE_SFV, "a file name.r00 0123abcd\r\n", true, "a file name.r00", "0123abcd"},
      {SFV_TYPE_SFV, "two.r00  0123abcd\n", true, "two.r00 ", "0123abcd"},  // the extra blank stays
      {SFV_TYPE_SFV, "short.r00 0123abc\n", false, "", ""},
      {SFV_TYPE_SFV, "long.r00 0123abcde\n", false, "", ""},
      {SFV_TYPE_SFV, "; comment 0123abcd\n", false, "", ""},
      {SFV_TYPE_SFV, " lead.r00 0123abcd\n", false, "", ""},
      {SFV_TYPE_SFV, "\r\n", false, "", ""},
      {SFV_TYPE_SFV, "", false, "", ""},
      {SFV_TYPE_SFV, "0123abcd\n", false, "", ""},           // no blank: nothing before the line
      {SFV_TYPE_SFV, "name.r00 -------\n", false, "", ""},   // no hex digit
      {SFV_TYPE_SFV, "name.r00 0123abzz\n", false, "", ""},  // not 8 hex digits
      {SFV_TYPE_MD5, ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa *star.r00\r\n"), true, "star.r00", md5.c_str()},
      {SFV_TYPE_MD5, ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  two.r00\n"), true, "two.r00", md5.c_str()},
      {SFV_TYPE_MD5, ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  short.r00\n"), false, "", ""},
      {SFV_TYPE_MD5, ("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa  \n"), false, "", ""},
      {SFV_TYPE_MD5, ("gggggggggggggggggggggggggggggggg  x.r00\n"), false, "", ""},
  };
  for (const line_case &c : cases) {
    std::string name, crc;
    EXPECT_EQ(sfv_parse_line(c.line, c.type, name, crc) == 1, c.taken) << c.line;
    if (c.taken) {
      EXPECT_EQ(name, c.name) << c.line;
      EXPECT_EQ(crc, c.crc) << c.line;
    }
  }
}

TEST_F(Release, EntriesLeaveOutFreeListedAndUnsafeNames) {
  check_add(strdup("*.nfo"), strdup("FREE"), 0);
  // Six lines, one survivor: the .nfo matches the FREE rule, the .sfv is itself a list, two names
  // contain a directory, and A.R00 equals a.r00 when case is ignored.
  put(rel + "/rel.sfv",
      "rel.nfo 00000001\nother.sfv 00000002\n../../etc/x 00000003\nsub/x.r00 00000004\n"
      "a.r00 00000005\nA.R00 00000006\n");
  sfv_state *st = sfv_file_load((rel + "/rel.sfv").c_str());
  ASSERT_NE(st, nullptr);
  ASSERT_EQ(st->count, 1);
  EXPECT_STREQ(st->entries[0].filename, "a.r00");
  EXPECT_STREQ(st->entries[0].crc, "00000005");  // listed twice: the first line counts
  // The refused names must not have led to directories being created either.
  EXPECT_FALSE(exists(root + "/etc"));
  EXPECT_FALSE(exists(rel + "/sub"));
}

// ---- markers and completion ----

TEST_F(Release, ShuffledReleaseMarkersAfterEachStepAndOneComplete) {
  std::string path = list(3);
  sfv_state *st = sfv_file_load(path.c_str());
  ASSERT_NE(st, nullptr);
  std::set<std::string> files = {"rel.sfv"};
  // Markers use the file name in lower case, although the list spells it "Rel-0.r00".
  EXPECT_EQ(markers(rel, files),
            (std::vector<std::string>{"-[SITE]_INCOMPLETE_0%_0_OF_3_FILES_[SITE]-", "rel-0.r00-missing",
                                      "rel-1.r00-missing", "rel-2.r00-missing"}));
  EXPECT_TRUE(exists(rel + "/.state-rel"));
  EXPECT_TRUE(exists(rel + "/.racestats-rel"));
  EXPECT_TRUE(exists(root + "/mp3/Rel-(INCOMPLETE)"));

  // File 2 good, file 0 bad, then 0 and 1 good.
  put(rel + "/" + file(2), "x");
  files.insert(file(2));
  // The directory is passed with a trailing slash here and without one below; both have to find
  // the same release.
  EXPECT_EQ(sfv_state_update(file(2).c_str(), (rel + "/").c_str(), SFV_OK), 1);
  put(rel + "/" + file(0), "x");
  files.insert(file(0));
  // A bad file swaps its missing marker for a failed one and does not count as done.
  EXPECT_EQ(sfv_state_update(file(0).c_str(), rel.c_str(), SFV_FAILED), 1);
  // Percentages are cut, not rounded: 1 of 3 is 33 and, further down, 2 of 3 is 66.
  EXPECT_EQ(markers(rel, files), (std::vector<std::string>{"-[SITE]_INCOMPLETE_33%_1_OF_3_FILES_[SITE]-",
                                                           "rel-0.r00-failed", "rel-1.r00-missing"}));
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_OK);
  EXPECT_EQ(markers(rel, files),
            (std::vector<std::string>{"-[SITE]_INCOMPLETE_66%_2_OF_3_FILES_[SITE]-", "rel-1.r00-missing"}));
  put(rel + "/" + file(1), "x");
  files.insert(file(1));
  sfv_state_update(file(1).c_str(), rel.c_str(), SFV_OK);
  EXPECT_EQ(markers(rel, files), (std::vector<std::string>{"-[SITE]_COMPLETE_100%_3_OF_3_FILES_[SITE]-"}));
  EXPECT_FALSE(exists(root + "/mp3/Rel-(INCOMPLETE)"));
  // A finished release leaves memory, so the next update has to bring it back from its state file.
  EXPECT_TRUE(sfv_state_head.empty());

  // Deleted and uploaded again: incomplete again, then complete without a second COMPLETE.
  sfv_state_update(file(1).c_str(), rel.c_str(), SFV_MISSING);
  EXPECT_EQ(markers(rel, files),
            (std::vector<std::string>{"-[SITE]_INCOMPLETE_66%_2_OF_3_FILES_[SITE]-", "rel-1.r00-missing"}));
  sfv_state_update(file(1).c_str(), rel.c_str(), SFV_OK);
  std::vector<std::string> lines = said();
  // The race records were never told of an upload, so the line carries an unknown user and size 0.
  // The count proves that completing again after a delete stays silent.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "COMPLETE|section=MP3|user=unknown|dir=Rel|size=0\n"), 1);
}

TEST_F(Release, TwoReleasesWithTheSameFileNameKeepApart) {
  std::string other = root + "/mp3/Other";
  mkdir(other.c_str(), 0755);
  put(other + "/o.sfv", "Rel-0.r00 00000000\n");
  list(1);
  ASSERT_NE(sfv_file_load((rel + "/rel.sfv").c_str()), nullptr);
  ASSERT_NE(sfv_file_load((other + "/o.sfv").c_str()), nullptr);
  // Both releases list Rel-0.r00, so the directory has to decide which state is changed.
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_FAILED);
  EXPECT_TRUE(exists(rel + "/rel-0.r00-failed"));
  EXPECT_TRUE(exists(other + "/rel-0.r00-missing"));
  EXPECT_FALSE(exists(other + "/rel-0.r00-failed"));
  // Directories compare by their exact bytes.
  EXPECT_EQ(sfv_state_crc(file(0).c_str(), (root + "/mp3/REL").c_str()), nullptr);
}

TEST_F(Release, ListReadAgainReplacesItsStateInMemoryAndOnDisk) {
  list(3);
  sfv_file_load((rel + "/rel.sfv").c_str());
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_FAILED);
  put(rel + "/rel.sfv", "New-0.r00 0000000a\n");
  // Its state only on disk now: the list is read again all the same.
  sfv_state_head.clear();
  sfv_state *st = sfv_file_load((rel + "/rel.sfv").c_str());
  ASSERT_NE(st, nullptr);
  // The new state takes the old one's place; two entries for one list would make lookups depend on
  // their order.
  EXPECT_EQ(sfv_state_head.size(), 1u);
  EXPECT_EQ(st->count, 1);
  // The markers of the three files no longer listed are gone, the failed one included.
  EXPECT_EQ(markers(rel, {"rel.sfv"}),
            (std::vector<std::string>{"-[SITE]_INCOMPLETE_0%_0_OF_1_FILES_[SITE]-", "new-0.r00-missing"}));
  sfv_state back;
  // Reads the stored copy directly, to show that the file was replaced along with the state in
  // memory.
  ASSERT_EQ(sfv_state_read_image(slurp(rel + "/.state-rel"), rel.c_str(), ".state-rel", back), 1);
  EXPECT_EQ(back.count, 1);
  EXPECT_STREQ(sfv_state_crc("new-0.r00", rel.c_str()), "0000000a");
  // The race follows the list: only the file it names now.
  race *r = race_state_find(rel.c_str(), "rel.sfv");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->filestotal, 1);
  EXPECT_STREQ(r->files.front().file, "New-0.r00");
}

TEST_F(Release, AListWithoutUsableLinesMakesNoStateAndNoRace) {
  put(rel + "/rel.sfv", "; nothing\r\n\r\nno-checksum\n");
  EXPECT_EQ(sfv_file_load((rel + "/rel.sfv").c_str()), nullptr);
  // This rule matches any name, so a well-formed line also ends up excluded and the list is as
  // good as empty.
  check_add(strdup("*"), strdup("FREE"), 0);
  put(rel + "/rel.sfv", "a.r00 00000001\n");
  EXPECT_EQ(sfv_file_load((rel + "/rel.sfv").c_str()), nullptr);
  EXPECT_TRUE(races.empty());
  EXPECT_TRUE(sfv_state_head.empty());
  // A refused list leaves no progress marker behind.
  EXPECT_EQ(markers(rel, {"rel.sfv"}), std::vector<std::string>{});
}

TEST_F(Release, StateFoundAfterARestartFromItsFileOrItsList) {
  list(2);
  sfv_file_load((rel + "/rel.sfv").c_str());
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_OK);
  // Emptying the list stands in for a restart; the files in the directory are what remains.
  sfv_state_head.clear();
  EXPECT_STREQ(sfv_state_crc(file(1).c_str(), rel.c_str()), "00000001");
  ASSERT_EQ(sfv_state_head.size(), 1u);
  // The finished file is still known to be good. A state rebuilt from the list would count 0, so
  // this one came from the state file.
  EXPECT_EQ(sfv_state_count(&sfv_state_head.front(), SFV_OK), 1);
  // No state file: the list is read afresh.
  sfv_state_head.clear();
  // Now the list is the sole source left, and the checksum has to come from there.
  unlink((rel + "/.state-rel").c_str());
  EXPECT_STREQ(sfv_state_crc(file(1).c_str(), rel.c_str()), "00000001");
}

TEST_F(Release, PlantedStateFilesAreNotTrusted) {
  list(1);
  sfv_file_load((rel + "/rel.sfv").c_str());
  std::string good = slurp(rel + "/.state-rel");
  sfv_state_head.clear();
  // Stores an image, forgets the state in memory and loads, so that the image on disk is what gets
  // read.
  auto plant = [&](std::string img) {
    put(rel + "/.state-rel", img);
    sfv_state_head.clear();
    return sfv_state_load((rel + "/.state-rel").c_str());
  };
  // A list name that leads out of the directory refuses the file.
  std::string hostile = good;
  // The list name starts at 256. The explicit terminator is among the 12 bytes copied, so the rest
  // of the old name is not read.
  memcpy(&hostile[256], "../../x.sfv\0", 12);
  EXPECT_EQ(plant(hostile), nullptr);
  // Short: refused.
  EXPECT_EQ(plant(good.substr(0, 795)), nullptr);
  // Unterminated texts, a wrong count, a bad entry and a cut trailing entry.
  std::string odd = good;
  // The stored path is replaced by the directory the file was found in, so a field without a
  // terminator cannot matter. The user is kept, cut to ten characters.
  memset(&odd[0], 'A', 256);
  memset(&odd[768], 'B', 12);
  // The count comes from the entries that can be used, not from this number. One good entry, one
  // leading out of the directory and 100 bytes of a third give 1.
  le_put_s32(reinterpret_cast<unsigned char *>(&odd[780]), 99);
  std::string bad_entry = good.substr(796);
  memcpy(&bad_entry[0], "sub/../../y\0", 12);
  odd += bad_entry + good.substr(796, 100);
  sfv_state *st = plant(odd);
  ASSERT_NE(st, nullptr);
  EXPECT_STREQ(st->path, rel.c_str());
  EXPECT_STREQ(st->statefilename, ".state-rel");
  EXPECT_STREQ(st->user, "BBBBBBBBBB");
  EXPECT_EQ(st->count, 1);
  // Updating afterwards shows that the repaired state works inside its own directory.
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_FAILED);
  EXPECT_FALSE(exists(root + "/y-failed"));
  EXPECT_TRUE(exists(rel + "/rel-0.r00-failed"));
}

TEST_F(Release, MarkersAreNeverMadeThroughALink) {
  std::string outside = root + "/outside";
  // The marker's name is taken by a link to a file that does not exist. Creating the marker by
  // following the link would create that file.
  ASSERT_EQ(symlink(outside.c_str(), (rel + "/rel-0.r00-missing").c_str()), 0);
  list(1);
  ASSERT_NE(sfv_file_load((rel + "/rel.sfv").c_str()), nullptr);
  EXPECT_FALSE(exists(outside));
}

TEST_F(Release, KillOrFullDiskDuringAStateWriteLeavesTheOldStateWhole) {
  list(200);
  sfv_state *st = sfv_file_load((rel + "/rel.sfv").c_str());
  ASSERT_NE(st, nullptr);
  std::string before = slurp(rel + "/.state-rel");
  // 796 + 200 * 300 is 60796 bytes, well past the 16384 allowed below, so the write is sure to
  // stop partway.
  ASSERT_EQ(before.size(), 796u + 200 * 300u);
  for (bool killed : {false, true}) {
    // The size limit and the signal setting are confined to a child process, as is the status it
    // changes in its copy of the state.
    pid_t pid = fork();
    if (pid == 0) {
      // Going over the limit raises SIGXFSZ. Left at its default it kills the process in
      // mid-write; ignored, it makes the write fail with an error, as on a full disk.
      signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      rlimit lim{16384, 16384};
      setrlimit(RLIMIT_FSIZE, &lim);
      sfv_state_head.front().entries[0].status = SFV_FAILED;
      int kept = sfv_state_save(&sfv_state_head.front());
      // Exit code 3 tells the parent that the save returned 1, the result expected when the write
      // fails. _exit ends the child without running the test program's own cleanup.
      _exit(kept == 1 ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
      // The failed write removed its temporary file.
      for (const std::string &n : names(rel)) EXPECT_NE(n.rfind(".tmp-", 0) == 0 && n.size() == 11, true) << n;
    }
    // The old contents survive both endings, so the new image must not be written over the state
    // file in place.
    EXPECT_EQ(slurp(rel + "/.state-rel"), before);
    EXPECT_FALSE(exists(rel + "/rel-0.r00-failed"));
  }
}

TEST_F(Release, DeletingTheListCleansUpButKeepsUnknownMarkers) {
  list(2);
  sfv_file_load((rel + "/rel.sfv").c_str());
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_FAILED);
  // Made by hand for file 1, whose missing marker exists as well; the cleanup has to tell the two
  // apart.
  sfv_state_create(rel.c_str(), file(1).c_str(), "-unknown", "joe");
  put(rel + "/.message", "hello\n");
  unlink((rel + "/rel.sfv").c_str());
  // The list itself is already gone, so what to remove has to come from the state.
  sfv_state_clean((rel + "/rel.sfv").c_str());
  // The state file, the .message, the progress marker and the failed and missing markers are gone.
  // The race statistics stay.
  EXPECT_EQ(names(rel), (std::vector<std::string>{".racestats-rel", "rel-1.r00-unknown"}));
  EXPECT_TRUE(sfv_state_head.empty());
  EXPECT_FALSE(exists(root + "/mp3/Rel-(INCOMPLETE)"));
}

TEST_F(Release, IncompleteDirectoryOfASubdirectory) {
  std::string cd1 = rel + "/CD1";
  mkdir(cd1.c_str(), 0755);
  // The last argument is 0 while the directory is incomplete and 1 once it is done. The marker
  // lies beside the release, not inside it, and joins both names: Rel and CD1 give
  // Rel_CD1-(INCOMPLETE).
  sfv_incomplete(cd1.c_str(), 0);
  EXPECT_TRUE(exists(root + "/mp3/Rel_CD1-(INCOMPLETE)"));
  sfv_incomplete(cd1.c_str(), 1);
  EXPECT_FALSE(exists(root + "/mp3/Rel_CD1-(INCOMPLETE)"));
}

TEST_F(Release, ReleasePathTooLongForItsFieldIsNotTracked) {
  // Each part is short enough for the file system, but together they exceed the 256-byte path
  // field. The release is refused instead of being stored under a shortened path.
  std::string deep = rel + "/" + std::string(200, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(system(("mkdir -p '" + deep + "'").c_str()), 0);
  put(deep + "/x.sfv", "a.r00 00000001\n");
  EXPECT_EQ(sfv_file_load((deep + "/x.sfv").c_str()), nullptr);
  EXPECT_TRUE(sfv_state_head.empty());
  EXPECT_FALSE(exists(deep + "/.state-x"));
}

TEST_F(Release, ReservedNames) {
  // Reserved by their beginning or their ending, whatever the case.
  for (const char *n : {".state-x", ".RACESTATS-x", ".check-rescan.txt", "a.r00-missing", "a.r00-FAILED", "a-unknown",
                        "-[SITE]_COMPLETE_100%_3_OF_3_FILES_[SITE]-", "Rel-(INCOMPLETE)", ".nuke-charges"})
    EXPECT_EQ(sfv_reserved_name(n), 1) << n;
  // The words alone reserve nothing: "state-x" lacks the leading dot, and "missing.txt" does not
  // end in "-missing".
  for (const char *n : {"a.r00", "rel.sfv", ".message", "state-x", "missing.txt"})
    EXPECT_EQ(sfv_reserved_name(n), 0) << n;
}

TEST_F(Release, SiteIncompletesHidesStealthSections) {
  list(3);
  sfv_file_load((rel + "/rel.sfv").c_str());
  sfv_state_update(file(0).c_str(), rel.c_str(), SFV_OK);
  std::string hid = root + "/hidden/Secret";
  // This release is incomplete as well, so its absence from the reply is due to its section being
  // hidden.
  mkdir(hid.c_str(), 0755);
  put(hid + "/s.sfv", "s.r00 00000001\n");
  sfv_file_load((hid + "/s.sfv").c_str());
  irc_free();  // the session's end frees every handle
  reply_session s;
  sfv_site_incompletes(&s.login, nullptr);
  // One good file of three shows as 1/03 and 33%. The path is given relative to the root.
  EXPECT_EQ(s.take(),
            "200-[ INCOMPLETES BEGIN ]\r\n"
            ".-----------------------------------------------------------------------------.\r\n"
            "| Release                                                      | Files |   %  |\r\n"
            "|-----------------------------------------------------------------------------|\r\n"
            "| mp3/Rel                                                      |  1/03 |  33% |\r\n"
            "`-----------------------------------------------------------------------------'\r\n"
            "200 [ INCOMPLETES END ]\r\n");
}

// ---- races ----

struct durations_case {
  int32_t ss, su, es, eu;
  int hundredths;
};

TEST(RaceTimes, HundredthsAndSpeed) {
  // Starts and ends are seconds and microseconds. 10.9 to 12.1 borrows a second and gives 120,
  // 9999 microseconds is cut to 0, and an end before its start gives 0 instead of a negative time.
  const durations_case cases[] = {
      {10, 900000, 12, 100000, 120}, {10, 0, 10, 9999, 0}, {5, 5, 7, 5, 200}, {7, 0, 5, 0, 0}};
  for (const durations_case &c : cases) EXPECT_EQ(race_hundredths(c.ss, c.su, c.es, c.eu), c.hundredths);
  race_file f{};
  f.starttimesec = 10;
  f.starttimeusec = 900000;
  f.endtimesec = 12;
  f.endtimeusec = 100000;
  f.size = 2400;
  race_file_calc_speed(&f);
  // 2400 bytes over 1.2 seconds is 2000 bytes a second.
  EXPECT_FLOAT_EQ(f.speed, 2000.0f);
  // Now 5 milliseconds, which is 0 hundredths, so the speed has to become 0 instead of dividing by
  // zero.
  f.endtimesec = 10;
  f.endtimeusec = 905000;
  race_file_calc_speed(&f);
  EXPECT_EQ(f.speed, 0.0f);
}

// Adds a loaded list of four files and its race. The pointer r leads into the global list and goes
// stale once the race ends or the list is cleared.
class Race : public Release {
 protected:
  race *r = nullptr;
  void SetUp() override {
    Release::SetUp();
    list(4);
    ASSERT_NE(sfv_file_load((rel + "/rel.sfv").c_str()), nullptr);
    r = race_state_find(rel.c_str(), "rel.sfv");
    ASSERT_NE(r, nullptr);
    // Throws away what loading the list announced, so tests see their own lines only.
    said();
  }
  // A good upload of file i by user, starting at second start and lasting secs.
  void upload(int i, const char *user, const char *group, int64_t size, int32_t start, int32_t secs) {
    // The file has to exist, because loading a race drops the statistics of files that are no
    // longer on disk.
    put(rel + "/" + file(i), "x");
    // Goes through race_state_load instead of r, which also works when the race has left memory.
    race_file *f = race_file_find_inrace(race_state_load(rel.c_str(), file(i).c_str()), file(i).c_str());
    ASSERT_NE(f, nullptr);
    // Setting the start by hand fixes the duration, and with it the speeds that are announced.
    f->starttimesec = start;
    f->starttimeusec = 0;
    race_file_complete(rel.c_str(), file(i).c_str(), user, group, static_cast<weft64u_t>(size), start + secs, 0);
  }
};

TEST_F(Race, TwoRacersAnnouncedInOrderWithTheSummary) {
  // 20480 bytes over 10 seconds is 2.00 KB a second; ann sends twice as much in the same time, for
  // 4.00.
  upload(0, "joe", "GRP", 2048 * 10, 1000, 10);
  upload(1, "ann", "ANN", 4096 * 10, 1010, 10);
  upload(2, "joe", "GRP", 2048 * 10, 1020, 10);
  upload(3, "joe", "GRP", 2048 * 10, 1030, 10);
  std::vector<std::string> lines = said();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "RACERSTART|section=MP3|user=joe|group=GRP|dir=Rel|speed=2.00\n");
  EXPECT_EQ(lines[1], "RACERNEW|section=MP3|user=ann|group=ANN|racers=joe@GRP|dir=Rel|speed=4.00\n");
  // Ann's file is the second of four, so the halfway line follows her RACERNEW. Only the start is
  // compared, up to the first time value.
  EXPECT_EQ(lines[2].rfind("RACEHALF|section=MP3|user=ann|group=ANN|half=2|files=4|dir=Rel|racercnt=2|mins=", 0), 0u);
  EXPECT_EQ(lines[3].rfind("RACEEND|section=MP3|dir=Rel|racecnt=2|hour=", 0), 0u);
  // Joe's 40 seconds run from his first start at 1000 to his last end at 1040, although his three
  // uploads add up to 30. The literal is split before digits because a hex escape would swallow
  // them.
  EXPECT_EQ(lines[4],
            "RACEREND|section=MP3|rank=1|user=joe|group=GRP|files=3|total=4|speed= 2.00|megs= 0.00|"
            "percent=75.0|time=\x02"
            "0\x02h\x02"
            "0\x02m\x02"
            "40\x02s\n");
  // Ann was faster but comes second: ranks follow the bytes sent, 40960 against joe's 61440.
  EXPECT_EQ(lines[5].rfind("RACEREND|section=MP3|rank=2|user=ann|group=ANN|files=1|total=4|speed= 4.00|", 0), 0u);
  EXPECT_TRUE(races.empty());  // ended: out of memory, its file stays
  EXPECT_TRUE(exists(rel + "/.racestats-rel"));
  std::string msg = slurp(rel + "/.message");
  EXPECT_EQ(msg.rfind("RACE COMPLETED:\r\n [MP3] Completed: Rel by 2 uploaders in ", 0), 0u);
  EXPECT_NE(msg.find("\r\n [MP3]   [1] joe@GRP 3/4 2.00 KB/sec 0.00MB 75.0% \x02"), std::string::npos) << msg;
}

TEST_F(Race, ResetsKeepTimesAndCountsRight) {
  upload(0, "joe", "GRP", 1000, 100, 3);
  upload(1, "joe", "GRP", 1000, 200, 5);
  // Racers are found regardless of case.
  racer *w = race_racer_find_inrace(r, "JOE");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->totaltimesec, 8);
  race_file_deleted(rel.c_str(), file(0).c_str());
  // Deleting file 0 takes back its 3 seconds of the 8 and leaves the 5 of file 1.
  EXPECT_EQ(w->totaltimesec, 5);
  EXPECT_EQ(w->totaltimeusec, 0);
  EXPECT_EQ(w->files, 1);
  EXPECT_EQ(r->filesdone, 1);
  // Completed twice, counted once; a size-0 completion counts too and is reset by a delete.
  upload(1, "joe", "GRP", 0, 300, 1);
  EXPECT_EQ(r->filesdone, 1);
  // Looked up again, because resetting a racer's only file can remove the racer, and the old
  // pointer would then be invalid.
  w = race_racer_find_inrace(r, "joe");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->files, 1);
  EXPECT_EQ(r->bytes, 0);
  race_file_deleted(rel.c_str(), file(1).c_str());
  EXPECT_EQ(r->filesdone, 0);
  EXPECT_TRUE(r->racers.empty());  // the racer's only file went
}

TEST_F(Race, LongNamesAreFoundAgainByTheirStoredForm) {
  // Names are stored cut to 11 characters. The search has to cut its argument the same way, or the
  // second upload would add another racer under the same stored name.
  upload(0, "averylongname", "averylonggroup", 1000, 100, 1);
  upload(1, "AVERYLONGNAME", "averylonggroup", 1000, 200, 1);
  ASSERT_EQ(r->racers.size(), 1u);
  EXPECT_STREQ(r->racers.front().who, "averylongna");
  EXPECT_STREQ(r->racers.front().group, "averylonggr");
  std::vector<std::string> lines = said();
  // One line with this beginning means that the racer was announced as starting and not a second
  // time as new.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("RACER", 0) == 0; }),
            1);
}

TEST_F(Race, WinnersAreTheBestEightByBytesNewestFirstOnTies) {
  race big{};
  for (int i = 0; i < 9; i++) {
    racer w{};
    snprintf(w.who, sizeof w.who, "u%d", i);
    // Odd racers get 101 bytes and even ones 100, except u3 with 1. Nine racers compete for eight
    // places, so u3 drops out.
    w.bytes = i == 3 ? 1 : 100 + (i % 2);
    big.racers.push_front(w);  // newest first: u8 .. u0
  }
  std::array<racer *, 8> best = race_winners(&big);
  std::vector<std::string> got;
  for (racer *w : best) got.push_back(w ? w->who : "-");
  // Within equal byte counts the list's own order is kept, and the newest racer stands first in
  // it.
  EXPECT_EQ(got, (std::vector<std::string>{"u7", "u5", "u1", "u8", "u6", "u4", "u2", "u0"}));
}

TEST_F(Race, LoadedRaceDropsStatsOfVanishedFilesAndHostileRecords) {
  upload(0, "joe", "GRP", 1000, 100, 1);
  upload(1, "ann", "ANN", 1000, 100, 1);
  // Dropped from memory so that the next load reads the file and checks it against the directory.
  races.clear();
  unlink((rel + "/" + file(0)).c_str());
  race *back = race_state_load(rel.c_str(), file(1).c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->filesdone, 1);
  // Joe's only file is gone, so he leaves the race along with it.
  ASSERT_EQ(back->racers.size(), 1u);
  EXPECT_STREQ(back->racers.front().who, "ann");
  // A list name leading elsewhere refuses the file; a count larger than the file holds is cut.
  std::string img = slurp(rel + "/.racestats-rel");
  races.clear();
  std::string hostile = img;
  // The list name starts at 255, and nine bytes cover the new name and its terminator.
  memcpy(&hostile[255], "../x.sfv\0", 9);
  put(rel + "/.racestats-rel", hostile);
  EXPECT_EQ(race_state_load(rel.c_str(), "rel.sfv"), nullptr);
  std::string big = img;
  // Offset 768 holds the number of files. A million such records would run far past the end of the
  // image, and the four real ones are what has to be read.
  le_put_s32(reinterpret_cast<unsigned char *>(&big[768]), 1000000);
  put(rel + "/.racestats-rel", big);
  back = race_state_load(rel.c_str(), "rel.sfv");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->filestotal, 4);
}

TEST_F(Race, SiteRacesAndStealth) {
  upload(0, "joe", "GRP", 1000, 100, 1);
  std::string hid = root + "/hidden/Secret";
  mkdir(hid.c_str(), 0755);
  put(hid + "/s.sfv", "s.r00 00000001\n");
  // Starts a second race in the stealth section, which the first listing has to leave out.
  sfv_file_load((hid + "/s.sfv").c_str());
  irc_free();  // the session's end frees every handle
  reply_session s;
  snprintf(s.login.account.user, sizeof s.login.account.user, "viewer");
  race_show(&s.login, nullptr);
  std::string out = s.take();
  EXPECT_EQ(out.find("Secret"), std::string::npos);
  EXPECT_NE(out.find("| Rel                                                                         |\r\n"
                     "|  1/4 files complete by 1 racers averaging "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("|  joe 1/4 files avg 0.98KB/s. Currently idle!"), std::string::npos) << out;
  // This level sees stealth sections, so the same call now lists the hidden race as well.
  s.login.account.level = UF_SEEALL;
  race_show(&s.login, nullptr);
  EXPECT_NE(s.take().find("| Secret "), std::string::npos);

  // A racer logged in and uploading one of the race's files.
  login_node joe{};
  snprintf(joe.account.user, sizeof joe.account.user, "JOE");
  int port = 0;
  // Attaching gives joe a handle and makes him a login that race_show can find. A listening socket
  // is enough, as nothing is transferred.
  login_attach(&joe, weft_listen(&port, 0x7f000001, 0, nullptr));
  std::string upload = rel + "/" + file(2);
  data_node d{};
  d.type = DATA_STOR;
  // Points into the local string above, so that string has to live as long as the node is in use.
  d.name = upload.data();
  joe.data = &d;
  race_show(&s.login, nullptr);
  EXPECT_NE(s.take().find("|  joe 1/4 files avg 0.98KB/s. Current:     Rel-2.r00 (0.00KB/s)"), std::string::npos);
  // The data node is a local variable; it is unhooked before joe is detached so that nothing else
  // tries to use it.
  joe.data = nullptr;
  login_detach(&joe);
}

TEST_F(Race, XdupeLinesForTheFilesAfterTheUsersLatest) {
  upload(0, "joe", "GRP", 1000, 100, 1);
  // Joe's file started at 100. These get 101, 102 and 103, so without the next change all three
  // would be listed.
  for (int i = 1; i < 4; i++) race_file_find_inrace(r, file(i).c_str())->starttimesec = 100 + i;
  race_file_find_inrace(r, file(1).c_str())->starttimesec = 50;  // earlier than joe's: not listed
  irc_free();                                                    // the session's end frees every handle
  reply_session s;
  snprintf(s.login.account.user, sizeof s.login.account.user, "JOE");
  s.login.account.options = OPTION_XDUPE3;
  // Without a race the function finds it from the path, and the user matches in spite of the
  // different case. The lines come newest first.
  race_xdupe(nullptr, &s.login, 226, (rel + "/" + file(0)).c_str());
  EXPECT_EQ(s.take(), "226- X-DUPE: Rel-3.r00\r\n226- X-DUPE: Rel-2.r00\r\n");
  s.login.account.options = OPTION_XDUPE2;
  // The other way to call it: the race is given and there is no path.
  race_xdupe(r, &s.login, 553, nullptr);
  // This form pads the name on the left: 57 blanks and 9 characters fill a column of 66.
  EXPECT_EQ(s.take(), "553- X-DUPE: " + std::string(57, ' ') + "Rel-3.r00\r\n553- X-DUPE: " + std::string(57, ' ') +
                          "Rel-2.r00\r\n");
}

}  // namespace
