// Shared helpers: texts, user rights, pattern lists, paths and lines.
#include "misc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "global.h"
#include "log.h"

namespace {

// Two renderings of each count are checked side by side. misc_bytestr scales to one unit with one
// decimal, so 5 MB plus 3072 bytes still reads "5.0 MB". byte_str lists whole gigs, megs and k's,
// leaves out zero parts and drops whatever is under 1 k: 1536 gives "1 k" and 1023 gives "0". Its
// largest unit is the gig, hence "1024 gigs" for 1 TB.
TEST(MiscText, ByteCounts) {
  struct {
    uint64_t bytes;
    const char *str, *words;
  } const cases[] = {
      {0, "0.0 B", "0"},
      {1023, "1023.0 B", "0"},
      {1024, "1.0 KB", "1 k"},
      {1536, "1.5 KB", "1 k"},
      {2048, "2.0 KB", "2 k's"},
      {1ULL << 20, "1.0 MB", "1 meg"},
      {(5ULL << 20) + 3072, "5.0 MB", "5 megs, 3 k's"},
      {1ULL << 31, "2.0 GB", "2 gigs"},
      {(3ULL << 30) + 5 * 1024, "3.0 GB", "3 gigs, 5 k's"},
      {(1ULL << 30) + (1ULL << 20), "1.0 GB", "1 gig, 1 meg"},
      {1ULL << 40, "1.0 TB", "1024 gigs"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(misc_bytestr(c.bytes), c.str) << c.bytes;
    EXPECT_STREQ(byte_str(c.bytes), c.words) << c.bytes;
  }
}

TEST(MiscText, ByteStrUsesFourBuffers) {
  char *a = misc_bytestr(1);
  char *b = misc_bytestr(2);
  char *c = misc_bytestr(3);
  char *d = misc_bytestr(4);
  EXPECT_STREQ(a, "1.0 B");
  EXPECT_STREQ(d, "4.0 B");
  EXPECT_TRUE(a != b && b != c && c != d && a != d);
  // The fifth call reuses the first buffer, so the text behind a changes while b keeps its own. A
  // caller can hold at most four results at once.
  char *e = misc_bytestr(5);
  EXPECT_EQ(e, a);
  EXPECT_STREQ(a, "5.0 B");
  EXPECT_STREQ(b, "2.0 B");
}

// 90061 is 86400 + 3600 + 60 + 1, one of each unit. Units that are zero are left out, and only a
// total of zero is written as "0 seconds". The second form pads each number to two places instead
// of using commas.
TEST(MiscText, Durations) {
  struct {
    time_t t;
    const char *one, *two;
  } const cases[] = {
      {0, "0 seconds", "0 seconds"},
      {60, "1m", " 1m"},
      {90061, "1d, 1h, 1m, 1s", "1d  1h  1m  1s"},
      {3725, "1h, 2m, 5s", " 1h  2m  5s"},
      {86400 * 3 + 12, "3d, 12s", "3d 12s"},
      {7200, "2h", " 2h"},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(idletime(c.t), c.one) << c.t;
    EXPECT_STREQ(idletime2(c.t), c.two) << c.t;
  }
}

TEST(MiscText, RatiosOrdinalsNumbers) {
  EXPECT_STREQ(misc_format_ratio(-1), "leech");
  EXPECT_STREQ(misc_format_ratio(0), "none");
  EXPECT_STREQ(misc_format_ratio(3), "1:3");
  struct {
    int n;
    const char *suffix;
  } const ord[] = {{0, "th"},   {1, "st"},   {2, "nd"},   {3, "rd"},    {4, "th"},  {11, "th"},
                   {12, "th"},  {13, "th"},  {21, "st"},  {22, "nd"},   {23, "rd"}, {101, "st"},
                   {111, "th"}, {112, "th"}, {113, "th"}, {1012, "th"}, {-1, "st"}};
  // 11, 12 and 13 take "th" in every hundred tested, so 111 and 1012 differ from 101. The sign is
  // ignored: -1 gets the suffix of 1.
  for (const auto &o : ord) EXPECT_STREQ(postnumber(o.n), o.suffix) << o.n;
  EXPECT_STREQ(misc_itoa(-42), "-42");
  char salt[3] = {0, 0, 0};
  // Six bits make one character, lowest bits first: 0 becomes '.', 63 becomes 'z'. Only two
  // characters are requested, so the third byte of salt stays zero and ends the string.
  to64(salt, 0 | (63UL << 6), 2);
  EXPECT_STREQ(salt, ".z");
  to64(salt, 2 + (12UL << 6), 2);
  EXPECT_STREQ(salt, "0A");
}

// Names match without regard to case, with or without "UF_", and may be cut short ("dele") or run
// on ("DELETEALL"). ALL must be spelled out, so "AL" is unknown. A '~' clears bits, as in
// "ALL|~KICK". Blanks and '|' both separate, and an unknown name is reported without stopping the
// rest.
TEST(MiscRights, TextToBits) {
  console_on = 1;
  struct {
    const char *text;
    int bits;
    const char *console;
  } const cases[] = {
      {"UF_DELETE|kick", 0x202, ""},
      {"dele", 0x2, ""},
      {"DELETEALL", 0x2, ""},
      {"AL", 0, "Unknown user flag 'AL'\n"},
      {"~ALL", 0, ""},
      {"ALL", -1, ""},
      {"ALL|~KICK", ~UF_KICK, ""},
      {"||OVER||  SEEALL", UF_OVERWRITE | UF_SEEALL, ""},
      {"UF_ SETR", UF_SETRATIO, ""},
      {"NONE", 0, ""},
      {"~bogus|STAT", UF_STAT, "Unknown user flag 'bogus'\n"},
      {"", 0, ""},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(atoflags(c.text), c.bits) << c.text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.text;
  }
}

TEST(MiscRights, BitsToText) {
  EXPECT_STREQ(flagstoa(0), "UF_NONE");
  EXPECT_STREQ(flagstoa(-1), "UF_ALL");
  EXPECT_STREQ(flagstoa(0x202), "UF_DELETE|UF_KICK");
  EXPECT_STREQ(flagstoa(0x100), "UF_SETFLAGS");
  // 0x20000 lies just above the highest named right, 0x10000, so no name is written.
  EXPECT_STREQ(flagstoa(0x20000), "");
  // The text is built in the shared genbuf, so the next call overwrites it.
  EXPECT_EQ(flagstoa(1), genbuf);
  // The names come out in a fixed order that is not bit order: UF_KICK is 0x200 yet stands last.
  EXPECT_STREQ(flagstoa(0x1ffff),
               "UF_OVERWRITE|UF_DELETE|UF_DIRDELETE|UF_GROUP|UF_PASSWORD|UF_STAT|UF_PUNISH|UF_MOVE|UF_DUPE|"
               "UF_CREDITS|UF_ADDUSER|UF_SETIP|UF_SETRATIO|UF_SETLIMIT|UF_SEEALL|UF_SETFLAGS|UF_KICK");
  // Round trip of every single right.
  for (int bit = 1; bit <= 0x10000; bit <<= 1) {
    // Copied out of genbuf so that nothing written there later can alter the text being parsed.
    std::string text = flagstoa(bit);
    EXPECT_EQ(atoflags(text.c_str()), bit) << text;
  }
  EXPECT_STREQ(flagtowhat(0), "No Flags");
  EXPECT_STREQ(flagtowhat(0x20), "Can Stat?");
  EXPECT_STREQ(flagtowhat(0x10000), "Can See Users In Stealth Sections");
  EXPECT_STREQ(flagtowhat(-1), "Godly Siteop");
  // flagtowhat describes one exact value. 0x100 has a name in flagstoa but no description here,
  // and a combination such as 0x3 is not split up.
  EXPECT_STREQ(flagtowhat(0x100), "Unknown Flag");
  EXPECT_STREQ(flagtowhat(0x3), "Unknown Flag");
}

TEST(MiscPatterns, AddMatchList) {
  misc_patt *list = nullptr;
  EXPECT_EQ(misc_patt_list(list, PATT_HIDEFILE), nullptr);
  misc_patt_add(&list, PATT_HIDEFILE, strdup("a"));
  misc_patt_add(&list, PATT_HIDEFILE, strdup("b"));
  misc_patt_add(&list, PATT_DENYFILE, strdup("*.EXE"));
  // New patterns go to the front, so b precedes a, and each is written with a leading blank. The
  // type argument works as a mask, which lets one call list several kinds.
  EXPECT_STREQ(misc_patt_list(list, PATT_HIDEFILE), " b a");
  EXPECT_STREQ(misc_patt_list(list, PATT_HIDEFILE | PATT_DENYFILE), " *.EXE b a");
  EXPECT_EQ(misc_patt_list(list, PATT_NOCAPIP), nullptr);
  EXPECT_EQ(misc_patt_match(list, PATT_DENYFILE, "setup.exe"), 1);
  EXPECT_EQ(misc_patt_match(list, PATT_HIDEFILE, "setup.exe"), 0);
  EXPECT_EQ(misc_patt_match(list, PATT_HIDEFILE, "B"), 1);
  misc_patt_free(&list);
  EXPECT_EQ(list, nullptr);

  for (int i = 0; i < 200; i++) misc_patt_add(&list, PATT_HIDEFILE, strdup("pattern"));
  // 200 times " pattern" would be 1600 characters; the listing is cut at 511.
  EXPECT_EQ(strlen(misc_patt_list(list, PATT_HIDEFILE)), 511u);
  misc_patt_free(&list);
}

TEST(MiscLines, ChopAndTokens) {
  char a[] = "abc\r\ndef\n";
  EXPECT_STREQ(chop(a), "abc");
  char b[] = "a\rb\rc\nd";
  // Unlike chop, chop2 turns carriage returns into blanks and cuts only at the newline.
  EXPECT_STREQ(chop2(b), "a b c");
  char c[] = "  a  b";
  char *cur = c;
  EXPECT_STREQ(digtoken(&cur, " "), "a");
  // Runs of delimiters count as one. After the last token the cursor rests on the empty end, and
  // only the following call returns null.
  EXPECT_STREQ(digtoken(&cur, " "), "b");
  EXPECT_STREQ(cur, "");
  EXPECT_EQ(digtoken(&cur, " "), nullptr);
  char d[] = "\"x y\" z";
  cur = d;
  EXPECT_STREQ(digtoken(&cur, " "), "\"x");  // no quotes here
  char *null = nullptr;
  EXPECT_EQ(digtoken(&null, " "), nullptr);
  EXPECT_EQ(digtoken(nullptr, " "), nullptr);
}

TEST(MiscPaths, SplitAndMend) {
  char p[] = "/a/b";
  // The split overwrites the slash inside p itself, and pathfixsplit puts it back. Without a slash
  // the same pointer is returned, which tells pathfixsplit that there is nothing to mend.
  char *file = pathsplit(p);
  EXPECT_STREQ(p, "/a");
  EXPECT_STREQ(file, "b");
  pathfixsplit(p, file);
  EXPECT_STREQ(p, "/a/b");
  char q[] = "plain";
  EXPECT_EQ(pathsplit(q), q);
  pathfixsplit(q, q);
  EXPECT_STREQ(q, "plain");

  EXPECT_STREQ(path2file("/x/y.zip"), "y.zip");
  EXPECT_STREQ(path2file("y.zip"), "y.zip");
  EXPECT_STREQ(path2file("/x/"), "");
  EXPECT_STREQ(path2deepest("/a/b/c", 2), "b/c");
  EXPECT_STREQ(path2deepest("/a/b/c", 1), "c");
  // Once the depth covers all components, the whole path comes back with its leading slash.
  EXPECT_STREQ(path2deepest("/a/b/c", 3), "/a/b/c");
  EXPECT_STREQ(path2deepest("/a/b/c", 5), "/a/b/c");
  char s1[] = "/a//", s2[] = "/", s3[] = "//";
  EXPECT_STREQ(stripslashes(s1), "/a");
  EXPECT_STREQ(stripslashes(s2), "/");
  EXPECT_STREQ(stripslashes(s3), "/");
  char low[] = "MiXeD.TXT";
  EXPECT_STREQ(strlower(low), "mixed.txt");
  EXPECT_EQ(cmptail("file.SFV", ".sfv"), 1);
  EXPECT_EQ(cmptail("sfv", ".sfv"), 0);
  EXPECT_EQ(misc_ishex('f'), 1);
  EXPECT_EQ(misc_ishex('G'), 0);
  EXPECT_EQ(misc_ishex(0xe9), 0);
}

TEST(MiscPaths, HidePathOnlyAtComponentBoundary) {
  struct {
    const char *root, *path, *shown;
  } const cases[] = {
      {"/srv/ftp", "/srv/ftp/pub/x", "pub/x"},
      {"/srv/ftp", "/srv/ftp", ""},
      {"/srv/ftp", "/srv/ftpX/secret", "/srv/ftpX/secret"},
      {"/srv/ftp/", "/srv/ftp//pub", "pub"},
      {"/srv/ftp", "/other", "/other"},
      {nullptr, "/srv/ftp/pub", "/srv/ftp/pub"},
      {"/", "/pub", "pub"},
  };
  for (const auto &c : cases) {
    // The root is a heap copy because it is freed after each case; resetting it to null keeps
    // later tests from seeing a freed pointer.
    server_usechroot = c.root ? strdup(c.root) : nullptr;
    EXPECT_STREQ(hide_path(c.path), c.shown) << (c.root ? c.root : "(unset)") << " " << c.path;
    free(server_usechroot);
    server_usechroot = nullptr;
  }
}

TEST(MiscArgs, OptionsAndRest) {
  console_on = 1;
  char opts[64], rest[64];
  struct {
    const char *line, *opts, *rest;
  } const cases[] = {
      {"-la -R /pub", "-la-R", "/pub"},
      {"-- -x", "", "x"},
      {"  /pub/dir with blanks", "", "/pub/dir with blanks"},
      {"-l", "-l", ""},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    // No buffer sizes are passed, so every line in the table must fit into 64 bytes. Option words
    // are joined without blanks, while the rest keeps its inner blanks.
    misc_getargs(c.line, opts, rest);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(opts, c.opts) << c.line;
    EXPECT_STREQ(rest, c.rest) << c.line;
    EXPECT_EQ(out, std::string("getargs(): '") + c.line + "' to '" + c.opts + "' and '" + c.rest + "'\n");
  }
}

}  // namespace
