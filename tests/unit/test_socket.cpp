// Numbered replies: the table in both variants, screens, unknown codes and cut texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "global.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "reply_fixture.h"
#include "main.h"
#include "socket.h"

namespace {

// Replies are sent through socket_number or socket_print into a reply_session, and the text taken
// back is compared byte for byte. reply_of does this for one code with a fresh session; the type
// of its argument, a text or a record such as dupe_node, goes on to socket_number unchanged. Tests
// that need quota figures, a login state or several replies build the session themselves.
// Greeting, wall, mail address and upload list are process globals, so a test saves them, sets its
// own values and puts them back. Coloured screens are also measured by visible width, which must
// be 80 columns.
template <typename Arg>
std::string reply_of(int code, const Arg &arg, uint32_t options = 0) {
  reply_session s;
  s.login.account.options = options;
  socket_number(&s.login, code, arg);
  return s.take();
}

std::string reply_of(int code, const char *text, uint32_t options = 0) {
  // The explicit template argument is needed: a plain reply_of(code, text, options) would pick
  // this overload again and recurse without end.
  return reply_of<const char *>(code, text, options);
}

// A null text is a case of its own: 331 then asks for an e-mail address instead of a password, and
// 257 sends nothing.
struct number_case {
  int code;
  const char *text;
  const char *plain;
  const char *colour;  // null: the same as plain
};

TEST(SocketNumber, SingleLineTableInBothVariants) {
  // Codes above 999 choose a variant of a three-digit reply: 1200 goes out as "200-" and 5301 as
  // "530". An unknown code is padded to three characters, so 7 becomes 007 and -5 becomes -05,
  // while the text shows the bare number.
  const number_case cases[] = {
      {200, "TYPE", "200 TYPE command successful.\r\n", nullptr},
      {200, nullptr, "200 command successful.\r\n", nullptr},
      {215, nullptr, "215 UNIX Type: L8 Version: duro2zov\r\n", nullptr},
      {250, "anything", "250 RNTO command successful.\r\n", nullptr},
      {250, nullptr, "250 CWD command successful.\r\n", nullptr},
      {257, "/pub/", "257 \"/pub/\" is current directory.\r\n", nullptr},
      {257, nullptr, "", nullptr},
      {269, "bob", "269 KICK of user bob complete.\r\n", nullptr},
      {280, "staff", "280 Your current active group is 'staff'\r\n", nullptr},
      {280, nullptr, "280 You are not in any groups.\r\n", nullptr},
      {290, "staff", "290 Added member to group staff.\r\n", nullptr},
      {331, "bob", "331 Password required for bob.\r\n", nullptr},
      {331, nullptr, "331 Guest login ok, send your complete e-mail address as password.\r\n", nullptr},
      {350, nullptr, "350 File exists, ready for destination name\r\n", nullptr},
      {421, nullptr, "421 Service not available, remote server has closed connection\r\n", nullptr},
      {425, "Issue PASV or PORT first", "425 Can't build data connection: Issue PASV or PORT first\r\n", nullptr},
      {425, nullptr, "425 Can't build data connection: Connection refused.\r\n", nullptr},
      {500, "XYZZY", "500 'XYZZY': command not understood.\r\n", nullptr},
      {500, nullptr, "500 '': command not understood.\r\n", nullptr},
      {502, "foo", "502 Sorry, no help for 'foo'.\r\n", nullptr},
      {503, nullptr, "503 Login with USER first.\r\n", nullptr},
      {530, "bob", "530 User bob unknown.\r\n", nullptr},
      {530, nullptr, "530 Login incorrect.\r\n", nullptr},
      {550, "x.zip", "550 x.zip: No such file OR directory.\r\n", nullptr},
      {550, nullptr, "550 : No such file OR directory.\r\n", nullptr},
      {553, "x.zip", "553 x.zip: Can't open for writing\r\n", nullptr},
      {560, nullptr, "560 Message System Disabled.\r\n", nullptr},
      {561, "x", "561 x exists in DB, duplicate entries denied.\r\n", nullptr},
      {562, "x", "562 x is not present in DB\r\n", nullptr},
      {567, "bob", "567 User bob already present.\r\n", nullptr},
      {568, "bob", "568 User bob not found.\r\n", nullptr},
      {569, "root", "569 You have been kicked off the server by admin root.\r\n", nullptr},
      {580, "g", "580 No such group g.\r\n", nullptr},
      {581, "g", "581 You are not a member of group g\r\n", nullptr},
      {582, nullptr, "582 No groups defined on this site.\r\n", nullptr},
      {583, "slots", "583 No more slots available in group.\r\n", nullptr},
      {598, "oops", "598 Internal FTPD occured: oops.\r\n", nullptr},
      {599, "KICK", "599 Special privilege level too low for KICK.\r\n",
       "599 Special priviledge level too low for KICK.\r\n"},
      {1200, "a.zip", "200-Deleting files: a.zip.\r\n", nullptr},
      {1230, "bob", "230-bob has messages waiting. (SITE MSG)\r\n", nullptr},
      {1290, "g", "290 Removed member from group g.\r\n", nullptr},
      {1503, "bad", "503 PRET failed: bad\r\n", nullptr},
      {1503, nullptr, "503 PRET failed: \r\n", nullptr},
      {2200, "d", "200-Renaming directory: d.\r\n", nullptr},
      {4200, nullptr, "200 You have no messages.\r\n", nullptr},
      {5301, nullptr, "530 Please login with USER and PASS.\r\n", nullptr},
      // Unknown codes, 211 in the plain variant among them.
      {7, nullptr, "007 Cool, code asked for message #7 which I don't know.\r\n", nullptr},
      {999, "x", "999 Cool, code asked for message #999 which I don't know.\r\n", nullptr},
      {5200, nullptr, "5200 Cool, code asked for message #5200 which I don't know.\r\n", nullptr},
      {3300, nullptr, "3300 Cool, code asked for message #3300 which I don't know.\r\n", nullptr},
      {-5, nullptr, "-05 Cool, code asked for message #-5 which I don't know.\r\n", nullptr},
  };
  for (const number_case &c : cases) {
    EXPECT_EQ(reply_of(c.code, c.text), c.plain) << "code " << c.code << " plain";
    EXPECT_EQ(reply_of(c.code, c.text, OPTION_COLOUR), c.colour ? c.colour : c.plain) << "code " << c.code << " colour";
  }
  // This stands outside the table because the loop there would also send 211 in the colour
  // variant.
  EXPECT_EQ(reply_of(211, nullptr), "211 Cool, code asked for message #211 which I don't know.\r\n");
}

TEST(SocketNumber, TextIsSentRawAndCutToTheBuffer) {
  // A "%" in the composed text is not read as a format again.
  EXPECT_EQ(reply_of(500, "%s%n%d"), "500 '%s%n%d': command not understood.\r\n");
  std::string big(10000, 'a');
  std::string out = reply_of(500, big.c_str());
  // The limit is 8191 characters. "500 '" takes five of them and the other 8186 are all "a", so
  // the closing words and the line end are cut off as well.
  ASSERT_EQ(out.size(), 8191u);
  EXPECT_EQ(out.substr(0, 6), "500 'a");
  EXPECT_EQ(out.find_first_not_of('a', 5), std::string::npos);
}

TEST(SocketNumber, SessionWithoutHandleGetsNothing) {
  // A zeroed login_node has no connection handle; it and a null login both yield 0, even for the
  // logout code 221.
  login_node login{};
  EXPECT_EQ(socket_number(&login, 200, "x"), 0);
  EXPECT_EQ(socket_number(&login, 221, nullptr), 0);
  EXPECT_EQ(socket_number(nullptr, 200, "x"), 0);
}

TEST(SocketPrint, FormatsAndCuts) {
  reply_session s;
  EXPECT_GT(socket_print(&s.login, "200-%s %d\r\n", "x", 5), 0);
  EXPECT_EQ(s.take(), "200-x 5\r\n");
  // Direct printing is cut at the same 8191 characters as a numbered reply.
  std::string big(9000, 'b');
  socket_print(&s.login, "%s", big.c_str());
  EXPECT_EQ(s.take(), std::string(8191, 'b'));
}

TEST(SocketNumber, TransferCompleteWithAndWithoutExtra) {
  {
    reply_session s;
    // The extra line needs both the option and a quota record; with the option alone the plain
    // text goes out.
    s.login.account.options = OPTION_EXTRA;
    socket_number(&s.login, 226, nullptr);
    EXPECT_EQ(s.take(), "226 Transfer complete.\r\n");  // no quota record
  }
  reply_session s;
  // q is built on s.login, so it is declared after s and destroyed before it.
  held_quota q(s.login);
  // These give the figures below: 1536 / 1024 is 1.5 KB, 3 * 1048576 is 3.0 MB and 2048 is 2.0 KB.
  q.node.bytes_up = 1536;
  q.node.bytes_down = 3 * 1048576;
  q.node.ratio = 3;
  q.node.credits = 2048;
  socket_number(&s.login, 226, nullptr);
  EXPECT_EQ(s.take(), "226 Transfer complete.\r\n");  // extra off

  s.login.account.options = OPTION_EXTRA;
  // Waiting messages add a line in front, written "226-" because the reply goes on; the last line
  // has "226" and a blank.
  s.login.status = LOGIN_ST_NEWMSG;
  socket_number(&s.login, 226, nullptr);
  EXPECT_EQ(s.take(),
            "226- You have new messages! Type SITE MSG to read.\r\n"
            "226 [ UP: 1.5 KB ]=[ DN: 3.0 MB ]=[ RATIO: 1:3 ]=[ CREDITS: 2.0 KB ]\r\n");

  s.login.status = 0;
  q.node.credits = -1048576;  // below zero: shown with its sign
  socket_number(&s.login, 226, nullptr);
  EXPECT_EQ(s.take(), "226 [ UP: 1.5 KB ]=[ DN: 3.0 MB ]=[ RATIO: 1:3 ]=[ CREDITS: -1.0 MB ]\r\n");

  // A ratio of -1 shows NONE and turns the credits into UNLIMITED, although the record still holds
  // -1048576.
  q.node.ratio = -1;
  s.login.account.options = OPTION_EXTRA | OPTION_COLOUR;
  socket_number(&s.login, 226, nullptr);
  EXPECT_EQ(s.take(),
            "226 \33[1;34;44m[ \33[1;37;44mUP: \33[1;36;44m1.5 KB \33[1;34;44m]\33[1;37;44m=\33[1;34;44m[ "
            "\33[1;37;44mDN: \33[1;36;44m3.0 MB \33[1;34;44m]\33[1;37;44m=\33[1;34;44m[ \33[1;37;44mRATIO: "
            "\33[1;36;44mNONE \33[1;34;44m]\33[1;37;44m=\33[1;34;44m[ \33[1;37;44mCREDITS: "
            "\33[1;36;44mUNLIMITED \33[1;34;44m]\33[0;40m\r\n");

  // Zero is an ordinary ratio, shown as 1:0 and not as NONE.
  q.node.ratio = 0;
  q.node.credits = 0;
  socket_number(&s.login, 226, nullptr);
  std::string out = s.take();
  EXPECT_NE(out.find("RATIO: \33[1;36;44m1:0 "), std::string::npos) << out;
}

TEST(SocketNumber, LogoutScreen) {
  {
    reply_session s;
    // This session has no login status, so the farewell screen is left out and just the final line
    // remains.
    socket_number(&s.login, 221, nullptr);
    EXPECT_EQ(s.take(), "221 Goodbye.\r\n");
  }
  char *saved = server_greeting;
  server_greeting = const_cast<char *>("Our Site");
  for (uint32_t options : {0u, OPTION_COLOUR}) {
    reply_session s;
    strcpy(s.login.account.user, "bob");
    // The logged-in status is what brings up the full seven-line screen.
    s.login.status = LOGIN_ST_LOGGEDIN;
    s.login.account.options = options;
    socket_number(&s.login, 221, nullptr);
    std::vector<std::string> lines = reply_lines(s.take());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "221- [ LOGOUT ]\r\n");
    EXPECT_EQ(lines[6], "221 Goodbye.\r\n");
    if (!options) {
      EXPECT_EQ(lines[1], "   Hey bob     \r\n");
      EXPECT_EQ(lines[2].substr(0, 22), "   You Logged Out On: ");
      // The date changes from run to run, so its length is checked instead: 22 characters of
      // label, 24 of date and 3 that end the line, CR and LF among them.
      EXPECT_EQ(lines[2].size(), 22u + 24u + 3u);
      // Two characters on either side of 76 give the 80-column width.
      EXPECT_EQ(lines[3], "+ " + std::string(76, '=') + " +\r\n");
      EXPECT_EQ(lines[4], "   Our Site is waiting to see you soon bob     \r\n");
      EXPECT_EQ(lines[5], "+ " + std::string(76, '-') + " +\r\n");
    } else {
      EXPECT_EQ(
          lines[1],
          "\33[0;36;44m   Hey \33[1;36;44mbob                                                                      "
          "\33[0;40m\r\n");
      // The same 76 signs are split by colour into 1 + 1 + 72 + 1 + 1, shading from the edges to
      // the middle.
      EXPECT_EQ(lines[3], "\33[1;37;44m+ \33[1;36;44m=\33[0;36;44m=\33[1;34;44m" + std::string(72, '=') +
                              "\33[0;36;44m=\33[1;36;44m=\33[1;37;44m +\33[0;40m\r\n");
      // The first and last lines are plain protocol lines without padding, so the loop leaves them
      // out.
      for (int i = 1; i <= 5; i++) EXPECT_EQ(visible_width(lines[i]), 80u) << i << ": " << lines[i];
    }
  }
  server_greeting = saved;
}

