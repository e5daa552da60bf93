// Tokeniser, caseless compare, text helpers and the glob matcher.
#include <fnmatch.h>

#include "weft_misc.h"
#include "weft_wfnmatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls the text helpers and the glob matcher with fixed input and compares their exact results.
// Buf gives the tokeniser writable text to move its cursor through, and take() copies and frees
// strings that a helper has allocated. The tokeniser tests share the global misc_digtoken_optchar,
// which the next misc_digtoken call overwrites, so it is checked right after the call it belongs
// to. The matcher is tested in three steps: a table of edge cases, a comparison with the
// platform's fnmatch(), and long inputs that punish backtracking.
struct Buf {
  // The extra byte takes the terminator along, so even "" gives a valid one-byte C string.
  explicit Buf(const char *s) : text(s, s + strlen(s) + 1) {}
  char *data() { return text.data(); }
  std::vector<char> text;
};

// Takes ownership of p, which must come from malloc or be null. A null pointer turns into
// "(null)", so that a comparison fails readably instead of building a string from null.
std::string take(char *p) {
  std::string s = p ? p : "(null)";
  free(p);
  return s;
}

// ---- misc_digtoken ----

TEST(Digtoken, SeparatorRunsAndOptchar) {
  // The two spaces count as one break, so no empty token comes between "a" and "b". The 0 in
  // optchar tells that a token ended with the text and not at a separator.
  Buf b("a  b");
  char *cur = b.data();
  char *t = misc_digtoken(&cur, " ");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  EXPECT_EQ(misc_digtoken_optchar, ' ');
  t = misc_digtoken(&cur, " ");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "b");
  EXPECT_EQ(misc_digtoken_optchar, 0);
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);
  EXPECT_EQ(misc_digtoken_optchar, 0);
}

TEST(Digtoken, OptcharTellsWhichSeparatorEnded) {
  // Leading commas are skipped, but the blank before x stays in its token because only the
  // characters of the given set separate.
  Buf b(",,user=bob, x;y");
  char *cur = b.data();
  EXPECT_STREQ(misc_digtoken(&cur, ",=;"), "user");
  EXPECT_EQ(misc_digtoken_optchar, '=');
  EXPECT_STREQ(misc_digtoken(&cur, ",=;"), "bob");
  EXPECT_EQ(misc_digtoken_optchar, ',');
  EXPECT_STREQ(misc_digtoken(&cur, ",=;"), " x");
  EXPECT_EQ(misc_digtoken_optchar, ';');
  EXPECT_STREQ(misc_digtoken(&cur, ",=;"), "y");
  EXPECT_EQ(misc_digtoken_optchar, 0);
  EXPECT_EQ(misc_digtoken(&cur, ",=;"), nullptr);
}

TEST(Digtoken, QuotedTokens) {
  Buf b("  \"My Release Dir\"  next \"\"\"tail");
  char *cur = b.data();
  // Blanks inside the quotes belong to the token, and optchar then holds the closing quote instead
  // of a separator.
  EXPECT_STREQ(misc_digtoken(&cur, " "), "My Release Dir");
  EXPECT_EQ(misc_digtoken_optchar, '"');
  EXPECT_STREQ(misc_digtoken(&cur, " "), "next");
  // An empty quoted part is an empty token; the cursor skips the quote run.
  EXPECT_STREQ(misc_digtoken(&cur, " "), "");
  EXPECT_STREQ(cur, "tail");
  EXPECT_STREQ(misc_digtoken(&cur, " "), "tail");
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);

  // An unterminated quote runs to the end of the text.
  Buf u("\"open ended");
  cur = u.data();
  EXPECT_STREQ(misc_digtoken(&cur, " "), "open ended");
  EXPECT_EQ(misc_digtoken_optchar, 0);
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);

  // When the quote is itself a separator it is no quoting.
  Buf q("\"a b\"");
  cur = q.data();
  EXPECT_STREQ(misc_digtoken(&cur, "\""), "a b");
  EXPECT_EQ(misc_digtoken(&cur, "\""), nullptr);
  Buf q2("\"a b\"");
  cur = q2.data();
  // With both the blank and the quote as separators the text also splits inside the quotes, into
  // "a" and "b".
  EXPECT_STREQ(misc_digtoken(&cur, " \""), "a");
  EXPECT_STREQ(misc_digtoken(&cur, " \""), "b");
}

