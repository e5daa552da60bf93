// Announcer and bot queries, checked against a test bot that decrypts with OpenSSL's EVP layer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bot_fixture.h"
#include "global.h"
#include "irc.h"
#include "weft.h"

namespace {

// Fake sessions for the queries: control handle -> what the session layer reports.
std::map<weft_t, irc_session_info> sessions;

int test_session_hook(weft_t handle, irc_session_info *info) {
  auto it = sessions.find(handle);
  // A handle that is not in the map is no session: -1 is returned and info stays as it was.
  if (it == sessions.end()) return -1;
  *info = it->second;
  return 0;
}

// Fixture that runs the real announcer over loopback UDP. Tests add TestBots through start(), fire
// an event or send a query, and read the decrypted answer; only the session list is faked, through
// the hook.
class Irc : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions.clear();
    irc_session_hook = test_session_hook;
    global_set_default();
    // Set after global_set_default(), so that the defaults cannot overwrite it.
    server_irccmds = 1;
    ASSERT_EQ(weft_init(), 0);
  }
  void TearDown() override {
    // The bots hold weft handles, so they are released before weft itself shuts down.
    irc_free();
    weft_free();
    // The buffer size is a global setting that the datagram limit tests change; put it back for
    // the tests that follow.
    weft_buffersize(1400);
    irc_session_hook = nullptr;
  }
  // Starts the announcer for these bots and learns its port.
  void start(std::vector<TestBot *> bots) {
    // Bots have to be listed before irc_init(), which opens their handles.
    for (TestBot *b : bots) irc_addbot("127.0.0.1", b->port, b->pass.c_str());
    ASSERT_EQ(irc_init(), 0);
    for (int i = 0; i < 3; i++) weft_poll(1000, 0);
    // The first line proves that the link works and shows each bot the port it has to send its
    // queries to. Reading it here also leaves every bot's queue empty for the test.
    irc_announce("HELLO\n");
    for (TestBot *b : bots) ASSERT_EQ(b->line(), "HELLO\n");
  }
  // A handle that moves bytes, standing in for a data socket.
  weft_t data_socket(int in_bytes, int out_bytes) {
    int port = 0;
    // The handle is asked for with port 0, so the system picks a free one and port then holds the
    // real number, which the feeder needs as its target.
    weft_t d = weft_udp_new(&port, kLoopback, 0, nullptr);
    weft_setbinary(d);
    TestBot feeder("x");
    weft_udp_bind(d, kLoopback, feeder.port, nullptr);
    if (in_bytes > 0) feeder.send_raw(std::string(static_cast<size_t>(in_bytes), 'i'), port);
    if (out_bytes > 0) {
      std::string out(static_cast<size_t>(out_bytes), 'o');
      weft_output(d, out.data(), out_bytes);
    }
    // Bytes are counted only when the loop moves them, so poll before handing the handle out.
    for (int i = 0; i < 3; i++) weft_poll(1000, 0);
    return d;
  }
  // This handle carries no traffic. It serves only as a distinct key in the sessions map.
  weft_t control() {
    int port = 0;
    return weft_udp_new(&port, kLoopback, 0, nullptr);
  }
};

// The rate fields as the answer must show them for a socket, now.
std::string rate(weft_t d, bool in) {
  // Bytes in are an upload and bytes out a download, as seen from the server. The format has to be
  // the same seven-wide one that the answers use.
  float rin = 0, rout = 0;
  weft_get_cps(d, &rin, &rout);
  char buf[32];
  snprintf(buf, sizeof buf, "%7.2f", in ? rin : rout);
  return buf;
}

}  // namespace