TEST(SocketNumber, LoginReplyWithoutLastLogin) {
  int saved = server_showlastlogin;
  // With the last-login display off, 230 is a single line, and the login count of 5 set below does
  // not appear in it.
  server_showlastlogin = 0;
  reply_session s;
  held_quota q(s.login);
  q.node.login_times = 5;
  socket_number(&s.login, 230, "bob");
  EXPECT_EQ(s.take(), "230 User bob logged in.\r\n");
  server_showlastlogin = saved;
}

// Holds the state of the twelve wall slots for the length of a test. The constructor saves and
// empties them and the destructor puts them back, so the wall is restored on whichever path the
// test leaves.
struct wall_fixture {
  char *saved_text[12];
  char saved_name[12][14];
  wall_fixture() {
    for (int i = 0; i < 12; i++) {
      saved_text[i] = global_mwm[i];
      memcpy(saved_name[i], global_mwu[i], 14);
      // Clearing the text pointer is enough to empty a slot; the name beside it may keep its old
      // value.
      global_mwm[i] = nullptr;
    }
  }
  ~wall_fixture() {
    for (int i = 0; i < 12; i++) {
      // The pointers are overwritten without a free, so a test may point a slot at a string
      // literal.
      global_mwm[i] = saved_text[i];
      memcpy(global_mwu[i], saved_name[i], 14);
    }
  }
};