TEST(Digtoken, EmptyAndNull) {
  EXPECT_EQ(misc_digtoken(nullptr, " "), nullptr);
  char *none = nullptr;
  EXPECT_EQ(misc_digtoken(&none, " "), nullptr);
  Buf e("");
  char *cur = e.data();
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);
  Buf seps("   ");
  cur = seps.data();
  // Preset to a wrong value to show that a call that finds no token still resets it to 0.
  misc_digtoken_optchar = 'x';
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);
  EXPECT_EQ(misc_digtoken_optchar, 0);
  // A lone quote at the end of the text yields no token, unlike the pair "" above, which yields an
  // empty one.
  Buf q("  \"");
  cur = q.data();
  EXPECT_EQ(misc_digtoken(&cur, " "), nullptr);
}

// With the third argument false a quote is an ordinary character, so "a b" in quotes breaks at its
// blank and both halves keep their quote. The separator is returned through the last argument,
// which may be null, and the global keeps its 'q'.
TEST(Digtoken, QuotelessCutReportsItsOwnSeparatorAndLeavesOptcharAlone) {
  Buf b("\"a b\",c");
  char *cur = b.data();
  char ended = 'x';
  misc_digtoken_optchar = 'q';
  EXPECT_STREQ(misc_token_cut(&cur, " ,", false, &ended), "\"a");
  EXPECT_EQ(ended, ' ');
  EXPECT_STREQ(misc_token_cut(&cur, " ,", false, &ended), "b\"");
  EXPECT_EQ(ended, ',');
  EXPECT_STREQ(misc_token_cut(&cur, " ,", false, nullptr), "c");
  EXPECT_EQ(misc_token_cut(&cur, " ,", false, &ended), nullptr);
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(misc_digtoken_optchar, 'q');
}

// ---- mystrccmp, mystrcpy, misc_strdup ----

TEST(Strccmp, CaselessEquality) {
  EXPECT_EQ(mystrccmp("BoB", "bOb"), 0);
  EXPECT_EQ(mystrccmp("", ""), 0);
  EXPECT_EQ(mystrccmp("site_Who", "SITE_WHO"), 0);
  EXPECT_NE(mystrccmp("bob", "bobby"), 0);
  EXPECT_NE(mystrccmp("bobby", "bob"), 0);
  EXPECT_NE(mystrccmp("bob", "bod"), 0);
  // Only a-z fold: "@" and "`" are not "[" and "{" cased.
  EXPECT_NE(mystrccmp("[", "{"), 0);
  // These bytes are a case pair in Latin-1, but bytes above ASCII are compared as they are.
  EXPECT_NE(mystrccmp("\xc4", "\xe4"), 0);
  // The result is the raw byte difference, unsigned.
  EXPECT_EQ(mystrccmp("a", "B"), 'a' - 'B');
  // Here 255 - 97 gives 158; with signed chars it would be -98. The sign is no caseless order: "a"
  // against "B" gives 97 - 66 = 31, though a comes before b.
  EXPECT_EQ(mystrccmp("\xff", "a"), 0xff - 'a');
  // The end of the shorter text counts as 0, so the result is 'b' itself.
  EXPECT_EQ(mystrccmp("ab", "A"), 'b');
}

TEST(Strcpy, Copies) {
  char *c = mystrcpy("hello");
  EXPECT_STREQ(c, "hello");
  free(c);
  // An empty text still gives an allocated string that the caller must free.
  c = misc_strdup("");
  EXPECT_STREQ(c, "");
  free(c);
}

// ---- small helpers ----

TEST(Hex, RoundTripInPlace) {
  // The conversion works in place, so the buffer needs two digits for each of the four bytes and
  // one terminator.
  char buf[2 * 4 + 1] = {'\x00', '\x7f', '\xab', '\xff'};
  EXPECT_STREQ(misc_bintohex(buf, 4), "007fabff");
  EXPECT_EQ(misc_hextobin(buf), 4);
  // The first byte is NUL, so a string comparison would stop before it has checked anything.
  EXPECT_EQ(memcmp(buf, "\x00\x7f\xab\xff", 4), 0);

  char mixed[] = "0aBc";
  EXPECT_EQ(misc_hextobin(mixed), 2);
  EXPECT_EQ(static_cast<unsigned char>(mixed[0]), 0x0a);
  EXPECT_EQ(static_cast<unsigned char>(mixed[1]), 0xbc);
  // Conversion stops at the first pair that is not two hex digits.
  char odd[] = "41g2434";
  EXPECT_EQ(misc_hextobin(odd), 1);
  EXPECT_EQ(odd[0], 'A');
  // With no input only the terminator is written, and one byte is room enough.
  char empty[1] = {'x'};
  EXPECT_STREQ(misc_bintohex(empty, 0), "");
}