TEST_F(Irc, EventLinesAreExactAndEveryBotGetsItsOwnDatagram) {
  // Two bots share a key and one differs, so the loop can compare raw bytes between a and b and
  // still see c decrypt its own copy.
  TestBot a("secret"), b("secret"), c("other key");
  start({&a, &b, &c});

  // The send is stored as a function so that each event fires only after the line before it has
  // been read.
  struct Case {
    std::function<void()> send;
    std::string line;
  };
  // The numbers pin rounding and width: 123.456 is shown as 123.46, and the speed 99.5 fills six
  // places as " 99.50".
  std::vector<Case> cases = {
      {[] { irc_announce_stop(); }, "STOP|msg=Shutting down\n"},
      {[] { irc_announce_rehash("SIGHUP"); }, "REHASH|user=SIGHUP\n"},
      {[] { irc_announce_mkd("MP3", "joe", "/Some-Rel"); }, "MKD|section=MP3|user=joe|dir=/Some-Rel|time=screwyou\n"},
      {[] { irc_announce_rmd("MP3", "joe", "/Some-Rel"); }, "RMD|section=MP3|user=joe|dir=/Some-Rel|time=screwyou\n"},
      {[] { irc_announce_sfv("MP3", "/R", "r.sfv", "joe", 12); },
       "SFV|section=MP3|dir=/R|fname=r.sfv|user=joe|count=12\n"},
      {[] { irc_announce_mp3genre("MP3", "2003", "Trance", "/R"); },
       "MP3GENRE|section=MP3|year=2003|genre=Trance|dir=/R\n"},
      {[] { irc_announce_imdb("DVD", "/R", "http://x/tt1"); }, "IMDB|section=DVD|dir=/R|URL=http://x/tt1\n"},
      {[] { irc_announce_complete("MP3", "joe", "/R"); }, "COMPLETE|section=MP3|user=joe|dir=/R|size=0\n"},
      {[] { irc_announce_racernew("MP3", "ann", "GRP", "joe", "/R", 123.456); },
       "RACERNEW|section=MP3|user=ann|group=GRP|racers=joe|dir=/R|speed=123.46\n"},
      {[] { irc_announce_racerstart("MP3", "ann", "GRP", "/R", 5); },
       "RACERSTART|section=MP3|user=ann|group=GRP|dir=/R|speed=5.00\n"},
      {[] { irc_announce_racehalf("MP3", "ann", "GRP", 1, 7, "/R", 2, 3, 4); },
       "RACEHALF|section=MP3|user=ann|group=GRP|half=1|files=7|dir=/R|racercnt=2|mins=3|secs=4\n"},
      {[] { irc_announce_raceend("MP3", "/R", 3, 0, 5, 6); },
       "RACEEND|section=MP3|dir=/R|racecnt=3|hour=0|min=5|sec=6\n"},
      {[] { irc_announce_racerend("MP3", 1, "ann", "GRP", 7, 14, 99.5, 12.25, 50.0, "1m"); },
       "RACEREND|section=MP3|rank=1|user=ann|group=GRP|files=7|total=14|speed= 99.50|megs= "
       "12.25|percent=50.0|time=1m\n"},
      {[] { irc_announce_nuke("MP3", "/R", "op", 3, "bad"); },
       "NUKE|section=MP3|dir=/R|nuker=op|multiplier=3|reason=bad\n"},
      {[] { irc_announce_nukee("MP3", "joe", "GRP", 2, 1.5, 4.5); },
       "NUKEE|section=MP3|user=joe|group=GRP|files=2|mbytes=1.50|credits=4.50\n"},
      {[] { irc_announce_unnuke("MP3", "/R", "op", 3, "ok"); },
       "UNNUKE|section=MP3|dir=/R|nuker=op|multiplier=3|reason=ok\n"},
      {[] { irc_announce_unnukee("MP3", "joe", "GRP", 2, 1.5, 4.5); },
       "UNNUKEE|section=MP3|user=joe|group=GRP|files=2|mbytes=1.50|credits=4.50\n"},
      {[] { irc_announce_wall("joe", "hi all"); }, "WALL|user=joe|msg=hi all\n"},
      {[] { irc_announce_filled("REQ", "joe", "/R"); }, "FILLED|section=REQ|user=joe|dir=/R\n"},
      {[] { irc_announce_newday(1.5, 2, 3, 4.25, 5, 6); }, "NEWDAY|GBUP=1.50|FUP=2|SUP=3|GBDN=4.25|FDN=5|SDN=6\n"},
      {[] { irc_announce("%s\n", "free text | as given"); }, "free text | as given\n"},
  };
  for (const Case &c_ : cases) {
    c_.send();
    // Take the undecrypted datagrams here, since size and equality are checked on the cipher text.
    // Every bot must be read in every round, or a leftover line would be compared with the next
    // case.
    std::string ra = a.raw(), rb = b.raw();
    EXPECT_EQ(bot_crypt(a.pass, ra, false), c_.line);
    EXPECT_EQ(ra.size(), c_.line.size());  // no header, padding or terminator
    EXPECT_EQ(ra, rb);                     // same key, same vector: the same bytes
    EXPECT_EQ(c.line(), c_.line);
  }

  // This line contains the current time, so it cannot stand in the fixed table.
  irc_announce_start();
  EXPECT_EQ(a.line(), "START|time=" + std::to_string(static_cast<unsigned long>(weft_global_time)) + "\n");
}