// The coloured frame is 78 dashes between two plus signs, 80 columns in all. The two dashes at
// either end have colours of their own, which is why the string is split by escape codes.
const char *const FULL_FRAME =
    "\33[1;37;44m+\33[1;36;44m-\33[0;36;44m-\33[1;34;44m------------------------------------------------------------"
    "--------------\33[0;36;44m-\33[1;36;44m-\33[1;37;44m+\33[0;40m\r\n";

TEST(SocketNumber, Wall) {
  wall_fixture w;
  const std::string frame = "+" + std::string(78, '-') + "+\r\n";
  // An empty wall still prints both frame lines, one right after the other.
  EXPECT_EQ(reply_of(240, nullptr),
            "200- [ WALL ]\r\n" + frame + frame + " Type SITE WALL <MESSAGE> to post a message.\r\n200-\r\n");
  // Slots 2 and 7 are filled with gaps around them: empty slots print nothing and the entries
  // follow in slot order. The "%" in the first message must come out as it is and not be read as a
  // format.
  strcpy(global_mwu[2], "bob");
  global_mwm[2] = const_cast<char *>("hello 100%");
  strcpy(global_mwu[7], "amy");
  global_mwm[7] = const_cast<char *>("hi");
  EXPECT_EQ(reply_of(240, nullptr), "200- [ WALL ]\r\n" + frame + " <bob> hello 100%\r\n <amy> hi\r\n" + frame +
                                        " Type SITE WALL <MESSAGE> to post a message.\r\n200-\r\n");
  std::vector<std::string> lines = reply_lines(reply_of(240, nullptr, OPTION_COLOUR));
  // The seven lines are the title, a frame, two entries, a frame, the hint and the bare "200-".
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], FULL_FRAME);
  // rfind with position 0 and result 0 means "starts with"; the padding after the message is left
  // to the width check.
  EXPECT_EQ(lines[2].rfind("\33[1;34;44m <\33[1;36;44mbob\33[1;34;44m> \33[0;36;44mhello 100%", 0), 0u) << lines[2];
  for (int i = 1; i <= 5; i++) EXPECT_EQ(visible_width(lines[i]), 80u) << lines[i];
  EXPECT_EQ(lines[6], "200-\r\n");
}