TEST(Getdate, ListingDates) {
  // Fixed "now": 15 March 2026, noon local time.
  struct tm now_tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 stand for March 2026.
  now_tm.tm_year = 126;
  now_tm.tm_mon = 2;
  now_tm.tm_mday = 15;
  now_tm.tm_hour = 12;
  // With -1 mktime works out daylight saving time itself; a fixed 0 could shift the result by an
  // hour in some zones.
  now_tm.tm_isdst = -1;
  time_t now = mktime(&now_tm);

  // Takes the full year but a month counted from 0, so August is 7.
  auto local = [](int year, int mon, int day, int hh, int mm) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = day;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_isdst = -1;
    return mktime(&t);
  };
  EXPECT_EQ(misc_getdate_at("Mar 3 10:07", now), local(2026, 2, 3, 10, 7));
  EXPECT_EQ(misc_getdate_at("jan  31 23:59", now), local(2026, 0, 31, 23, 59));
  // Up to five months after the current month: still this year.
  EXPECT_EQ(misc_getdate_at("AUG 1 00:00", now), local(2026, 7, 1, 0, 0));
  // More than five months after: last year.
  EXPECT_EQ(misc_getdate_at("Sep 1 00:00", now), local(2025, 8, 1, 0, 0));
  // Listings leave out the year, so it follows from the distance in months. From March, August is
  // five months on and stays in 2026, while September is six on and falls back to 2025, as
  // December does.
  EXPECT_EQ(misc_getdate_at("Dec 24 18:30", now), local(2025, 11, 24, 18, 30));
  // A year in place of the time means midnight of that day.
  EXPECT_EQ(misc_getdate_at("Jul 4 1999", now), local(1999, 6, 4, 0, 0));
  EXPECT_EQ(misc_getdate_at(" \tJul 4 1999 \t", now), local(1999, 6, 4, 0, 0));

  // Any malformed date gives 0, the same value as for a null pointer. The list covers missing
  // parts, values out of range, a letter O for a zero, trailing text, a full month name and
  // quotes.
  for (const char *bad : {"", "Foo 3 10:00", "Mar 3", "Mar x 10:00", "Mar 0 10:00", "Mar 3 24:00", "Mar 3 10:60",
                          "Mar 3 10:", "Mar 3 1O:00", "Mar 3 10:00 extra", "March 3 1999", "\"Mar 3 10:00\""})
    EXPECT_EQ(misc_getdate_at(bad, now), 0) << bad;
  EXPECT_EQ(misc_getdate(nullptr), 0);
  // The year is given, so this holds whatever the clock says.
  EXPECT_NE(misc_getdate("Jan 1 2000"), 0);
}

TEST(Idletime, Durations) {
  EXPECT_STREQ(misc_idletime(0), "0 seconds");
  EXPECT_STREQ(misc_idletime(5), "00:00:05");
  EXPECT_STREQ(misc_idletime(3661), "01:01:01");
  EXPECT_STREQ(misc_idletime(86399), "23:59:59");
  EXPECT_STREQ(misc_idletime(86400), "1d:00:00:00");
  // This is 1062008 seconds: twelve full days, seven hours and eight seconds. The day part appears
  // from 86400 on.
  EXPECT_STREQ(misc_idletime(12 * 86400 + 7 * 3600 + 8), "12d:07:00:08");
  // Two buffers: one result of each survives the other.
  char *a = misc_idletime(60);
  char *b = misc_idletime2(120);
  EXPECT_STREQ(a, "00:01:00");
  EXPECT_STREQ(b, "00:02:00");
}

