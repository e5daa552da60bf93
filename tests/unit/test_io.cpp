// Token reader and directory walk.
#include "io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "found_fixture.h"
#include "weft_wfnmatch.h"

namespace {

// A read stream over a text (fmemopen needs a live buffer).
struct stream {
  // fmemopen reads from this string's own storage, so the stream keeps a copy. Members are
  // destroyed after the destructor body, so the buffer outlives the fclose.
  std::string text;
  FILE *f;
  explicit stream(const std::string &t) : text(t) { f = fmemopen(text.data(), text.size(), "r"); }
  // fmemopen may return null, for instance where a C library refuses a size of zero, and fclose
  // must not get a null pointer.
  ~stream() {
    if (f) fclose(f);
  }
};

TEST(IoReader, Characters) {
  stream s("#only a comment");
  // The whole comment counts as one blank, even when the text ends without a newline.
  EXPECT_EQ(get_char(s.f), ' ');
  EXPECT_EQ(get_char(s.f), -1);

  // "#c\n" shrinks to one blank, tab and carriage return give one each, byte 1 passes and byte 2
  // turns into a blank. 0xe9 must come back as 233: as a negative char it could be mixed up with
  // the -1 for the end.
  stream t(std::string("a#c\nb\t\r\x01\x02\xe9", 10));
  std::vector<int> got;
  for (int c; (c = get_char(t.f)) != -1;) got.push_back(c);
  EXPECT_EQ(got, (std::vector<int>{'a', ' ', 'b', ' ', ' ', 1, ' ', 0xe9}));
}

TEST(IoReader, Words) {
  char w[64];
  stream s("  abc def\nghi#x\n");
  ASSERT_EQ(get_word(s.f, w), 1);
  EXPECT_STREQ(w, "abc");
  ASSERT_EQ(get_word(s.f, w), 1);
  EXPECT_STREQ(w, "def");
  ASSERT_EQ(get_word(s.f, w), 1);
  EXPECT_STREQ(w, "ghi");
  // At the end of the text the buffer must stay untouched, so callers have to test the result and
  // not the word.
  strcpy(w, "keep");
  EXPECT_EQ(get_word(s.f, w), 0);
  EXPECT_STREQ(w, "keep");

  stream e("");
  EXPECT_EQ(get_word(e.f, w), 0);

  stream l(std::string(70, 'w') + " next");
  ASSERT_EQ(get_word(l.f, w), 1);
  EXPECT_EQ(std::string(w), std::string(63, 'w'));
  ASSERT_EQ(get_word(l.f, w), 1);
  EXPECT_STREQ(w, "next");  // the rest of the long word is dropped
}

TEST(IoReader, Numbers) {
  // A star reads as -1 and "12x" as 12. In the unsigned readers the star becomes the largest
  // value, so get_longlong gives the same result for "*" and for 18446744073709551615. At the end
  // all three give 0, just as for a written zero.
  stream s("* 12x -7 * 4000000000 * 18446744073709551615");
  EXPECT_EQ(get_int(s.f), -1);
  EXPECT_EQ(get_int(s.f), 12);
  EXPECT_EQ(get_int(s.f), -7);
  EXPECT_EQ(get_long(s.f), static_cast<unsigned long>(-1));
  EXPECT_EQ(get_long(s.f), 4000000000UL);
  EXPECT_EQ(get_longlong(s.f), UINT64_MAX);
  EXPECT_EQ(get_longlong(s.f), 18446744073709551615ULL);
  EXPECT_EQ(get_int(s.f), 0);
  EXPECT_EQ(get_long(s.f), 0UL);
  EXPECT_EQ(get_longlong(s.f), 0ULL);
}

TEST(IoReader, Keywords) {
  // A dot separates and vanishes, while comma, semicolon and braces are words of their own. Either
  // quote sign closes the other, a backslash keeps a quote, and a quoted part inside a word is
  // joined to it.
  struct {
    const char *text;
    std::vector<std::string> words;
  } const cases[] = {
      {"user_start 'bob'\n", {"user_start", "bob"}},
      {"'a\\'b'\n", {"a'b"}},
      {"ab.cd\n", {"ab", "cd"}},
      {"a,b\n", {"a", ",", "b"}},
      {"{x;}\n", {"{", "x", ";", "}"}},
      {"'with blank' \"mixed'\n", {"with blank", "mixed"}},
      {"pre'quoted'post:1|~2\n", {"prequotedpost:1|~2"}},
      {"x # comment\ny\n", {"x", "y"}},
  };
  for (const auto &c : cases) {
    stream s(c.text);
    char buf[1024];
    std::vector<std::string> got;
    while (get_keyword(s.f, buf) == 0) got.push_back(buf);
    EXPECT_EQ(got, c.words) << c.text;
  }
}

TEST(IoReader, KeywordNeedsAFollowingCharacter) {
  char buf[1024];
  // A word counts only once a character after it has been read, so end of file right behind it
  // gives -1. That is why the texts in the table above end in a newline.
  stream s("abc");
  EXPECT_EQ(get_keyword(s.f, buf), -1);
  stream q("'abc'");
  EXPECT_EQ(get_keyword(q.f, buf), -1);
  stream u("'abc");
  EXPECT_EQ(get_keyword(u.f, buf), -1);
  // Of the 1500 letters 1023 fit beside the terminator, and the cut word is still reported as
  // success.
  stream l(std::string(1500, 'k') + "\n");
  ASSERT_EQ(get_keyword(l.f, buf), 0);
  EXPECT_EQ(strlen(buf), 1023u);
}

TEST(IoReader, Strings) {
  stream s("'hello world' x");
  char *a = get_string(s.f);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "hello world");
  // The string is allocated for the caller, who has to free it.
  free(a);
  testing::internal::CaptureStderr();
  // The next token has no quotes, which gives null and a message on stderr.
  EXPECT_EQ(get_string(s.f), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error parsing davadezu.conf - in get_string()\r\n");
}

std::vector<std::string> seen;
int collect(const char *path, void *arg) {
  seen.push_back(path);
  // fnmatch_func adds up these results, so the caller picks through arg what each match is worth.
  return *static_cast<int *>(arg);
}

TEST(IoWalk, MatchesFilesAndDirectories) {
  found_tmpdir dir;
  found_write(dir / "a.sfv", "");
  found_write(dir / "B.SFV", "");
  found_write(dir / "c.zip", "");
  mkdir((dir / "d.sfv").c_str(), 0755);
  mkdir((dir / "sub").c_str(), 0755);
  int one = 1;

  seen.clear();
  EXPECT_EQ(fnmatch_func("*.sfv", dir.path.c_str(), collect, FNMATCH_FUNC_FILES | FNM_CASEFOLD, &one), 2);
  // Directory order is unspecified, so sort first; upper case comes before lower case in ASCII.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{dir / "B.SFV", dir / "a.sfv"}));

  seen.clear();
  EXPECT_EQ(fnmatch_func("*.sfv", dir.path.c_str(), collect, FNMATCH_FUNC_FILES, &one), 1);

  seen.clear();
  // With FNMATCH_FUNC_NAME the callback gets the bare name instead of the path.
  EXPECT_EQ(fnmatch_func("*", dir.path.c_str(), collect, FNMATCH_FUNC_DIRS | FNMATCH_FUNC_NAME, &one), 2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d.sfv", "sub"}));

  seen.clear();
  int three = 3;
  // Flags of 0 take files and directories alike: five entries worth 3 each make 15.
  EXPECT_EQ(fnmatch_func("*", dir.path.c_str(), collect, 0, &three), 15);  // ".", ".." skipped

  seen.clear();
  // A directory that cannot be opened gives -1 without a single callback.
  EXPECT_EQ(fnmatch_func("*", (dir / "missing").c_str(), collect, 0, &one), -1);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