TEST_F(Irc, LongLineIsCutTo1499Bytes) {
  TestBot a("secret");
  start({&a});
  // With its newline the text has 2001 bytes; the cut keeps the first 1499, so the newline is lost
  // as well.
  std::string text(2000, 'z');
  irc_announce("%s\n", text.c_str());
  std::string got = a.line();
  EXPECT_EQ(got.size(), 1499u);
  EXPECT_EQ(got, text.substr(0, 1499));

  // 1498 letters and the newline make exactly 1499 bytes, the longest line that goes out whole.
  std::string exact(1498, 'q');
  irc_announce("%s\n", exact.c_str());
  EXPECT_EQ(a.line(), exact + "\n");
}

TEST_F(Irc, FieldValuesCannotAddOrSplitFields) {
  TestBot a("secret");
  start({&a});
  // A bar separates fields and a newline ends a line, so inside values the bar becomes "!" and
  // control characters become blanks. The "FAKE|user=op" part therefore stays within dir.
  irc_announce_mkd("MP3|x", "jo\re", "/a|b\nFAKE|user=op");
  EXPECT_EQ(a.line(), "MKD|section=MP3!x|user=jo e|dir=/a!b FAKE!user=op|time=screwyou\n");
  irc_announce_wall("joe", "line one\r\nline|two");
  EXPECT_EQ(a.line(), "WALL|user=joe|msg=line one  line!two\n");
  EXPECT_EQ(irc_field(nullptr), "");
  EXPECT_EQ(irc_field("plain/path name"), "plain/path name");
  // The literal is split because a hex escape takes every hex digit that follows, and "\x01b"
  // would be read as one character. Byte 0x7f counts as a control character too.
  EXPECT_EQ(irc_field("a\x01"
                      "b\tc\x7f|"),
            "a b c !");
}

TEST_F(Irc, NothingIsSentBeforeInitOrAfterFree) {
  TestBot a("secret");
  irc_addbot("127.0.0.1", a.port, "secret");
  // A bot that is only listed has no open handle yet, so the line is dropped and not kept for
  // later.
  irc_announce("EARLY\n");
  EXPECT_EQ(a.raw(3), "");
  ASSERT_EQ(irc_init(), 0);
  irc_free();
  EXPECT_EQ(ircbot_head, nullptr);
  EXPECT_EQ(ircbot_enabled, 0);
  irc_announce("LATE\n");
  EXPECT_EQ(a.raw(3), "");
}

TEST_F(Irc, FreeEmptiesTheListEvenWhenNoHandleWasOpened) {
  irc_addbot("127.0.0.1", 9, "one");
  irc_addbot("127.0.0.1", 10, "two");
  // The flag is still 0 without irc_init(), so irc_free() must empty the list without depending on
  // it.
  EXPECT_EQ(ircbot_enabled, 0);
  irc_free();
  EXPECT_EQ(ircbot_head, nullptr);  // a rehash adds the bots again: none twice
}

TEST_F(Irc, PasswordIsNeitherKeptNorShown) {
  // Capture starts before the bot is added and ends after irc_free(), so output from setup,
  // sending and shutdown is all searched.
  testing::internal::CaptureStdout();
  TestBot a("hunter2pass");
  irc_addbot("127.0.0.1", a.port, a.pass.c_str());
  ASSERT_NE(ircbot_head, nullptr);
  // The password is already gone here, yet the line below still decrypts, so whatever the cipher
  // needs must have been set up inside irc_addbot().
  EXPECT_EQ(ircbot_head->pass, nullptr);
  irc_init();
  weft_poll(1000, 0);
  irc_announce("X\n");
  EXPECT_EQ(a.line(), "X\n");
  irc_free();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hunter2pass"), std::string::npos);
}

TEST_F(Irc, PassingSendErrorsDoNotDropABot) {
  TestBot a("secret");
  // Broadcast without SO_BROADCAST: every send to this bot fails.
  irc_addbot("255.255.255.255", 9, "secret");
  start({&a});
  // Look the bot up by its port rather than rely on the order of the list.
  ircbot_struct *broadcast = nullptr;
  for (ircbot_struct *b = ircbot_head; b; b = b->next)
    if (b->port == 9) broadcast = b;
  ASSERT_NE(broadcast, nullptr);
  // Three rounds show that repeated failures do not add up to a removal, and that a failing bot
  // does not keep the line from the others.
  for (int i = 0; i < 3; i++) {
    irc_announce("AGAIN %d\n", i);
    EXPECT_EQ(a.line(), "AGAIN " + std::to_string(i) + "\n");
  }
  // An open handle and the active mark together mean that the bot is still tried on the next line.
  EXPECT_NE(broadcast->handle, nullptr);
  EXPECT_EQ(broadcast->active, 1);
}