TEST(SocketNumber, SiteHelpScreen) {
  char *saved = server_email;
  server_email = const_cast<char *>("ops@example.org");
  for (uint32_t options : {0u, OPTION_COLOUR}) {
    std::vector<std::string> lines = reply_lines(reply_of(214, nullptr, options));
    ASSERT_GT(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "200- [ HELP ]\r\n");
    EXPECT_EQ(lines.back(), "200 Direct comments to ops@example.org.\r\n");
    // Here the raw size is tested, 80 characters plus CR and LF, so the help lines may hold no
    // colour codes even when the colour option is set.
    for (size_t i = 1; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].size(), 82u) << lines[i];
    std::string all;
    for (const std::string &l : lines) all += l;
    bool colour = options != 0;
    // The two variants differ in content and not just in colour: LAST is listed in the colour help
    // alone, SETFLAGS in the plain one alone, and SETPASS is worded differently. Comparing "found"
    // with the variant tests presence and absence in one line.
    EXPECT_EQ(all.find("| LAST <USER>              - Show last <X> users who logged in                 |\r\n") !=
                  std::string::npos,
              colour);
    EXPECT_EQ(all.find("|*SETFLAGS <USR> <UF>      - Set user's userflag level") != std::string::npos, !colour);
    EXPECT_NE(all.find(colour ? "|+SETPASS <USER> <NEWPASS> - Set users password"
                              : "|+SETPASS <USER> <NEWPASS> - Set user's password"),
              std::string::npos);
    EXPECT_NE(all.find("|+SETLIMIT <USR> <LDU> <#> - Set user"), std::string::npos);
  }
  server_email = saved;
}

