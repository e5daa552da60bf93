// HELP texts: lookup by the first four letters, multi-line entries, unknown words.
#include <gtest/gtest.h>

#include "help.h"
#include "misc.h"
#include "socket.h"
#include "reply_fixture.h"

namespace {

// A row pairs an input with the text it must give. The lookup test compares whole replies and the
// key test compares five-character keys, so expected has no fixed form.
struct help_case {
  const char *word;
  const char *expected;
};

// In a multi-line FTP reply each line but the last has "214-" and the last has "214 " with a
// blank, which tells the client that the reply is complete.
const char *const LIST_TEXT =
    "214-Syntax: LIST [ <sp> path-name ]\r\n"
    "214-   <sp> options are:\r\n"
    "214-   <la1XWG> view options: long, show-dot, short, XML, dir-size, genre\r\n"
    "214-   <tNSIDr> sort: time, name, size, case-insensitive, dirs-first, reverse\r\n"
    "214-   <R> recursive\r\n"
    "214 Syntax: LIST [ <sp> path-name ]\r\n";

TEST(Help, LookupByFirstFourLetters) {
  // The key is cut or blank-padded to four letters, then compared whole: "HELPX" becomes "HELP"
  // and matches, "CWDX" stays "CWDX" and misses "CWD ". Likewise "passwd" is cut to "PASS" and
  // gets the PASS text. Leading blanks are skipped for the lookup, yet a refusal quotes the word
  // as typed. The "%s%n%x" row holds only if the word is printed as data, not used as a format.
  const help_case cases[] = {
      {"help", "214 Syntax: HELP [ <sp> <string> ]\r\n"},
      {"HELPX", "214 Syntax: HELP [ <sp> <string> ]\r\n"},
      {"HELP ME", "214 Syntax: HELP [ <sp> <string> ]\r\n"},
      {"cwd", "214 Syntax: CWD [ <sp> directory-name ]\r\n"},
      {"CWD", "214 Syntax: CWD [ <sp> directory-name ]\r\n"},
      {"CWDX", "502 Sorry, no help for 'CWDX'.\r\n"},
      {"adduser", "214 Syntax: ADDUSER <user> <pass> [ <pattern> ... ] (Create a new user)\r\n"},
      {"ADDUSER", "214 Syntax: ADDUSER <user> <pass> [ <pattern> ... ] (Create a new user)\r\n"},
      {"   mkd", "214 Syntax: MKD <sp> path-name\r\n"},
      {"pas2", "214 Syntax: PASSWD old new (Change password from old to new)\r\n"},
      {"passwd", "214 Syntax: PASS <sp> password\r\n"},
      {"use2", "214 Syntax: USER [ <user> ] (Show stats about current login or <user>\r\n"},
      {"NOOP", "214 Syntax: NOOP \r\n"},
      {"list", LIST_TEXT},
      {"  LIST -la", LIST_TEXT},
      {"foo", "502 Sorry, no help for 'foo'.\r\n"},
      {"  Fo", "502 Sorry, no help for '  Fo'.\r\n"},
      {"", "502 Sorry, no help for ''.\r\n"},
      {"setr", "502 Sorry, no help for 'setr'.\r\n"},
      {"%s%n%x", "502 Sorry, no help for '%s%n%x'.\r\n"},
  };
  for (const help_case &c : cases) {
    // A new session for each row keeps an earlier reply out of take().
    reply_session s;
    help_commands(&s.login, c.word);
    EXPECT_EQ(s.take(), c.expected) << "word '" << c.word << "'";
  }
}

TEST(Help, EveryKeyHasItsText) {
  const char *const keys[] = {"ABOR", "ADDU", "APPE", "CCSN", "CDUP", "CHGR", "CHOW", "CWD",  "DELE", "DELU", "DUPE",
                              "GIVE", "GROU", "GTOP", "HELP", "KICK", "LIST", "MKD",  "MODE", "MSG",  "NEW",  "NLST",
                              "NOOP", "NUKE", "PAS2", "PASS", "PASV", "PORT", "PROT", "PWD",  "QUIT", "REHA", "RENU",
                              "REQF", "REQU", "REST", "RETR", "RMD",  "RNFR", "RNTO", "SETC", "SETF", "SETG", "SETI",
                              "SETL", "SETP", "SITE", "SIZE", "STAT", "STOR", "SYST", "TAGL", "TCPS", "TOPD", "TOPU",
                              "TYPE", "UPTI", "USE2", "USER", "WALL", "WHO"};
  // Adding or removing a key means changing this count too.
  ASSERT_EQ(sizeof(keys) / sizeof(keys[0]), 61u);
  for (const char *key : keys) {
    reply_session s;
    help_commands(&s.login, key);
    std::string out = s.take();
    EXPECT_EQ(out.rfind("214", 0), 0u) << key << ": " << out;
    std::vector<std::string> lines = reply_lines(out);
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().substr(0, 4), "214 ") << key;
    // reply_lines keeps the line ends, so the "\r\n" of each single line can be checked.
    for (const std::string &line : lines) EXPECT_EQ(line.substr(line.size() - 2), "\r\n") << key;
  }
}

TEST(Help, SetflagsListsTheRightNames) {
  reply_session s;
  help_commands(&s.login, "setflags");
  std::vector<std::string> lines = reply_lines(s.take());
  // The fixed indexes below need all eight lines, hence ASSERT.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "214-Syntax: SETFLAGS <user> <flags> (Set user's userflag level)\r\n");
  EXPECT_EQ(lines[5], "214- Currently available flags are:\r\n");
  EXPECT_EQ(lines[6],
            "214- UF_DELETE|UF_DIRDELETE|UF_GROUP|UF_PASSWORD|UF_STAT|UF_PUNISH|UF_MOVE|UF_DUPE|UF_CREDITS|"
            "UF_ADDUSER|UF_SETIP|UF_SETRATIO|UF_SETLIMIT|UF_SEEALL|UF_SETFLAGS|UF_KICK\r\n");
  EXPECT_EQ(lines[7], "214 HELP SETFLAGS.\r\n");
}

TEST(Help, KeyIsFiveUpperCaseCharacters) {
  const help_case cases[] = {
      {"cwd", "CWD  "}, {"  ab", "AB   "}, {"abcdefg", "ABCDE"}, {"", "     "}, {"Help Me", "HELP "}};
  for (const help_case &c : cases) {
    // The filler proves that the terminator is written: without a zero at index 5 the compare
    // would run on into the leftover x's.
    char key[8] = "xxxxxxx";
    help_get4letter(c.word, key);
    EXPECT_STREQ(key, c.expected) << c.word;
  }
}

TEST(Help, SessionWithoutHandleGetsNothing) {
  // Value-initialisation leaves the handle null, so printing returns 0. The calls below take both
  // the known and the unknown word through that same path.
  login_node login{};
  EXPECT_EQ(socket_print(&login, "x\r\n"), 0);
  help_commands(&login, "list");
  help_commands(&login, "nothing");
}

}  // namespace