TEST_F(Irc, QueriesAreAnsweredToTheAskingBotOnly) {
  TestBot a("secret"), b("bsecret");
  start({&a, &b});
  // One socket has only received 1000 bytes and the other only sent 5000, so upload and download
  // figures cannot be swapped unnoticed.
  weft_t up = data_socket(1000, 0), down = data_socket(0, 5000);
  weft_t c1 = control(), c2 = control(), c3 = control();
  // The bar in this name and the length of the next one test the cleaning and cutting of the FILE
  // field; the idle session has neither a socket nor a path and must not appear.
  sessions[c1] = {"alice", up, IRC_XFER_UP, "/site/MP3/Rel/file|01.mp3"};
  sessions[c2] = {"bob", down, IRC_XFER_DOWN, "/site/MP3/Rel/a-very-long-file-name-here.rar"};
  sessions[c3] = {"idle", nullptr, IRC_XFER_NONE, nullptr};

  a.query("IRC_BW irc.net #chan\n");
  std::string bw = a.line();
  // Without a user the answer covers all sessions, so both directions of both sockets are added
  // up.
  double sum_in = 0, sum_out = 0;
  for (weft_t d : {up, down}) {
    float i = 0, o = 0;
    weft_get_cps(d, &i, &o);
    sum_in += i;
    sum_out += o;
  }
  char want[256];
  snprintf(want, sizeof want, "CPS|UP=%7.2f|DOWN=%7.2f|TOTAL=%7.2f|IRCSERV=irc.net|CHAN=#chan\n", sum_in, sum_out,
           sum_in + sum_out);
  EXPECT_EQ(bw, want);
  EXPECT_EQ(b.raw(3), "");  // only the asking bot hears the answer

  // IRC_BW with a user sums that user's sessions and shows no user part.
  a.query("irc_bw irc.net #chan BOB");
  // Command and user are matched without regard to case, and the query needs no newline at its
  // end.
  EXPECT_EQ(a.line(), "CPS|UP=   0.00|DOWN=" + rate(down, false) + "|TOTAL=" + rate(down, false) +
                          "|IRCSERV=irc.net|CHAN=#chan\n");

  // Same figures as IRC_BW for bob, but this command does add the USER part.
  a.query("IRC_SPEED irc.net #chan bob");
  EXPECT_EQ(a.line(), "CPS|UP=   0.00|DOWN=" + rate(down, false) + "|TOTAL=" + rate(down, false) +
                          "|IRCSERV=irc.net|CHAN=#chan|USER=bob\n");

  a.query("IRC_UPLOADERS irc.net #chan");
  // The answer is three datagrams in a fixed order: a heading, one line per matching transfer,
  // then the totals.
  std::vector<std::string> got = {a.line(), a.line(), a.line()};
  char user_line[512];
  // Only the last part of the path is shown. USER is padded to 12 places and FILE to 20, and
  // CURRENT is the byte count divided by 1048576, so 1000 bytes print as 0.00.
  snprintf(user_line, sizeof user_line,
           "UPLUSER|USER=alice       |FILE=file!01.mp3         |UP=%s|CURRENT=%7.2f|IRCSERV=irc.net|CHAN=#chan\n",
           rate(up, true).c_str(), 1000 / 1048576.0);
  float up_in = 0, up_out = 0;
  weft_get_cps(up, &up_in, &up_out);
  char bot_line[256];
  // TOTAL here is the number of transfers, not a rate.
  snprintf(bot_line, sizeof bot_line, "UPLBOT|UP=%7.2f|TOTAL=%7d|IRCSERV=irc.net|CHAN=#chan\n", up_in / 1048576.0, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"UPLTOP|IRCSERV=irc.net|CHAN=#chan\n", user_line, bot_line}));
  EXPECT_EQ(a.raw(3), "");

  a.query("IRC_DOWNLOADERS irc.net #chan bob");
  got = {a.line(), a.line(), a.line()};
  // The file name is cut after 20 characters, at "a-very-long-file-nam". Since the query named a
  // user, each of the three lines ends with a USER part.
  snprintf(user_line, sizeof user_line,
           "DWNUSER|USER=bob         "
           "|FILE=a-very-long-file-nam|DOWN=%s|CURRENT=%7.2f|IRCSERV=irc.net|CHAN=#chan|USER=bob\n",
           rate(down, false).c_str(), 5000 / 1048576.0);
  float dn_in = 0, dn_out = 0;
  weft_get_cps(down, &dn_in, &dn_out);
  snprintf(bot_line, sizeof bot_line, "DWNBOT|DOWN=%7.2f|TOTAL=%7d|IRCSERV=irc.net|CHAN=#chan|USER=bob\n",
           dn_out / 1048576.0, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"DWNTOP|IRCSERV=irc.net|CHAN=#chan|USER=bob\n", user_line, bot_line}));
  EXPECT_EQ(a.raw(3), "");

  // The other bot asks and gets its own answer.
  b.server_port = a.server_port;
  // This query goes to the port that a learned, and still only b hears the answer. No session
  // belongs to "nobody", so heading and totals arrive with zeros and no user line between them.
  b.query("IRC_UPLOADERS irc.net #other nobody");
  EXPECT_EQ(b.lines(),
            (std::vector<std::string>{"UPLTOP|IRCSERV=irc.net|CHAN=#other|USER=nobody\n",
                                      "UPLBOT|UP=   0.00|TOTAL=      0|IRCSERV=irc.net|CHAN=#other|USER=nobody\n"}));
  EXPECT_EQ(a.raw(3), "");
}