TEST(SocketNumber, NewestUploads) {
  char *saved[30];
  // The comma makes both assignments part of the loop body: a slot's name is saved and then
  // cleared, so earlier uploads cannot appear in the list.
  for (int i = 0; i < 30; i++) saved[i] = global_newn[i], global_newn[i] = nullptr;
  time_t now = time(nullptr);
  strcpy(global_newu[0], "amy");
  global_newn[0] = const_cast<char *>("Old.Release");
  global_newd[0] = now - 3600;
  strcpy(global_newu[5], "bob");
  global_newn[5] = const_cast<char *>("New.Release");
  // The newer upload sits in the higher slot on purpose. It must still be listed first, which
  // shows that the order follows the time and not the slot number. The ages of 60 and 3600 seconds
  // print as 1m and 1h.
  global_newd[5] = now - 60;
  std::string frame = "+--------------+--------+------------------------------------------------------+\r\n";
  std::vector<std::string> lines = reply_lines(reply_of(6500, nullptr));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "200- [ NEW ]\r\n");
  EXPECT_EQ(lines[1], frame);
  EXPECT_EQ(lines[2], "| USERNAME     |    AGE | NAME                                                 |\r\n");
  EXPECT_EQ(lines[4], "| bob          |     1m | New.Release                                          |\r\n");
  EXPECT_EQ(lines[5], "| amy          |     1h | Old.Release                                          |\r\n");
  EXPECT_EQ(lines[6], frame);
  EXPECT_EQ(lines[7], "200 NEW command successful.\r\n");
  lines = reply_lines(reply_of(6500, nullptr, OPTION_COLOUR));
  ASSERT_EQ(lines.size(), 8u);
  for (int i = 1; i <= 6; i++) EXPECT_EQ(visible_width(lines[i]), 80u) << lines[i];
  for (int i = 0; i < 30; i++) global_newn[i] = saved[i];
}