TEST(TextHelpers, Pasv2portStripJoin) {
  EXPECT_STREQ(misc_pasv2port("227 Entering Passive Mode (127,0,0,1,4,1)."), "127,0,0,1,4,1");
  // Without an opening parenthesis the result is an empty string, not null. Without a closing one
  // it runs to the end of the text, cut at 1023 characters.
  EXPECT_STREQ(misc_pasv2port("no parenthesis"), "");
  EXPECT_STREQ(misc_pasv2port("(unclosed"), "unclosed");
  std::string huge = "(" + std::string(5000, '9') + ")";
  EXPECT_EQ(strlen(misc_pasv2port(huge.c_str())), 1023u);

  EXPECT_EQ(take(misc_strjoin("/site", "mp3")), "/site/mp3");
  EXPECT_EQ(take(misc_strjoin("/site/", "mp3")), "/site/mp3");
  EXPECT_EQ(take(misc_strjoin("/site", "/mp3")), "/site/mp3");
  // A slash is added only when neither side brings one; when both do, both stay.
  EXPECT_EQ(take(misc_strjoin("/site/", "/mp3")), "/site//mp3");
  EXPECT_EQ(take(misc_strjoin("", "x")), "/x");

  char s1[] = "/site/mp3///";
  misc_stripslash(s1);
  EXPECT_STREQ(s1, "/site/mp3");
  char s2[] = "///";
  misc_stripslash(s2);
  EXPECT_STREQ(s2, "///");
  // The results here fit one rule: trailing slashes are removed only while the text is longer than
  // three characters. So five characters shrink to "a//", and "///" stays whole.
  char s3[] = "a////";
  misc_stripslash(s3);
  EXPECT_STREQ(s3, "a//");
  char s4[] = "";
  misc_stripslash(s4);
  EXPECT_STREQ(s4, "");

  char p[] = "C:\\incoming\\x\\";
  misc_undos_path(p);
  EXPECT_STREQ(p, "C:/incoming/x/");

  char l1[] = "USER bob\r\n";
  misc_strip(l1);
  EXPECT_STREQ(l1, "USER bob");
  // The text is cut at the first CR or LF wherever it stands, not just at the end.
  char l2[] = "one\ntwo\rthree";
  misc_strip(l2);
  EXPECT_STREQ(l2, "one");
}

TEST(Url, EncodeDecode) {
  EXPECT_EQ(take(misc_url_encode("a b/c.d_e-f!$'()*,")), "a+b/c.d_e-f!$'()*,");
  EXPECT_EQ(take(misc_url_encode("x&y=z%\x01\xff~")), "x%26y%3Dz%25%01%FF%7E");
  // Empty input gives null here, while misc_url_decode("") below returns an allocated empty
  // string.
  EXPECT_EQ(misc_url_encode(""), nullptr);
  EXPECT_EQ(misc_url_encode(nullptr), nullptr);

  EXPECT_EQ(take(misc_url_decode("a+b%2fc%2F%41%7e")), "a b/c/A~");
  // An invalid hex digit counts as 0, so "%zz" becomes a NUL byte. take() reads only up to that
  // byte, and .c_str() cuts the expected text at the same place.
  EXPECT_EQ(take(misc_url_decode("%zz1")), std::string("\0"
                                                       "1",
                                                       2)
                                               .c_str());
  // The g counts as 0 and the 1 stays, which gives byte 0x01.
  EXPECT_EQ(take(misc_url_decode("%g1x")), "\x01x");
  EXPECT_EQ(take(misc_url_decode("abc%")), "abc");
  EXPECT_EQ(take(misc_url_decode("")), "");
  // A "%" with one digit before the end never reads past the text.
  char *d = misc_url_decode("ab%4");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(strlen(d), 3u);
  // The missing second digit counts as 0, so "%4" becomes 0x40.
  EXPECT_EQ(static_cast<unsigned char>(d[2]), 0x40);
  free(d);

  const char *round = "Artist - Title (2026) [x&y] 100%";
  char *enc = misc_url_encode(round);
  EXPECT_EQ(take(misc_url_decode(enc)), round);
  free(enc);
}

// ---- wfnmatch ----

struct GlobCase {
  const char *pattern;
  const char *string;
  int flags;
  // The exact return value: 0 for a match, 1 for none.
  int expect;
};