TEST_F(Irc, QueriesWithoutAnAnswer) {
  TestBot a("secret");
  start({&a});
  const char *silent[] = {
      "IRC_REQUEST irc.net #chan joe",  // recognised, no answer
      "IRC_NOSUCH irc.net #chan",
      "IRC_BW irc.net",  // no channel
      "",
  };
  for (const char *q : silent) {
    a.query(q);
    EXPECT_EQ(a.raw(5), "") << q;
  }
  // Text decrypted with a different key is no known command, so it meets the same silence.
  a.query("IRC_BW irc.net #chan", "wrong key");
  EXPECT_EQ(a.raw(5), "");

  // The switch is read for each query, so it works at once and without a new irc_init(). The last
  // query also proves that the silence before it was no broken link.
  server_irccmds = 0;
  a.query("IRC_BW irc.net #chan");
  EXPECT_EQ(a.raw(5), "");
  server_irccmds = 1;
  a.query("IRC_BW irc.net #chan");
  EXPECT_EQ(a.line().substr(0, 4), "CPS|");
}

TEST_F(Irc, QueriesFromAnotherPortOrAddressAreIgnored) {
  TestBot a("secret"), intruder("secret");
  start({&a});
  intruder.server_port = a.server_port;
  // The key is right, but this port belongs to no listed bot. Neither the sender nor the listed
  // bot may get an answer.
  intruder.query("IRC_BW irc.net #chan");
  EXPECT_EQ(intruder.raw(5), "");
  EXPECT_EQ(a.raw(5), "");
}

// A datagram of 1500 bytes or more is ignored, never cut; one of 1499 is answered,
// whatever the handle buffer size (1024: the server's default data_buffer_size).
struct datagram_limit {
  int buffer;
  size_t ignored, answered;
};

// Joins the running announcer of Irc with one pair of sizes per run.
class IrcDatagramLimit : public Irc, public ::testing::WithParamInterface<datagram_limit> {};

TEST_P(IrcDatagramLimit, LongerIsIgnoredNotCut) {
  const datagram_limit &c = GetParam();
  // Set before start(), so the size is in force when the bot handles are opened.
  weft_buffersize(c.buffer);
  TestBot a("secret");
  start({&a});
  std::string query = "IRC_BW irc.net #chan";
  // Blanks change only the length: the query has 20 characters, so 1480 are added here and 1479
  // below. Cut short, it would still be a valid command and get an answer, so silence shows that
  // it was dropped whole.
  a.query(query + std::string(c.ignored - query.size(), ' '));
  EXPECT_EQ(a.raw(5), "");
  a.query(query + std::string(c.answered - query.size(), ' '));
  EXPECT_EQ(a.line().substr(0, 4), "CPS|");
}

// One buffer is smaller than the limit and one is larger, yet both expect the same border between
// 1499 and 1500 bytes.
INSTANTIATE_TEST_SUITE_P(ReadBufferAndDatagramCap, IrcDatagramLimit,
                         ::testing::Values(datagram_limit{1024, 1500, 1499}, datagram_limit{2048, 1500, 1499}));