TEST(SocketNumber, DupeListing) {
  dupe_node file{};
  strcpy(file.filename, "some.file.zip");
  strcpy(file.username, "bob");
  // This is 1572864 bytes: the listing rounds it to 1.5 megabytes, while the 553 reply prints the
  // full byte count.
  file.filesize = 3 * 1048576 / 2;
  // 65 seconds are shown as 1m 5s.
  file.time = time(nullptr) - 65;
  dupe_node dir = file;
  // A directory is marked by a special value in the size field, and the size column then reads
  // <dir>.
  dir.filesize = DUPE_DIRECTORY;
  // A listing is put together from three codes: 6300 sends the heading, 6200 one row for a record
  // and 6400 the closing lines.
  std::vector<std::string> head = reply_lines(reply_of(6300, nullptr));
  ASSERT_EQ(head.size(), 4u);
  EXPECT_EQ(head[2], "| FILENAME                                        | MBYTE | AGE     | UPLOADER |\r\n");
  EXPECT_EQ(head[3], "+-------------------------------------------------+-------+---------+----------+\r\n");
  EXPECT_EQ(reply_of(6200, file),
            "| some.file.zip                                   |   1.5 |  1m  5s | bob      |\r\n");
  EXPECT_EQ(reply_of(6200, dir),
            "| some.file.zip                                   | <dir> |  1m  5s | bob      |\r\n");
  EXPECT_EQ(reply_of(1553, file), "553 Dupe check failed on some.file.zip (bob,1572864).\r\n");
  // Without their record these codes send nothing, whatever text comes.
  EXPECT_EQ(reply_of(1553, "some.file.zip"), "");
  // A text and a dupe_node take different paths through socket_number, so the right code with the
  // wrong kind of argument stays silent.
  EXPECT_EQ(reply_of(6200, "some.file.zip"), "");
  std::vector<std::string> foot = reply_lines(reply_of(6400, nullptr));
  ASSERT_EQ(foot.size(), 2u);
  EXPECT_EQ(foot[1], "200 DUPE command successful\r\n");
  EXPECT_EQ(visible_width(reply_of(6200, file, OPTION_COLOUR)), 80u);
  EXPECT_EQ(visible_width(reply_lines(reply_of(6300, nullptr, OPTION_COLOUR))[1]), 80u);
}