TEST(Wfnmatch, EdgeCases) {
  const int P = FNM_PATHNAME, N = FNM_NOESCAPE, D = FNM_PERIOD, L = FNM_LEADING_DIR, C = FNM_CASEFOLD;
  // Some rows follow from less obvious rules. An unclosed bracket matches nothing, not even its
  // own text. Character classes are unknown: in "[[:alpha:]]" the set ends at the first "]" and a
  // literal "]" follows, so ":]" matches. With FNM_LEADING_DIR the rest of the name must start
  // with "/", so "/mp3" takes "/mp3/albums/x" but not "/mp3x". FNM_PERIOD protects only the first
  // character of the name unless FNM_PATHNAME extends it to each path part.
  const GlobCase cases[] = {
      {"*.sfv", "Release.SFV", C, 0},
      {"*.sfv", "Release.SFV", 0, 1},
      {"*.SFV", "release.sfv", C, 0},
      {"/mp3", "/mp3/albums/x", L | C, 0},
      {"/mp3", "/mp3", L | C, 0},
      {"/mp3", "/mp3x", L | C, 1},
      {"/MP3/*", "/mp3/albums/x", L | C, 0},
      {"**b", "ab", 0, 0},
      {"**b", "b", 0, 0},
      {"*b", "ab", 0, 0},
      {"*b", "b", 0, 0},
      {"*?", "", 0, 1},
      {"*?", "x", 0, 0},
      {"*?", "xy", 0, 0},
      {"?*?", "x", 0, 1},
      {"[!a-c]x", "dx", 0, 0},
      {"[!a-c]x", "bx", 0, 1},
      {"[^a-c]x", "dx", 0, 0},
      {"[]]", "]", 0, 0},
      {"[]]", "a", 0, 1},
      {"[!]]", "a", 0, 0},
      {"[a-", "a", 0, 1},
      {"[a-", "[a-", 0, 1},
      {"[a", "[a", 0, 1},
      {"*[a", "x[a", 0, 1},
      {"[a-]", "-", 0, 0},
      {"[\\]]", "]", 0, 0},
      {"[a\\-c]", "b", 0, 1},
      {"[a\\-c]", "-", 0, 0},
      {"[\\a-\\c]", "b", 0, 0},
      {"[A-C]", "b", C, 0},
      {"[a-c]", "B", C, 0},
      {"[a-c]", "B", 0, 1},
      {"[[:alpha:]]", "a", 0, 1},
      {"[[:alpha:]]", ":]", 0, 0},
      {"*", ".profile", D, 1},
      {".*", ".profile", D, 0},
      {"?profile", ".profile", D, 1},
      {"[.]profile", ".profile", D, 1},
      {"*", ".profile", 0, 0},
      {"a/*", "a/.x", P | D, 1},
      {"a/*", "a/.x", D, 0},
      {"*/*", "a/.x", P | D, 1},  // a later path part keeps its leading period
      {"*/.*", "a/.x", P | D, 0},
      {"*/?x", "a/.x", P | D, 1},
      {"*/[.]x", "a/.x", P | D, 1},
      {"*", "a/b", P, 1},
      {"*", "a/b", P | L, 0},
      {"a*", "ab/c", P | L, 0},
      {"a?c", "a/c", P, 1},
      {"a?c", "a/c", 0, 0},
      {"a[/]c", "a/c", P, 1},
      {"a[!x]c", "a/c", P, 1},  // a bracket never matches "/" in a path
      {"a[!x]c", "a/c", 0, 0},
      {"*/b", "a/b", P, 0},
      {"*b", "a/b", P, 1},
      {"*\\/*", "/", P, 0},
      {"a*\\/b", "ax/b", P, 0},
      {"a\\*", "a*", 0, 0},
      {"a\\*", "ab", 0, 1},
      {"a\\*", "a\\b", N, 0},
      {"a\\", "a\\", 0, 1},
      {"a\\", "a\\", N, 0},
      {"\\A", "a", C, 0},
      {"", "", 0, 0},
      {"", "x", 0, 1},
      {"", "/x", L, 0},
      {"*", "", 0, 0},
      {"x*", "x", 0, 0},
      {"\xe4*", "\xe4rger", 0, 0},
      {"[\xe0-\xef]", "\xe4", 0, 0},
      {"\xc4", "\xe4", C, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(wfnmatch(c.pattern, c.string, c.flags), c.expect)
        << "pattern \"" << c.pattern << "\" string \"" << c.string << "\" flags " << c.flags;
}

// Where the rules meet the platform's, glibc's fnmatch() is the oracle:
// every pattern against every name under every flag set.
TEST(Wfnmatch, AgreesWithGlibcTable) {
  const char *patterns[] = {
      "*",     "?",      "*.*",   ".*",    "*.sfv", "a*",     "*a",     "*a*",   "a*b",   "a*b*c", "a?c",  "??",
      "*?",    "?*",     "a/*",   "*/*",   "*/b",   "a/b",    "a/?",    "a/.*",  "*/.b",  "*/?b",  "a*/b", "a/*/c",
      "/*",    "*/",     "[ab]",  "[!ab]", "[^a]*", "[a-c]*", "[!a-c]", "*[bc]", "[.]*",  "[a-]",  "[]a]", "[!]a]",
      "a[/]b", "a[!x]b", "a\\*b", "\\?",   "a\\b",  "\\.*",   "A*",     "*B",    "[A-C]", "*[!.]", "a",    "ab",
      "abc",   "a/",     "a/b/c", ".",     "..",    ".a",     "*/*/*",  "a*/",   "*a/*b", "**",    "*?*",
  };
  const char *names[] = {
      "",   "a", "b",  "ab",    "abc",    "aXb", "acb",   "abbc",  "a/b",   "a/c", "a/b/c", "a/.b",
      ".a", ".", "..", "a/",    "/a",     "/",   "a.sfv", "A.SFV", ".sfv",  "a*b", "?",     "a\\b",
      "A",  "B", "AB", "a.b/c", "x/.y/z", "]",   "-",     "a]",    "ab/cd", "cab", "a//b",  "/.a",
  };
  // In glibc the five flags used here are the bits 1 to 16, so 0 to 31 covers every combination.
  // Bit 32 would turn on extended patterns.
  for (int flags = 0; flags < 32; flags++)
    for (const char *p : patterns)
      for (const char *n : names) {
        // Reduced to 0 or 1, because fnmatch() promises only a non-zero value when there is no
        // match.
        int want = fnmatch(p, n, flags) == 0 ? 0 : 1;
        ASSERT_EQ(wfnmatch(p, n, flags), want) << "pattern \"" << p << "\" string \"" << n << "\" flags " << flags;
      }
}

// Random patterns over a small alphabet, limited to the forms where the two
// matchers are meant to agree: no open brackets, no "/" inside brackets, no
// trailing backslash, no escaped "/" (glibc lets no star reach it).
TEST(Wfnmatch, AgreesWithGlibcRandom) {
  // The fixed seed repeats the same patterns in every run, so a failure can be reproduced.
  unsigned state = 12345;
  auto rnd = [&](unsigned n) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the upper half is used. n
    // must not be 0.
    return (state >> 16) % n;
  };
  const char lit[] = "aAb./";
  const char *brackets[] = {"[ab]", "[!a]", "[a-c]", "[^b.]", "[]a]", "[A]", "[a-]"};
  for (int i = 0; i < 40000; i++) {
    std::string p, n;
    int stars = 0;
    for (unsigned k = rnd(6); k > 0; k--) {
      switch (rnd(7)) {
        case 0:
          // At most three stars go in; a further one adds nothing and leaves the pattern shorter.
          if (stars++ < 3) p += '*';
          break;
        case 1: p += '?'; break;
        case 2: p += brackets[rnd(7)]; break;
        case 3:
          p += '\\';
          // rnd(4) stops before the "/" at the end of lit, which keeps escaped slashes out. As a
          // character always follows, no pattern ends in a backslash.
          p += lit[rnd(4)];
          break;
        default: p += lit[rnd(5)];
      }
    }
    for (unsigned k = rnd(7); k > 0; k--) n += lit[rnd(5)];
    int flags = int(rnd(32));
    int want = fnmatch(p.c_str(), n.c_str(), flags) == 0 ? 0 : 1;
    ASSERT_EQ(wfnmatch(p.c_str(), n.c_str(), flags), want)
        << "pattern \"" << p << "\" string \"" << n << "\" flags " << flags;
  }
}

TEST(Wfnmatch, ManyStarsStayLinear) {
  std::string name(200, 'a');
  // No name of only a's can match the final b, so a matcher that retries every star would try all
  // ways to spread the others. There is no timer: such a blow-up shows as a test that does not
  // finish.
  const char *pattern = "*a*a*a*a*a*a*a*a*a*b";
  for (int flags : {0, FNM_PATHNAME, FNM_CASEFOLD | FNM_LEADING_DIR, FNM_PERIOD})
    EXPECT_EQ(wfnmatch(pattern, name.c_str(), flags), 1);
  EXPECT_EQ(wfnmatch(pattern, (name + "b").c_str(), 0), 0);
  std::string many;
  for (int i = 0; i < 100; i++) many += "*a";
  many += "*b";
  std::string longname(4000, 'a');
  EXPECT_EQ(wfnmatch(many.c_str(), longname.c_str(), FNM_CASEFOLD), 1);
  EXPECT_EQ(wfnmatch(many.c_str(), (longname + "b").c_str(), FNM_CASEFOLD), 0);
  // The final set needs a character other than a, which the name lacks, so each possible position
  // has to fail before the result is 1.
  std::string qs = "*" + std::string(50, '?') + "*[!a]";
  EXPECT_EQ(wfnmatch(qs.c_str(), longname.c_str(), 0), 1);
}

}  // namespace