TEST(SocketNumber, TopListCodesCloseWithContinuation) {
  for (int code = 3200; code <= 3290; code += 10) {
    std::string out = reply_of(code, nullptr);
    // Without this check a shorter reply would make out.size() - 6 wrap to a huge position, and
    // substr would throw.
    ASSERT_GE(out.size(), 6u) << code;
    // Ending in "200-" keeps the reply open, so the sender still has to follow it with a final
    // "200" line.
    EXPECT_EQ(out.substr(out.size() - 6), "200-\r\n") << code;
  }
}

TEST(SocketNumber, ColourAccountCard) {
  reply_session s;
  s.login.account.options = OPTION_COLOUR;
  strcpy(s.login.account.user, "bob");
  strcpy(s.login.account.tagline, "hi there");
  strcpy(s.login.account.ident, "ident");
  s.login.account.host = 0x7f000001;
  // One login next to two uploads checks the singular and the plural wording.
  s.login.account.num_logins = 1;
  s.login.account.num_uploads = 2;
  s.login.account.num_downloads = 3;
  s.login.account.time = time(nullptr) - 600;
  s.login.account.idle = time(nullptr) - 60;
  held_quota q(s.login);
  q.node.ratio = 3;
  q.node.credits = 5 * 1048576;
  q.node.daily = 1048576;
  q.node.login_times = 4;
  q.node.bytes_up = 10 * 1048576;
  // The login is passed twice: its address says where the reply goes, and the second one is the
  // account to describe.
  socket_number(&s.login, 211, s.login);
  std::vector<std::string> lines = reply_lines(s.take());
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "200- [ USER ]\r\n");
  EXPECT_EQ(lines.back(), "200 WHOIS command successful\r\n");
  std::string all;
  // The title and the closing line are protocol lines without padding, so the width is checked
  // between them. The lines are joined as well, so the searches below do not depend on which line
  // holds a text.
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    EXPECT_EQ(visible_width(lines[i]), 80u) << i << ": " << lines[i];
    all += lines[i];
  }
  EXPECT_NE(all.find("\33[1;36;44m| Ratio 1:3\33[0;36;44m, \33[1;36;44mCredits       5.0 Mb"), std::string::npos);
  EXPECT_NE(all.find("1 login\33[0;36;44m, \33[1;36;44m2 uploads \33[0;36;44mand \33[1;36;44m3 downloads"),
            std::string::npos);
  EXPECT_NE(all.find("ident@127.0.0.1"), std::string::npos);
  EXPECT_NE(all.find("\33[1;34;44m[ \33[0;36;44mTODAY\33[1;34;44m ]"), std::string::npos);
}

}  // namespace

namespace {

TEST(SocketLoad, AddressFromBindif) {
  char *saved = server_bindif;
  server_bindif = const_cast<char *>("127.0.0.1");
  socket_load();
  // The address is kept as a number in host byte order, while localhost_a keeps the configured
  // text, so a host name stays a name there even after it was resolved.
  EXPECT_EQ(localhost, 0x7f000001ul);
  EXPECT_STREQ(localhost_a, "127.0.0.1");
  server_bindif = const_cast<char *>("localhost");
  socket_load();
  EXPECT_EQ(localhost, 0x7f000001ul);
  EXPECT_STREQ(localhost_a, "localhost");
  server_bindif = const_cast<char *>("no-such-host.invalid");
  // Names under .invalid are reserved and do not resolve. EXPECT_EXIT runs the call in a child
  // process, so its exit with code 1 does not end the test program and the parent's address values
  // stay as they were.
  EXPECT_EXIT(socket_load(), ::testing::ExitedWithCode(1), "");
  server_bindif = saved;
}

}  // namespace
