// Sessions: command dispatch, login rules, logout, ident answers, the SITE dispatcher.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "account_fixture.h"
#include "connections.h"
#include "data.h"
#include "groups.h"
#include "ident.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "reply_fixture.h"
#include "site.h"
#include "weft.h"
#include "weft_core.h"

namespace {

// A control connection on one end of a socket pair, with a real session on it.
struct test_session {
  // The test's own copy of the connection. ended() looks at t->handle, which is cleared when the
  // session ends, so take() stops handing out this copy from then on.
  weft_t handle = nullptr;
  login_node *t = nullptr;
  int peer = -1;

  // If no socket pair can be made, t stays null and ended() is true. Otherwise the greeting is
  // read away here, so the first cmd() returns nothing but its own reply.
  test_session() {
    handle = reply_pair(nullptr, &peer);
    if (!handle) return;
    t = login_new(handle);
    take();  // the greeting
  }
  // Closes just the peer's end. The session's side is ended through login_exit in the fixture's
  // TearDown, so the two must not be mixed up here.
  ~test_session() {
    if (peer >= 0) close(peer);
  }
  test_session(const test_session &) = delete;
  test_session &operator=(const test_session &) = delete;

  // Both fields are needed: an offset of -1 alone also describes a connected session that has not
  // logged in yet, so the missing handle is what tells an ended one apart.
  bool ended() const { return !t || (t->account.offset == -1 && !t->handle); }  // t null: freed

  std::string take() {
    // The handle is looked up through a callback at the time of the call, because the command just
    // run may have ended the session; it then yields null instead of a stale handle. Bytes already
    // sent can still be read from the peer.
    return reply_drain(peer, [this] { return ended() ? nullptr : handle; });
  }

  std::string cmd(const std::string &line) {
    // login_command takes a writable buffer, so it works on a copy and the caller's literal stays
    // untouched.
    std::string copy = line;
    login_command(t, copy.data());
    return take();
  }

  // USER and PASS; the reply to PASS.
  std::string login(const char *name, const char *password = "secret") {
    cmd(std::string("USER ") + name);
    return cmd(std::string("PASS ") + password);
  }
};

// Returns the text up to and including the first CRLF; the caller must pass a reply that contains
// one.
std::string first_line(const std::string &s) { return s.substr(0, s.find("\r\n") + 2); }

// Skips the closing CRLF and searches backwards for the one before it. For "a\r\nb\r\n" the size
// is 6 and end is 4, the search from 3 finds the CRLF at 1, and the text from 3 on, "b\r\n", is
// returned. A single line comes back whole.
std::string last_line(const std::string &s) {
  size_t end = s.size() >= 2 ? s.size() - 2 : 0;
  size_t start = s.rfind("\r\n", end - 1);
  return start == std::string::npos ? s : s.substr(start + 2);
}

// Runs real sessions against the account files of the base fixture, with the user and admin logs
// redirected to temporary streams that a test can read back. Tests get sessions from open(), talk
// to them with cmd() and login(), and check replies, session fields and stored records.
class LoginTest : public AccountTest {
 protected:
  // Held by pointer so that the references open() hands out stay valid while the vector grows.
  std::vector<std::unique_ptr<test_session>> sessions;
  FILE *userlog = nullptr;
  FILE *adminlog = nullptr;

  void SetUp() override {
    AccountTest::SetUp();
    server_showlastlogin = 0;
    login_pass_delay = 0;  // a refused PASS is answered at once here
    userlog = tmpfile();
    adminlog = tmpfile();
    // The log handles are set directly, without log_load, so no log file names have to be
    // configured.
    log_fileuser = userlog;
    log_fileadmin = adminlog;
    open_files();
  }

  // The order matters. Live sessions are ended while the log streams and account files are still
  // open, since a logout writes to both; then the parked records are freed, and only after that do
  // the wrappers holding pointers to them go away. The base class tears down its files last.
  void TearDown() override {
    for (auto &s : sessions)
      if (!s->ended()) login_exit(s->t);
    login_free_removed();
    sessions.clear();
    weft_free();
    // The handles are cleared before the streams are closed, so no later log line can go to a
    // closed FILE.
    log_fileuser = log_fileadmin = nullptr;
    fclose(userlog);
    fclose(adminlog);
    misc_patt_free(&global_patts);
    AccountTest::TearDown();
  }

  test_session &open() {
    sessions.push_back(std::make_unique<test_session>());
    return *sessions.back();
  }

  // Reads the stream from its start, after flushing what the server has buffered. Reading on to
  // end of file leaves the position where the next log line belongs and allows the stream to be
  // written again, so a test may call this in the middle of a session.
  static std::string contents(FILE *f) {
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    return out;
  }
};

// ---- dispatch ----

TEST_F(LoginTest, VerbsIgnoreCaseAndSetLastCommand) {
  test_session &s = open();
  for (const char *line : {"user bob", "User bob", "USER bob"}) {
    // Reset before each spelling, so the check proves that this very command set it.
    s.t->last_command = 0;
    EXPECT_EQ(s.cmd(line), "331 Password required for bob.\r\n") << line;
    // The number is the verb's position in the first table as HELP lists it: HELP 0, USER 1, PASS
    // 2, SYST 3.
    EXPECT_EQ(s.t->last_command, 1);
  }
  EXPECT_EQ(s.cmd("syst"), "215 UNIX Type: L8 Version: duro2zov\r\n");
  EXPECT_EQ(s.t->last_command, 3);
}

TEST_F(LoginTest, BeforeLoginSecondTableRefusedAndUnknownVerbs) {
  test_session &s = open();
  // LIST and SITE are known verbs of the second table, so before login they get 530, while a verb
  // in neither table gets 500. The refusal also leaves last_command at 0. The 500 reply repeats
  // the verb as typed, without its argument and without changing its case.
  EXPECT_EQ(s.cmd("LIST"), "530 Please login with USER and PASS.\r\n");
  EXPECT_EQ(s.cmd("site who"), "530 Please login with USER and PASS.\r\n");
  EXPECT_EQ(s.t->last_command, 0);
  EXPECT_EQ(s.cmd("FOO bar"), "500 'FOO': command not understood.\r\n");
  EXPECT_EQ(s.cmd(""), "500 '': command not understood.\r\n");
  EXPECT_EQ(s.cmd("   "), "500 '': command not understood.\r\n");
  add_user("bob");
  s.login("bob");
  EXPECT_EQ(s.cmd("fOo"), "500 'fOo': command not understood.\r\n");
}

TEST_F(LoginTest, LinesOverTheLimitAreRefusedWhole) {
  add_user("bob");
  test_session &s = open();
  // Feeds the line through the session's registered event handler, as arriving input would be,
  // because calling login_command directly would go round the length check under test.
  auto input = [&](std::string line) {
    weft_get_handler(s.handle)(s.handle, s.t, WEFT_INPUT, static_cast<int>(line.size()), line.data());
    return s.take();
  };
  // The boundary: 256 bytes are still taken as a command, 257 are refused before any verb is
  // looked up.
  EXPECT_EQ(input(std::string(256, 'A')), "500 '" + std::string(256, 'A') + "': command not understood.\r\n");
  EXPECT_EQ(input(std::string(257, 'A')), "500 Command line too long.\r\n");
  s.login("bob");
  // Cut to 256 bytes this would still run, on a shorter argument.
  std::string tag = "SITE TAGLINE " + std::string(300, 't');
  EXPECT_EQ(input(tag), "500 Command line too long.\r\n");
  EXPECT_STREQ(s.t->account.tagline, "");
  // Zeroed so that a later value other than 0 proves that an overlong line counts as activity for
  // the idle clock.
  s.t->account.idle = 0;
  std::string part(100, 'B');
  // The event brings just a 100-byte piece, well under the limit, so the refusal must follow from
  // the event type and not from the length. The session stays usable afterwards, as the last
  // command shows.
  weft_get_handler(s.handle)(s.handle, s.t, WEFT_LINE_TOO_LONG, 100, part.data());
  EXPECT_EQ(s.take(), "500 Command line too long.\r\n");
  EXPECT_NE(s.t->account.idle, 0);
  EXPECT_FALSE(s.ended());
  EXPECT_EQ(input("SITE TAGLINE short"), "200 TAGLINE command successful.\r\n");
}

TEST_F(LoginTest, HelpListsTheTablesSevenToALine) {
  set_setting(server_email, "ops@example.org");
  test_session &s = open();
  // Ten verbs are open before login, so the list breaks after seven and leaves three. After login
  // the second table continues on that same row: AUTH, PBSZ and PROT are followed by PORT, SITE,
  // LIST and TYPE to make seven again.
  EXPECT_EQ(s.cmd("HELP"),
            "214-The following commands are recognized (* =>'s unimplemented).\r\n"
            "   HELP    USER    PASS    SYST    QUIT    NOOP    IDEN    \r\n"
            "   AUTH    PBSZ    PROT    \r\n"
            "214 Direct comments to ops@example.org.\r\n");
  add_user("bob");
  s.login("bob");
  std::string out = s.cmd("HELP");
  EXPECT_NE(out.find("   AUTH    PBSZ    PROT    PORT    SITE    LIST    TYPE    \r\n"), std::string::npos);
  EXPECT_NE(out.find("   SSCN    \r\n214 Direct comments"), std::string::npos);
}

TEST_F(LoginTest, CommandsAnswerThroughTheTables) {
  add_user("bob");
  test_session &s = open();
  s.login("bob");
  // Verbs of the second table are recorded as 1024 plus their position, so one integer tells the
  // tables apart: XPWD gives 1024 + 27, while NOOP from the first table stays 5. Replies are
  // compared by their beginning, since the passive reply goes on with an address and port that
  // vary. login_verb_name must turn each index back into the table's spelling, which is upper case
  // even when the client typed lower case.
  struct {
    const char *line;
    const char *reply;
    int index;
    const char *verb;
  } cases[] = {
      {"XPWD", "257 \"/\" is current directory.\r\n", 1024 + 27, "XPWD"},
      {"p@sv", "227 Entering Passive Mode (", 1024 + 20, "P@SV"},
      {"\xf2stat", "211- FTP server status:\r\n", 1024 + 12, "\xf2STAT"},
      {"\xff\xf4\xff\xf2"
       "ABOR",
       "225 ABOR command successful.\r\n", 1024 + 14,
       "\xff\xf4\xff\xf2"
       "ABOR"},
      {"NOOP", "200 NOOP command successful.\r\n", 5, "NOOP"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(s.cmd(c.line).substr(0, strlen(c.reply)), c.reply) << c.line;
    EXPECT_EQ(s.t->last_command, c.index);
    EXPECT_STREQ(login_verb_name(c.index), c.verb);
  }
  // An index past the end of the tables gives an empty string, never null, so callers can print
  // the result directly.
  EXPECT_STREQ(login_verb_name(2000), "");
}

// ---- rules ----

TEST(LoginRules, KickPrefixes) {
  // The result is the status flag itself, ready to be set in the session. Just the first character
  // counts, so a mark inside the name means nothing.
  EXPECT_EQ(login_kick_prefix("!bob"), static_cast<int>(LOGIN_ST_KICKLOGIN));
  EXPECT_EQ(login_kick_prefix("%bob"), static_cast<int>(LOGIN_ST_KICKDOWNLOAD));
  EXPECT_EQ(login_kick_prefix("bob"), 0);
  EXPECT_EQ(login_kick_prefix("b!ob"), 0);
}

TEST(LoginRules, LimitTable) {
  // total counts the connection being checked, while same counts the user's other logged-in
  // sessions. With num_logins 3, same 2 passes as the third session and same 3 is refused. A
  // maximum of -1 sets no site limit, 0 shuts the site, and 3 refuses once total reaches 3. A
  // right, from the account or from defaultflags, lifts the site rules but not the user's own
  // limit.
  struct {
    int maximum, defaultflags, level;
    uint32_t num_logins;
    int total, same, want;
  } cases[] = {
      {-1, 0, 0, 3, 50, 2, 0},
      {-1, 0, 0, 3, 50, 3, LOGIN_LIMIT_USER},
      {-1, 0, 0, 0, 1, 0, LOGIN_LIMIT_USER},  // num_logins 0: never
      {0, 0, 0, 3, 1, 0, LOGIN_LIMIT_SHUT},   // shut site
      {0, 0, UF_STAT, 3, 1, 0, 0},            // a right passes the shut site
      {0, UF_STAT, 0, 3, 1, 0, 0},            // so do defaultflags
      {3, 0, 0, 3, 3, 0, LOGIN_LIMIT_SITE},   // two others and this one
      {3, 0, 0, 3, 2, 0, 0},
      {3, 0, UF_DELETE, 3, 9, 0, 0},                 // rights pass the site limit
      {3, 0, UF_DELETE, 1, 9, 1, LOGIN_LIMIT_USER},  // but not the user's own
      {-1, 0, 0, 0xFFFFFFFFu, 100, 99, 0},           // compared unsigned
  };
  // This test runs without the fixture, so it has to put the globals back itself for the tests
  // that follow.
  int saved_max = server_maximumlogins, saved_flags = server_defaultflags;
  for (auto &c : cases) {
    login_node t{};
    server_maximumlogins = c.maximum;
    server_defaultflags = c.defaultflags;
    t.account.level = c.level;
    t.account.num_logins = c.num_logins;
    EXPECT_EQ(login_limit_check(&t, c.total, c.same), c.want)
        << c.maximum << " " << c.level << " " << c.num_logins << " " << c.total << " " << c.same;
  }
  server_maximumlogins = saved_max;
  server_defaultflags = saved_flags;
}

TEST(Ident, AnswerLines) {
  // The port pair must stand in the order asked for, 612 then 23, and the answer must be a USERID
  // line with a non-empty name. Spaces, a trailing carriage return and a character set after the
  // system name are tolerated. A long name is cut: "averylongname" gives the nine letters
  // "averylong".
  struct {
    const char *line;
    const char *ident;  // null: no ident taken
  } cases[] = {
      {"612, 23 : USERID : UNIX :user1", "user1"},
      {"612,23:USERID:UNIX:user1\r", "user1"},
      {"612, 23 : USERID : UNIX , US-ASCII :averylongname", "averylong"},
      {"612, 23 : ERROR : NO-USER", nullptr},
      {"23, 612 : USERID : UNIX :user1", nullptr},         // ports the other way round
      {"612, 23 : USERID : UNIX :bob@10.0.0.5", nullptr},  // would forge the address part
      {"612, 23 : USERID : UNIX :", nullptr},
  };
  for (auto &c : cases) {
    // Starts empty for each case, so an empty string after a refusal shows that nothing was left
    // in the buffer.
    char out[14] = {};
    int ok = ident_parse(c.line, 612, 23, out, 12);
    if (c.ident) {
      EXPECT_EQ(ok, 1) << c.line;
      EXPECT_STREQ(out, c.ident) << c.line;
    } else {
      EXPECT_EQ(ok, 0) << c.line;
      EXPECT_STREQ(out, "") << c.line;
    }
  }
  // A 300-byte answer has to be refused before anything is stored, since the output pointer is
  // null here.
  EXPECT_EQ(ident_parse(std::string(300, '1').c_str(), 612, 23, nullptr, 12), 0);
}

// ---- USER and PASS ----

TEST_F(LoginTest, WrongAndRightPassword) {
  add_user("bob");
  test_session &s = open();
  EXPECT_EQ(s.cmd("PASS secret"), "503 Login with USER first.\r\n");
  EXPECT_EQ(s.login("bob", "wrong"), "530 Login incorrect.\r\n");
  // A refused PASS wipes the name as well, so the next try has to start again with USER, which
  // login() does.
  EXPECT_STREQ(s.t->account.user, "");
  EXPECT_FALSE(s.t->status & LOGIN_ST_LOGGEDIN);
  EXPECT_EQ(s.t->quota, nullptr);
  EXPECT_EQ(quota_node_head, nullptr);  // the refused login gave its reference back
  EXPECT_EQ(s.login("bob", ""), "530 Login incorrect.\r\n");
  // The name is matched without regard to case, and the session takes over the stored spelling, so
  // the reply and the log say bob.
  EXPECT_EQ(s.login("BOB"), "230 User bob logged in.\r\n");
  EXPECT_TRUE(s.t->status & LOGIN_ST_LOGGEDIN);
  EXPECT_STREQ(s.t->account.user, "bob");
  ASSERT_NE(s.t->quota, nullptr);
  // Two attempts were refused before this one, yet the counter is 1: refused logins are not
  // counted.
  EXPECT_EQ(s.t->quota->login_times, 1u);
  EXPECT_EQ(s.cmd("PASS secret"), "503 Login with USER first.\r\n");
  std::string log = contents(userlog);
  EXPECT_NE(log.find("FAILED LOGIN on bob from"), std::string::npos);
  EXPECT_NE(log.find("bob logged in  "), std::string::npos);
  // The failed attempt is logged by name, but the text typed as the password must not appear in
  // the log.
  EXPECT_EQ(log.find("wrong"), std::string::npos);
}

TEST_F(LoginTest, UserNamesAreChecked) {
  test_session &s = open();
  EXPECT_EQ(s.cmd("USER"), "530 Login incorrect.\r\n");
  EXPECT_EQ(s.cmd("USER a/b"), "530 Login incorrect.\r\n");
  // A lone prefix leaves no name behind it once it is stripped, so it is refused like an empty
  // one.
  EXPECT_EQ(s.cmd("USER !"), "530 Login incorrect.\r\n");
  EXPECT_STREQ(s.t->account.user, "");
  // The reply repeats all 16 typed letters, while the session keeps the first 12, the name length
  // these records hold.
  EXPECT_EQ(s.cmd("USER abcdefghijklmnop"), "331 Password required for abcdefghijklmnop.\r\n");
  EXPECT_STREQ(s.t->account.user, "abcdefghijkl");
}

TEST_F(LoginTest, AnonymousRules) {
  add_user("ftp", "whatever");
  test_session &s = open();
  server_anonymous = 0;
  // The account exists, but with anonymous logins off it is answered as unknown, and no name is
  // kept for the PASS that follows.
  EXPECT_EQ(s.cmd("USER ftp"), "530 User ftp unknown.\r\n");
  EXPECT_EQ(s.cmd("PASS x"), "530 Login incorrect.\r\n");
  server_anonymous = 1;
  // Anonymous is taken as ftp whatever its case, and the prefix is dropped without setting its
  // flag, so a guest cannot kick the other guests.
  EXPECT_EQ(s.cmd("USER !Anonymous"), "331 Guest login ok, send your complete e-mail address as password.\r\n");
  EXPECT_FALSE(s.t->status & LOGIN_ST_KICKLOGIN);
  EXPECT_EQ(s.cmd("PASS"), "230 User ftp logged in.\r\n");
  // For a guest the session's pass field holds the typed text, with a marker standing in for an
  // empty one. That is why the stored hash is remembered here and compared after QUIT, when the
  // logout has written the record.
  EXPECT_STREQ(s.t->account.pass, "<blankpass>");
  std::string stored = user_findbyname("ftp")->pass;
  s.cmd("QUIT");
  // The typed text never replaces the stored hash.
  EXPECT_EQ(std::string(user_findbyname("ftp")->pass), stored);
}

TEST_F(LoginTest, SecureLoginRuleComesBeforeThePassword) {
  add_user("bob");
  server_allow_only_secure = 1;
  test_session &s = open();
  EXPECT_EQ(s.login("bob"), "530 Only SECURE/ENCRYPTED logins permitted\r\n");
  EXPECT_STREQ(s.t->account.user, "");
  EXPECT_EQ(s.t->quota, nullptr);
  // A wrong password gets the same answer: the plain connection learns nothing.
  EXPECT_EQ(s.login("bob", "wrong"), "530 Only SECURE/ENCRYPTED logins permitted\r\n");
  EXPECT_EQ(s.login("nosuchuser", "wrong"), "530 Only SECURE/ENCRYPTED logins permitted\r\n");
  // The log must show the same order as the replies: the rule was applied before the name was
  // looked up or the password compared, so neither of those reasons may appear.
  std::string log = contents(userlog);
  EXPECT_NE(log.find("- not secure login"), std::string::npos);
  EXPECT_EQ(log.find("incorrect password"), std::string::npos);
  EXPECT_EQ(log.find("no such user"), std::string::npos);
  // 0x7F000001 is 127.0.0.1. A connection from the machine itself is exempt from the rule, so the
  // same password now works over a plain connection.
  s.t->account.host = s.t->peer_host = 0x7F000001;
  EXPECT_TRUE(login_from_localhost(s.t));
  EXPECT_EQ(s.login("bob"), "230 User bob logged in.\r\n");
}

TEST_F(LoginTest, IdenNeverStandsForTheRealPeer) {
  server_usermatch = 1;
  server_allow_only_secure = 1;
  misc_patt_add(&global_patts, PATT_GLOBALMATCH, mystrcpy("iden-cmd@10.0.0.5"));
  misc_patt_add(&global_patts, PATT_GLOBALMATCH, mystrcpy("joe@127.0.0.1"));
  misc_patt_add(&global_patts, PATT_GLOBALMATCH, mystrcpy("NONE@10.9.9.9"));
  misc_patt_add(&global_patts, PATT_NOCAPIP, mystrcpy("*@127.0.0.1"));
  misc_patt_add(&global_patts, PATT_NOCAPIP, mystrcpy("*@10.9.9.9"));
  add_user("bob");
  test_session &s = open();
  s.t->account.host = s.t->peer_host = 0x0A000005;  // a bouncer at 10.0.0.5
  s.cmd("IDEN joe@127.0.0.1");
  ASSERT_TRUE(s.t->status & LOGIN_ST_IDEN);
  EXPECT_EQ(s.login("bob"), "530 Only SECURE/ENCRYPTED logins permitted\r\n");

  server_allow_only_secure = 0;
  s.cmd("IDEN joe@127.0.0.1");
  EXPECT_EQ(s.login("bob"), "230 User bob logged in.\r\n");
  EXPECT_EQ(s.t->account.host, 0x7F000001u);  // shown and stored as the bouncer said
  EXPECT_STREQ(s.t->account.ident, "joe");
  EXPECT_FALSE(login_from_localhost(s.t));  // the secure-data exemption looks here
  EXPECT_FALSE(s.t->status & LOGIN_ST_NOCAP);
  // The bouncer is still known by its own address when it names the next client.
  s.cmd("USER bob");
  s.cmd("IDEN amy@10.1.1.1");
  ASSERT_NE(s.t->auth, nullptr);
  EXPECT_STREQ(s.t->auth, "amy@10.1.1.1");

  // The no-cap patterns match the connection's own address.
  test_session &d = open();
  d.t->account.host = d.t->peer_host = 0x0A090909;
  EXPECT_EQ(d.login("bob"), "230 User bob logged in.\r\n");
  EXPECT_TRUE(d.t->status & LOGIN_ST_NOCAP);
}

TEST_F(LoginTest, UserLimitCountsOnlyLoggedInSessions) {
  add_user("bob");
  add_user("zero");
  // Limits are set by editing the looked-up record and writing it back with user_update, since a
  // login reads the stored record.
  user_record *rec = user_findbyname("bob");
  rec->num_logins = 1;
  user_update(rec);
  rec = user_findbyname("zero");
  rec->num_logins = 0;
  user_update(rec);

  test_session &idle = open();
  idle.cmd("USER bob");  // no password: must not lock bob out
  test_session &a = open();
  EXPECT_EQ(a.login("bob"), "230 User bob logged in.\r\n");
  test_session &b = open();
  EXPECT_EQ(b.login("bob"), "530 LOGIN DENIED, Only 1 logins allowed.\r\n");
  EXPECT_STREQ(b.t->account.user, "");
  test_session &z = open();
  // A limit of 0 refuses even the first session, and the reply quotes the stored number.
  EXPECT_EQ(z.login("zero"), "530 LOGIN DENIED, Only 0 logins allowed.\r\n");
  EXPECT_NE(contents(userlog).find("Concurrent logins denied on user bob"), std::string::npos);
}

TEST_F(LoginTest, SiteLimitAndShutSite) {
  add_user("bob");
  add_user("op", "secret", UF_STAT);
  // Connections count against the site whether or not they are logged in: two idle ones and this
  // one make 3, which reaches the maximum. The op account passes on the same connection because it
  // holds a right.
  server_maximumlogins = 3;
  open();
  open();  // two other connections, not logged in
  test_session &s = open();
  EXPECT_EQ(s.login("bob"), "530 LOGIN DENIED, site is full!\r\n");
  EXPECT_EQ(s.login("op"), "230 User op logged in.\r\n");
  server_maximumlogins = 0;
  test_session &t = open();
  EXPECT_EQ(t.login("bob"), "530 LOGIN DENIED, server is shutdown!\r\n");
  // A right granted through the default flags applies to every user, so bob gets into the shut
  // site without any right of his own.
  server_defaultflags = UF_STAT;
  EXPECT_EQ(t.login("bob"), "230 User bob logged in.\r\n");
  std::string log = contents(userlog);
  EXPECT_NE(log.find("Maximum logins reached, denied user bob"), std::string::npos);
  EXPECT_NE(log.find("Server is shutdown!  Denied bob"), std::string::npos);
}

TEST_F(LoginTest, AutoKickPrefixes) {
  add_user("bob");
  test_session &a = open();
  test_session &b = open();
  ASSERT_EQ(a.login("bob"), "230 User bob logged in.\r\n");
  ASSERT_EQ(b.login("bob"), "230 User bob logged in.\r\n");
  test_session &other = open();
  other.cmd("USER Bob");  // another spelling is not the same session name

  test_session &d = open();
  EXPECT_EQ(d.login("%bob"), "230 User bob logged in.\r\n");  // nobody downloads: nobody kicked
  EXPECT_FALSE(a.ended());
  EXPECT_FALSE(b.ended());
  // Leaves before the next step, so that a and b are the sessions the login kick has to find.
  d.cmd("QUIT");

  test_session &k = open();
  // The kick ends bob's other sessions but must spare the one that asked for it, and the log gets
  // a line about it.
  EXPECT_EQ(k.login("!bob"), "230 User bob logged in.\r\n");
  EXPECT_TRUE(a.ended());
  EXPECT_TRUE(b.ended());
  EXPECT_FALSE(other.ended());
  EXPECT_TRUE(k.t->status & LOGIN_ST_LOGGEDIN);
  EXPECT_NE(contents(userlog).find("bob auto kick login\n"), std::string::npos);
}

TEST_F(LoginTest, KickPrefixesActOnlyForTheirUser) {
  add_user("bob");
  test_session &a = open();
  ASSERT_EQ(a.login("bob"), "230 User bob logged in.\r\n");
  test_session &k = open();
  k.cmd("USER !bob");
  EXPECT_TRUE(k.t->status & LOGIN_ST_KICKLOGIN);
  EXPECT_EQ(k.login("bob"), "230 User bob logged in.\r\n");  // the later USER has no prefix
  EXPECT_FALSE(a.ended());
  // USER on a logged-in session logs it out first. The prefix is remembered just until the next
  // USER, which must clear both flags so that an old wish is not carried out for a later name.
  k.cmd("USER %bob");
  EXPECT_EQ(k.cmd("USER bob"), "331 Password required for bob.\r\n");
  EXPECT_FALSE(k.t->status & (LOGIN_ST_KICKLOGIN | LOGIN_ST_KICKDOWNLOAD));

  // Only logged-in sessions are kicked: a bare USER bob is nobody's session.
  test_session &bare = open();
  bare.cmd("USER bob");
  test_session &n = open();
  EXPECT_EQ(n.login("!bob"), "230 User bob logged in.\r\n");
  EXPECT_TRUE(a.ended());
  EXPECT_FALSE(bare.ended());
}

TEST_F(LoginTest, DownloadKickEndsOnlyDownloaders) {
  add_user("bob");
  test_session &idle = open();
  test_session &down = open();
  test_session &up = open();
  for (test_session *s : {&idle, &down, &up}) ASSERT_EQ(s->login("bob"), "230 User bob logged in.\r\n");
  // Builds the least that passes for a running transfer: a zeroed data_node with its type, linked
  // to the session in both directions, and data_active set. No data connection stands behind it.
  auto transfer = [](test_session &s, int type) {
    data_node *d = static_cast<data_node *>(calloc(1, sizeof(data_node)));
    d->type = type;
    d->login = s.t;
    s.t->data = d;
    s.t->data_active = 1;
  };
  // All three sessions belong to bob; the kick has to pick by direction, so the upload and the
  // idle session survive.
  transfer(down, DATA_RETR);
  transfer(up, DATA_STOR);
  test_session &k = open();
  EXPECT_EQ(k.login("%bob"), "230 User bob logged in.\r\n");
  EXPECT_TRUE(down.ended());
  EXPECT_FALSE(idle.ended());
  EXPECT_FALSE(up.ended());
  EXPECT_NE(contents(userlog).find("bob auto kick download\n"), std::string::npos);
}

TEST_F(LoginTest, SecondUserStartsFromACleanSession) {
  add_user("bob", "secret", UF_DELETE);
  add_user("amy");
  server_capping = 1;
  server_cap_user_download = 100;
  test_session &s = open();
  ASSERT_EQ(s.login("bob"), "230 User bob logged in.\r\n");
  // From here the session is soiled by hand with everything the first user could leave behind. cwd
  // is replaced with a heap copy because the session owns and frees it.
  free(s.t->cwd);
  s.t->cwd = strdup("/bob/private/");
  s.t->cwd_devid = 7;
  // Not a real group, just a value other than null. It may be cleared but must never be followed.
  s.t->current_group = reinterpret_cast<group *>(&s);
  s.t->status |= LOGIN_ST_NOCAP | LOGIN_ST_NEWMSG;
  s.t->bytes_down_login = 99;
  // Checked first, since otherwise the later 0 could simply mean that bob never had a rate group.
  ASSERT_GT(s.t->cap_group, 0);
  EXPECT_EQ(s.cmd("USER amy"), "331 Password required for amy.\r\n");
  EXPECT_STREQ(s.t->cwd, "/");
  EXPECT_EQ(s.t->cwd_devid, 0u);
  EXPECT_EQ(s.t->current_group, nullptr);
  EXPECT_EQ(s.t->cap_group, 0);
  EXPECT_EQ(s.t->quota, nullptr);
  EXPECT_EQ(s.t->account.level, 0);
  // An offset of -1 means that no stored record stands behind the session, so nothing done between
  // USER and PASS can be written to bob's or amy's account.
  EXPECT_EQ(s.t->account.offset, -1);
  EXPECT_EQ(s.t->account.pass[0], 0);
  EXPECT_EQ(s.t->bytes_down_login, 0u);
  EXPECT_FALSE(s.t->status & (LOGIN_ST_NOCAP | LOGIN_ST_NEWMSG | LOGIN_ST_LOGGEDIN));
  EXPECT_EQ(quota_node_head, nullptr);
  EXPECT_EQ(s.cmd("PASS secret"), "230 User amy logged in.\r\n");
  // bob's delete right must not pass to amy, who has no rights of her own.
  EXPECT_EQ(s.t->account.level, 0);
}

TEST_F(LoginTest, RefusedLoginsKeepNothingOfTheAccount) {
  add_user("bob", "secret", UF_DELETE);
  user_record *rec = user_findbyname("bob");
  rec->num_logins = 1;
  strcpy(rec->tagline, "bobs tag");
  user_update(rec);
  test_session &a = open();
  ASSERT_EQ(a.login("bob"), "230 User bob logged in.\r\n");
  test_session &b = open();
  EXPECT_EQ(b.t->account.offset, -1);
  EXPECT_EQ(b.cmd("USER bob"), "331 Password required for bob.\r\n");
  EXPECT_EQ(b.t->account.offset, -1);  // a bare USER has no record behind it
  EXPECT_EQ(b.cmd("PASS secret"), "530 LOGIN DENIED, Only 1 logins allowed.\r\n");
  EXPECT_EQ(b.t->quota, nullptr);
  ASSERT_NE(a.t->quota, nullptr);
  // Both sessions share one quota node. The refused login took a reference and gave it back, so
  // a's is the one left; giving back one too many would pull the node from under a.
  EXPECT_EQ(a.t->quota->ref_count, 1);
  EXPECT_EQ(b.t->account.offset, -1);
  EXPECT_EQ(b.t->account.level, 0);
  EXPECT_EQ(b.t->account.num_logins, 0u);
  EXPECT_STREQ(b.t->account.tagline, "");
  // Compares the whole array and not just up to the first zero byte, so no tail of the hash may
  // stay behind.
  EXPECT_EQ(std::string(b.t->account.pass, sizeof(b.t->account.pass)), std::string(sizeof(b.t->account.pass), '\0'));
  // Nothing a refused session does reaches the stored record.
  EXPECT_EQ(b.cmd("SITE TAGLINE x"), "530 Please login with USER and PASS.\r\n");
  b.cmd("QUIT");
  EXPECT_STREQ(user_findbyname("bob")->tagline, "bobs tag");
}

TEST_F(LoginTest, LogoutWritesOnlyWhatTheSessionOwns) {
  add_user("bob");
  add_user("amy");
  test_session &s = open();
  ASSERT_EQ(s.login("bob"), "230 User bob logged in.\r\n");
  s.cmd("SITE TAGLINE mine");
  s.cmd("SITE COLOUR 1");
  // An operator changes the stored record meanwhile.
  user_record *rec = user_findbyname("bob");
  std::string other_hash = rec->pass;
  // Swaps one character for x, or for y if it already is x, so the new hash differs from the old
  // one whatever that was.
  other_hash[5] = other_hash[5] == 'x' ? 'y' : 'x';
  strcpy(rec->pass, other_hash.c_str());
  rec->level = UF_STAT;
  rec->num_logins = 7;
  strcpy(rec->matchip[0], "*@10.*");
  user_update(rec);
  s.cmd("QUIT");
  // The record is looked up again after the logout. Password, level, login limit and address masks
  // must be the operator's, while tagline, options and times come from the session: a logout that
  // wrote its whole copy would undo the operator's change.
  rec = user_findbyname("bob");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(std::string(rec->pass), other_hash);
  EXPECT_EQ(rec->level, UF_STAT);
  EXPECT_EQ(rec->num_logins, 7u);
  EXPECT_STREQ(rec->matchip[0], "*@10.*");
  EXPECT_STREQ(rec->tagline, "mine");
  EXPECT_TRUE(rec->options & OPTION_COLOUR);
  EXPECT_NE(rec->logoff_time, 0);
  EXPECT_NE(rec->time, 0);

  // A user deleted while logged in stays deleted.
  test_session &a = open();
  ASSERT_EQ(a.login("amy"), "230 User amy logged in.\r\n");
  // The offset is noted before the deletion, because afterwards the record can no longer be found
  // by name.
  int64_t slot = a.t->account.offset;
  rec = user_findbyname("amy");
  // Zeroing the name is how a stored user is deleted; the slot itself stays in the file.
  memset(rec->user, 0, sizeof(rec->user));
  user_update(rec);
  a.cmd("QUIT");
  EXPECT_EQ(user_findbyname("amy"), nullptr);
  // Offset divided by record size gives the slot number. Reading the slot directly shows that the
  // logout did not write the name back, and the log line shows that the logout itself did take
  // place.
  user_record *raw = user_readindex(static_cast<int>(slot / USER_RECORD_SIZE));
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->user[0], 0);
  EXPECT_NE(contents(userlog).find("amy logged off "), std::string::npos);
}

TEST_F(LoginTest, PasswordCommandsWriteOnlyThePassword) {
  add_user("bob");
  add_user("op", "secret", UF_PASSWORD | UF_STAT);
  test_session &b = open();
  test_session &o = open();
  ASSERT_EQ(b.login("bob"), "230 User bob logged in.\r\n");
  ASSERT_EQ(o.login("op"), "230 User op logged in.\r\n");
  // Changes the session's copy, which is stored at logout. The password commands below must not
  // carry it to the file early, hence the empty stored tagline.
  b.cmd("SITE TAGLINE session only");
  user_record *rec = user_findbyname("bob");
  rec->level = UF_STAT;  // an operator's change while bob is logged in
  user_update(rec);
  EXPECT_EQ(b.cmd("SITE PASSWD secret newpw"), "200 PASWD command successful.\r\n");
  EXPECT_EQ(o.cmd("SITE SETPASS bob newer"), "200 Changed password for user 'bob'\r\n");
  // Read once after both commands: the operator's level is still there, so each command replaced
  // the hash alone.
  rec = user_findbyname("bob");
  EXPECT_EQ(rec->level, UF_STAT);
  EXPECT_STREQ(rec->tagline, "");
  EXPECT_STREQ(rec->pass, b.t->account.pass);  // the live session took the new hash too
  // A user deleted while logged in is not brought back by a password change.
  memset(rec->user, 0, sizeof(rec->user));
  user_update(rec);
  EXPECT_EQ(o.cmd("SITE SETPASS bob again"), "530 User bob unknown.\r\n");
  EXPECT_EQ(b.cmd("SITE PASSWD newer again").substr(0, 4), "598 ");
  EXPECT_EQ(user_findbyname("bob"), nullptr);
}

TEST_F(LoginTest, PasswordChangeSurvivesOtherSessionsLogout) {
  add_user("bob");
  test_session &a = open();
  test_session &b = open();
  ASSERT_EQ(a.login("bob"), "230 User bob logged in.\r\n");
  ASSERT_EQ(b.login("bob"), "230 User bob logged in.\r\n");
  EXPECT_EQ(a.cmd("SITE PASSWD secret newpw"), "200 PASWD command successful.\r\n");
  // b's copy must follow the change made in a, because otherwise b would still hold the old hash
  // when it logs out.
  EXPECT_STREQ(b.t->account.pass, a.t->account.pass);
  b.cmd("QUIT");
  a.cmd("QUIT");
  test_session &c = open();
  // The old password has to fail after both logouts, whichever session wrote its record last.
  EXPECT_EQ(c.login("bob", "secret"), "530 Login incorrect.\r\n");
  EXPECT_EQ(c.login("bob", "newpw"), "230 User bob logged in.\r\n");
}

TEST_F(LoginTest, AutoKickReplyReachesTheKicked) {
  add_user("bob");
  test_session &a = open();
  a.login("bob");
  test_session &k = open();
  k.login("!bob");
  // The kicked session has already ended, but the farewell was sent before its connection closed
  // and still waits in the socket.
  EXPECT_EQ(a.take(), "221 Auto-kicked by !bob login\r\n");
}

TEST_F(LoginTest, ReloginKeepsTheConnection) {
  add_user("bob");
  add_user("amy");
  test_session &s = open();
  s.login("bob");
  s.cmd("SITE TAGLINE first tag");
  EXPECT_EQ(s.cmd("USER amy"), "331 Password required for amy.\r\n");
  EXPECT_FALSE(s.ended());
  EXPECT_FALSE(s.t->status & (LOGIN_ST_LOGGEDIN | LOGIN_ST_RELOGIN));
  EXPECT_EQ(s.t->quota, nullptr);
  // The switch to amy counts as a full logout for bob: his tagline and logoff time are stored and
  // the log line is written, while the connection itself stays open for the next PASS.
  user_record *stored = user_findbyname("bob");
  EXPECT_STREQ(stored->tagline, "first tag");
  EXPECT_NE(stored->logoff_time, 0);
  EXPECT_NE(contents(userlog).find("bob logged off "), std::string::npos);
  EXPECT_EQ(s.cmd("PASS secret"), "230 User amy logged in.\r\n");
}

TEST_F(LoginTest, LogoutWithoutQuotaFileStillStoresTheRecord) {
  // Closes the quota file before the login, so bob's session has no quota node. The logout must
  // then leave out the quota part and still store the user record.
  quota_quit();
  set_setting(server_quotafile, "");
  add_user("bob");
  test_session &s = open();
  s.login("bob");
  EXPECT_EQ(s.t->quota, nullptr);
  s.cmd("SITE TAGLINE kept");
  s.cmd("QUIT");
  EXPECT_TRUE(s.ended());
  EXPECT_STREQ(user_findbyname("bob")->tagline, "kept");
}

TEST_F(LoginTest, QuitEndsAndFreesAfterTheCycle) {
  add_user("bob");
  test_session &a = open();
  test_session &b = open();
  a.login("bob");
  b.login("bob");
  EXPECT_NE(a.cmd("QUIT").find("221 Goodbye.\r\n"), std::string::npos);
  b.cmd("QUIT");
  ASSERT_TRUE(a.ended());
  ASSERT_TRUE(b.ended());
  // An ended session is unlinked at once but its memory is parked on login_remove_list, since code
  // further up the call chain may still hold the pointer. login_free_removed releases it when the
  // cycle is over.
  int parked = 0;
  for (login_node *n = login_remove_list; n; n = n->next) parked++;
  EXPECT_EQ(parked, 2);
  EXPECT_EQ(quota_node_head, nullptr);
  login_free_removed();
  // The records are gone now. Without this, ended() in TearDown would read freed memory.
  a.t = b.t = nullptr;
  EXPECT_EQ(login_remove_list, nullptr);
  int logoffs = 0;
  std::string log = contents(userlog);
  // p moves one past the start of each match, so the next search finds the following line instead
  // of the same one.
  for (size_t p = 0; (p = log.find("bob logged off ", p)) != std::string::npos; p++) logoffs++;
  EXPECT_EQ(logoffs, 2);
}

TEST_F(LoginTest, RateGroupSharedByTheUsersSessionsAndFreedWithTheLast) {
  add_user("bob");
  add_user("amy");
  server_capping = 1;
  server_cap_user_download = 100;
  server_cap_user_upload = 50;
  test_session &a = open();
  test_session &b = open();
  test_session &c = open();
  a.login("bob");
  b.login("bob");
  c.login("amy");
  // A rate group belongs to the user and not to the session: bob's two sessions share a number,
  // amy gets another.
  int gid = a.t->cap_group;
  EXPECT_GT(gid, 0);
  EXPECT_EQ(b.t->cap_group, gid);
  EXPECT_NE(c.t->cap_group, gid);
  EXPECT_GT(c.t->cap_group, 0);
  a.cmd("QUIT");
  // A new group serves as the probe: while b is logged in the number must not be handed out again,
  // and once b has left it is the one that comes back.
  EXPECT_NE(weft_group_new(), gid);  // still held by b
  b.cmd("QUIT");
  EXPECT_EQ(weft_group_new(), gid);  // released with the last session of bob
}

TEST_F(LoginTest, PassWaitsForTheIdentAnswer) {
  add_user("bob");
  test_session &s = open();
  server_useident = 1;
  // An empty ident with the option switched on means that the answer is still outstanding, so the
  // PASS below is held back without any reply.
  s.t->account.ident[0] = 0;
  s.cmd("USER bob");
  EXPECT_EQ(s.cmd("PASS secret"), "");
  EXPECT_EQ(s.t->waiting_for, WAIT_IDENT);
  // The password waits in the session's buffer until the answer comes, which is why the buffer
  // must be wiped afterwards.
  EXPECT_EQ(std::string(s.t->buffer), "secret");
  strcpy(s.t->account.ident, "NONE");
  // The session is found through the address of its own ident field, so the field itself is passed
  // and not a copy of the text.
  login_ident_reply(s.t->account.ident);
  EXPECT_EQ(s.take(), "230 User bob logged in.\r\n");
  EXPECT_EQ(s.t->waiting_for, 0);
  // The kept password is gone, every byte of it.
  EXPECT_EQ(std::string(s.t->buffer, 8192), std::string(8192, '\0'));
}

TEST_F(LoginTest, NewUserDuringTheIdentWaitDropsTheKeptPassword) {
  add_user("bob");
  add_user("amy");
  test_session &s = open();
  server_useident = 1;
  s.t->account.ident[0] = 0;
  s.cmd("USER bob");
  EXPECT_EQ(s.cmd("PASS a-much-longer-password"), "");
  EXPECT_EQ(s.cmd("PASS secret"), "");  // a second PASS leaves no tail of the first
  // "secret" is shorter than the first password, so the 26 bytes after it must be zero; a plain
  // copy would leave the first one's tail.
  EXPECT_EQ(std::string(s.t->buffer, 32), std::string("secret") + std::string(26, '\0'));
  EXPECT_EQ(s.cmd("USER amy"), "331 Password required for amy.\r\n");
  EXPECT_EQ(s.t->waiting_for, 0);
  EXPECT_EQ(std::string(s.t->buffer, 8192), std::string(8192, '\0'));
  strcpy(s.t->account.ident, "NONE");
  login_ident_reply(s.t->account.ident);
  // The answer still arrives after the change of user. With waiting_for back at 0 it must neither
  // log anyone in nor send a reply.
  EXPECT_EQ(s.take(), "");  // bob's password is not tried for amy
  EXPECT_FALSE(s.t->status & LOGIN_ST_LOGGEDIN);
}

TEST_F(LoginTest, IdenNeedsAGlobalPatternAndAWellFormedText) {
  test_session &s = open();
  // IDEN answers nothing whether it is accepted or not, so the status flag and auth have to be
  // looked at.
  EXPECT_EQ(s.cmd("IDEN joe@10.0.0.1"), "");
  EXPECT_FALSE(s.t->status & LOGIN_ST_IDEN);
  misc_patt_add(&global_patts, PATT_GLOBALMATCH, mystrcpy("iden-cmd@*"));
  // In turn: no separator, two separators, an empty name and an address of three parts. The
  // pattern would admit this peer, so the form of the text is what gets refused.
  for (const char *bad : {"IDEN nobody", "IDEN a@b@c", "IDEN @10.0.0.1", "IDEN joe@10.0.0"}) {
    EXPECT_EQ(s.cmd(bad), "") << bad;
    EXPECT_EQ(s.t->auth, nullptr) << bad;
  }
  EXPECT_EQ(s.cmd("IDEN joe@10.0.0.1"), "");
  EXPECT_TRUE(s.t->status & LOGIN_ST_IDEN);
  ASSERT_NE(s.t->auth, nullptr);
  EXPECT_STREQ(s.t->auth, "joe@10.0.0.1");
}

TEST_F(LoginTest, LookupsByName) {
  add_user("bob");
  test_session &a = open();
  a.cmd("USER Bob");
  test_session &b = open();
  b.login("bob");
  // A session that only gave USER is nobody's live session.
  EXPECT_EQ(login_isloggedin("BOB"), b.t);
  // The second argument is a session to leave out, so with b logged in alone there is nobody else
  // to find. Once c joins, c is the answer.
  EXPECT_EQ(login_isloggedin_notus("bob", b.t), nullptr);
  EXPECT_EQ(login_isloggedin("amy"), nullptr);
  EXPECT_EQ(a.t->account.offset, -1);
  test_session &c = open();
  c.login("bob");
  EXPECT_EQ(login_isloggedin_notus("bob", b.t), c.t);
  b.cmd("QUIT");
  EXPECT_EQ(login_isloggedin("bob"), c.t);  // ended records are detached
}

// Collects the sessions a walk visits; stops at the one given as stop.
int collect_sub(login_node *t, void *seen, void *stop) {
  static_cast<std::vector<login_node *> *>(seen)->push_back(t);
  return t == stop ? 0 : 1;
}

// Runs login_find over the whole list and returns the visiting order. With the default stop of
// null no session ever matches, so the walk goes to its end.
std::vector<login_node *> walk(login_node *stop = nullptr) {
  std::vector<login_node *> seen;
  login_find(collect_sub, &seen, stop);
  return seen;
}

TEST_F(LoginTest, SessionListWalksLiveSessionsNewestFirst) {
  test_session &a = open();
  test_session &b = open();
  test_session &c = open();
  using list = std::vector<login_node *>;
  EXPECT_EQ(walk(), (list{c.t, b.t, a.t}));
  std::vector<login_node *> seen;
  // login_find returns the session at which the callback gave 0, and null when the walk ran out,
  // so a caller can use it as a search.
  EXPECT_EQ(login_find(collect_sub, &seen, b.t), b.t);
  EXPECT_EQ(seen, (list{c.t, b.t})) << "the walk stops at the first 0";
  EXPECT_EQ(login_find(collect_sub, &seen, nullptr), nullptr);

  // A connection lent to a STAT listing is out of the walks until it is back.
  login_statlist_begin(a.t);
  EXPECT_EQ(walk(), (list{c.t, b.t}));
  login_statlist_end(a.t);
  EXPECT_EQ(walk(), (list{c.t, b.t, a.t}));

  // An ended record stays allocated until the cycle is over, but no walk meets it.
  b.cmd("QUIT");
  ASSERT_TRUE(b.ended());
  EXPECT_EQ(walk(), (list{c.t, a.t}));
  login_free_removed();
  b.t = nullptr;
  EXPECT_EQ(walk(), (list{c.t, a.t}));
  test_session &d = open();  // may reuse the freed memory
  EXPECT_EQ(walk(), (list{d.t, c.t, a.t}));

  // A record its owner made joins with its connection and leaves before it is freed.
  login_node own{};
  int port = 0;
  login_attach(&own, weft_listen(&port, 0x7f000001, 0, nullptr));
  EXPECT_EQ(walk(), (list{&own, d.t, c.t, a.t}));
  EXPECT_EQ(weft_get_userdata(own.handle), &own);
  login_detach(&own);
  EXPECT_EQ(walk(), (list{d.t, c.t, a.t}));
  // Detaching also cuts the way from the connection to the record, so a late event cannot reach
  // it. The handle stays in own.handle.
  EXPECT_EQ(weft_get_userdata(own.handle), nullptr);

  // Connections are counted from their acceptance, before any session is made.
  EXPECT_EQ(login_count_connections(), 3);
  int peer = -1;
  // Accepted but without a session yet, so the count rises to 4 while the walk still meets 3.
  login_take_connection(reply_pair(nullptr, &peer));
  EXPECT_EQ(login_count_connections(), 4);
  EXPECT_EQ(walk().size(), 3u);
  close(peer);
}

TEST_F(LoginTest, IdleKick) {
  add_user("bob");
  server_useridle = 10;
  test_session &old = open();
  test_session &fresh = open();
  test_session &busy = open();
  old.login("bob");
  time_t now = global_clock();
  // With a limit of 10 seconds, 11 idle seconds end the session and exactly 10 do not.
  old.t->account.idle = now - 11;
  fresh.t->account.idle = now - 10;
  busy.t->account.idle = now - 100;
  // Any value other than null marks the command as running, which protects even 100 idle seconds.
  // It does not point to a real sitecust_exec, so it is taken back right after the check.
  busy.t->sitecust = reinterpret_cast<sitecust_exec *>(&busy);  // a custom SITE command runs
  quota_timecheck();
  busy.t->sitecust = nullptr;
  EXPECT_TRUE(old.ended());
  EXPECT_FALSE(fresh.ended());
  EXPECT_FALSE(busy.ended());
  EXPECT_EQ(old.take(),
            "421-Your idle count is reached.\r\n"
            "421 Service not available, remote server has closed connection\r\n");
  EXPECT_NE(contents(userlog).find("bob idle kicked off "), std::string::npos);
  // A limit of 0 switches the check off: even an idle time counted from the epoch does not end the
  // session.
  server_useridle = 0;
  fresh.t->account.idle = 0;
  quota_timecheck();
  EXPECT_FALSE(fresh.ended());
}

// ---- SITE ----

class SiteTest : public LoginTest {
 protected:
  // Points into the fixture's session list and stays valid as tests open more sessions. It is
  // logged in as bob, who starts without any right, so a test grants rights by setting the
  // session's level or the default flags.
  test_session *s = nullptr;
  void SetUp() override {
    LoginTest::SetUp();
    add_user("bob");
    s = &open();
    ASSERT_EQ(s->login("bob"), "230 User bob logged in.\r\n");
  }
  std::string site(const std::string &args) { return s->cmd("SITE " + args); }
};

TEST_F(SiteTest, DispatchByPrefixAndWholeWords) {
  // Two kinds of matching are covered. NUKE is found by prefix, so NUKEX reaches it and fails on
  // the missing right. RACES, WHO and TCPSTAT need the whole word, and RACES and TCPSTAT take no
  // argument either, so anything extra makes the command unknown. The whole text after SITE is
  // repeated in the 500 reply.
  struct {
    const char *args;
    const char *reply;
  } cases[] = {
      {"NUKEX 3 r", "599 You do not have access to NUKE!\r\n"},
      {"races",
       "200-[ RACES BEGIN ]\r\n.--[RACES]----------------------------------------------------------------"
       "----.\r\n| There are currently no races!                                               |\r\n`------"
       "-----------------------------------------------------------------------'\r\n200 [ RACES END ]\r\n"},
      {"RACES x", "500 'RACES x': command not understood.\r\n"},
      {"RACESX", "500 'RACESX': command not understood.\r\n"},
      {"WHOX", "500 'WHOX': command not understood.\r\n"},
      {"TCPSTAT now", "500 'TCPSTAT now': command not understood.\r\n"},
      {"", "500 '': command not understood.\r\n"},
      {"FOO bar", "500 'FOO bar': command not understood.\r\n"},
      {"touch x", "200 TOUCH command successful.\r\n"},
      {"GTOP a", "500 No implemented\r\n"},
  };
  for (auto &c : cases) EXPECT_EQ(site(c.args), c.reply) << c.args;
  EXPECT_EQ(first_line(site("NEWS")), "200- [ NEW ]\r\n");
  EXPECT_EQ(first_line(site("grouplisting")), "200- [GROUPLIST]\r\n");
  EXPECT_EQ(first_line(site("HELP")), "200- [ HELP ]\r\n");
  EXPECT_EQ(first_line(site("WHO")), "200- [ WHO ]\r\n");
  EXPECT_NE(first_line(site("HELP NUKE")).substr(0, 3), "502");
  EXPECT_NE(site("GTOP A").substr(0, 3), "500");  // upper case shows the usage text
}

TEST_F(SiteTest, ColourAndExtraOptions) {
  // The steps build on each other. Without an argument the option flips, from off to on and back
  // to off. With one, a number such as 1 or 7 switches it on, and text that does not start with a
  // number, such as ON, switches it off.
  struct {
    const char *args;
    bool colour;
  } steps[] = {
      {"COLOUR", true},     {"COLOUR", false}, {"COLOUR 1", true},
      {"COLOUR ON", false}, {"COLOR 7", true}, {"COLOURS 1", false},  // the argument text is "S 1"
  };
  for (auto &st : steps) {
    // The reply is the same for on and off, so the option bit has to be checked separately.
    EXPECT_EQ(site(st.args), "200 command successful.\r\n") << st.args;
    EXPECT_EQ((s->t->account.options & OPTION_COLOUR) != 0, st.colour) << st.args;
  }
  site("EXTRA 1");
  EXPECT_TRUE(s->t->account.options & OPTION_EXTRA);
  site("EXTRA");
  EXPECT_FALSE(s->t->account.options & OPTION_EXTRA);
}

TEST_F(SiteTest, Xdupe) {
  EXPECT_EQ(site("XDUPE"), "200 Extended dupe mode is disabled.\r\n");
  site("XDUPE 2");
  EXPECT_EQ(site("XDUPE"), "200 Extended dupe mode 2 is enabled.\r\n");
  EXPECT_EQ(site("XDUPE 3"), "200 command successful.\r\n");
  // Choosing mode 3 must clear the bit of mode 2, so at most one of the two is set.
  EXPECT_EQ(s->t->account.options & (OPTION_XDUPE2 | OPTION_XDUPE3), OPTION_XDUPE3);
  EXPECT_EQ(site("XDUPE"), "200 Extended dupe mode 3 is enabled.\r\n");
  site("XDUPE 0");
  EXPECT_EQ(s->t->account.options & (OPTION_XDUPE2 | OPTION_XDUPE3), 0u);
}

TEST_F(SiteTest, Tagline) {
  EXPECT_EQ(site("TAGLINE    hello there"), "200 TAGLINE command successful.\r\n");
  EXPECT_STREQ(s->t->account.tagline, "hello there");
  // The field holds 32 characters: 40 are cut without an error, the spaces before the text are
  // dropped, and a missing argument clears the tagline.
  site("TAGLINE " + std::string(40, 'x'));
  EXPECT_EQ(std::string(s->t->account.tagline), std::string(32, 'x'));
  site("TAGLINE");
  EXPECT_STREQ(s->t->account.tagline, "");
}

TEST_F(SiteTest, Passwd) {
  std::string before = s->t->account.pass;
  // One argument is not enough, so the usage text is shown instead of a change.
  EXPECT_NE(site("PASSWD secret").substr(0, 3), "200");  // usage
  EXPECT_EQ(site("PASSWD wrong newpw"), "530 Login incorrect.\r\n");
  // A wrong old password must leave even the session's own hash as it was.
  EXPECT_EQ(std::string(s->t->account.pass), before);
  EXPECT_EQ(site("PASSWD secret newpw"), "200 PASWD command successful.\r\n");
  EXPECT_NE(std::string(s->t->account.pass), before);
  // Stored at once, and the new password logs in.
  EXPECT_EQ(std::string(user_findbyname("bob")->pass), std::string(s->t->account.pass));
  test_session &other = open();
  EXPECT_EQ(other.login("bob", "secret"), "530 Login incorrect.\r\n");
  EXPECT_EQ(other.login("bob", "newpw"), "230 User bob logged in.\r\n");
  std::string logs = contents(userlog) + contents(adminlog);
  EXPECT_EQ(logs.find("newpw"), std::string::npos);
}

TEST_F(SiteTest, Setpass) {
  add_user("amy");
  EXPECT_EQ(site("SETPASS amy fresh"), "599 Special privilege level too low for SETPASS.\r\n");
  // The right comes from the default flags this time, which the command must honour like one held
  // by the account.
  server_defaultflags = UF_PASSWORD;
  EXPECT_NE(site("SETPASS amy").substr(0, 3), "200");  // usage
  EXPECT_EQ(site("SETPASS nobody fresh"), "530 User nobody unknown.\r\n");

  // A session that only gave USER amy holds no record: the stored one changes.
  test_session &pending = open();
  pending.cmd("USER amy");
  // bob was added first, so his record opens the user file. If the command wrote through the
  // pending session, which has no offset of its own, a stray write could land there; the unchanged
  // hash shows that it did not.
  std::string first_record = user_findbyname("bob")->pass;
  EXPECT_EQ(site("SETPASS Amy fresh"), "200 Changed password for user 'Amy'\r\n");
  EXPECT_EQ(std::string(user_findbyname("bob")->pass), first_record);
  test_session &amy = open();
  EXPECT_EQ(amy.login("amy", "fresh"), "230 User amy logged in.\r\n");

  // A live session's copy changes too, so its logout keeps the new hash.
  EXPECT_EQ(site("SETPASS amy newer"), "200 Changed password for user 'amy'\r\n");
  amy.cmd("QUIT");
  test_session &again = open();
  EXPECT_EQ(again.login("amy", "newer"), "230 User amy logged in.\r\n");

  std::string admin = contents(adminlog);
  // The admin log names who changed whose password, as typed, but neither of the new passwords.
  EXPECT_NE(admin.find("bob changed Amy's password\n"), std::string::npos);
  EXPECT_EQ(admin.find("fresh"), std::string::npos);
  EXPECT_EQ(admin.find("newer"), std::string::npos);
}

TEST_F(SiteTest, TopListsAndSmallCommands) {
  // The period is matched whatever its case, and an unknown word or null still gets a code of its
  // own, so callers need no check before the call.
  EXPECT_EQ(site_top_code("week", 0), 3220);
  EXPECT_EQ(site_top_code("Day", 1), 3210);
  EXPECT_EQ(site_top_code("all", 0), 3260);
  EXPECT_EQ(site_top_code("x", 0), 3280);
  EXPECT_EQ(site_top_code(nullptr, 1), 3290);
  EXPECT_EQ(last_line(site("TOPUP w")), "200 TOP UP command successful.\r\n");
  EXPECT_EQ(last_line(site("TOPDN")), "200 TOP DOWN command successful.\r\n");

  EXPECT_EQ(site("SETGROUP +amy staff"), "599 Special privilege level too low for SETGROUP.\r\n");
  // Set on the live session, which is where SITE commands read the rights from; the stored record
  // is not touched.
  s->t->account.level = UF_GROUP;
  // Without the plus sign the command may refuse for other reasons, so this checks just that the
  // right was accepted.
  EXPECT_EQ(site("SETGROUP amy staff").substr(0, 3) == "599", false);
  EXPECT_EQ(site("SETGROUP +amy nogroup"), "580 No such group nogroup.\r\n");

  EXPECT_EQ(site("DEBUG bob"), "599 Special privilege level too low for DEBUG.\r\n");  // UF_GROUP is not enough
  s->t->account.level = UF_ALL;
  std::string debug = site("DEBUG bob");
  EXPECT_EQ(first_line(debug), "220-User bob is logged on, stats follow\r\n");
  EXPECT_NE(debug.find("220-quota record 0\r\n"), std::string::npos);  // no memory address
  EXPECT_EQ(site("DEBUG"), "502 Sorry, no help for 'DEBU'.\r\n");
  EXPECT_NE(debug.find("220-ref count 1 \r\n"), std::string::npos);
  EXPECT_NE(debug.find("220-downloads 0 uploads 0\r\n220 done.\r\n"), std::string::npos);

  add_user("amy");
  test_session &pending = open();
  pending.cmd("USER amy");  // not a live session of amy
  EXPECT_EQ(site("DEBUG amy"), "220 User amy is not logged on.\r\n");
}

// ---- SITE USER ----

class SiteUserTest : public SiteTest {
 protected:
  // Adds amy with a full set of figures that the listings must show, and carol as a plain user
  // beside her. amy has limited rights, two address masks with a gap between them, negative
  // credits and a waiting message.
  void SetUp() override {
    SiteTest::SetUp();
    int64_t off = add_user("amy");
    // A copy by value, so the changes below do not depend on the buffer that the lookup returned.
    user_record amy = *user_findbyname("amy");
    amy.level = UF_DELETE | UF_STAT | UF_KICK;
    snprintf(amy.matchip[0], sizeof amy.matchip[0], "*@10.0.0.*");
    snprintf(amy.matchip[2], sizeof amy.matchip[2], "x@192.0.2.1");
    ASSERT_EQ(user_update(&amy), 0);
    quota_node q{};
    // Quota records run parallel to user records: offset divided by the user record size is the
    // slot, and the slot times the quota record size is the place in the quota file. For amy in
    // slot 1 that is exactly one QUOTA_RECORD_SIZE.
    q.offset = off / USER_RECORD_SIZE * QUOTA_RECORD_SIZE;
    q.ratio = 3;
    q.credits = -1572864;  // -1.5 MB
    q.bytes_up_day = 1 << 20;
    q.bytes_up_week = 2 << 20;
    q.bytes_up_month = 3 << 20;
    q.bytes_up = 4 << 20;
    q.bytes_down_day = 1 << 19;
    q.bytes_down = 10 << 20;
    q.got_nuked_bytes = 7 << 20;
    ASSERT_EQ(quota_update_low(&q), QUOTA_RECORD_SIZE);
    add_user("carol");
    set_setting(server_msgpath, dir + "/msgs");
    ASSERT_EQ(mkdir(server_msgpath, 0700), 0);
    // A message file named after the user is what makes the listing report unread messages.
    write_file(dir + "/msgs/amy", "hello\n");
  }
  void TearDown() override {
    // Groups are freed before the base class ends the sessions, so a test that sets current_group
    // has to put it back to null itself.
    group_free_all();
    set_setting(server_msgpath, "");
    SiteTest::TearDown();
  }
};

TEST_F(SiteUserTest, TheRightIsCheckedBeforeTheLookup) {
  const std::string denied = "599 Special privilege level too low for USER.\r\n";
  EXPECT_EQ(site("USER amy"), denied);
  EXPECT_EQ(site("USER nosuch"), denied) << "without the right an unknown name is not told apart";
  EXPECT_EQ(site("USER"), denied);
  EXPECT_EQ(first_line(site("USER Bob")), "200- [WHOIS]\r\n") << "himself, without any right";

  // A group administrator sees the members of his current group.
  ASSERT_EQ(group_add("staff", 5, 5, 5, 5, 0), 0);
  group *staff = group_find_byname("staff");
  ASSERT_EQ(group_member_add(staff, "bob"), 0);
  ASSERT_EQ(group_member_add(staff, "amy"), 0);
  // Membership alone is not enough; the administrator flag on bob's entry, together with staff as
  // his current group, opens the members' records to him.
  group_hasuser(staff, "bob")->flags |= GROUP_MEMBER_GADMIN;
  s->t->current_group = staff;
  EXPECT_EQ(first_line(site("USER amy")), "200- [WHOIS]\r\n");
  EXPECT_EQ(site("USER carol"), denied);
  // ghost does not exist, yet the answer is the one given for carol, who exists but is no member.
  // Only the right to see everyone, set below, tells the two cases apart.
  EXPECT_EQ(site("USER ghost"), denied);
  s->t->current_group = nullptr;

  s->t->account.level = UF_ADDUSER;
  EXPECT_EQ(site("USER nosuch"), "500 No such user as nosuch\r\n");
  EXPECT_EQ(first_line(site("USER carol")), "200- [WHOIS]\r\n");
}

TEST_F(SiteUserTest, WhoisBoxOfAStoredUser) {
  s->t->account.level = UF_ADDUSER;
  // The figures come from SetUp in units of 1048576 bytes: credits of -1572864 give -1.5 MB and 1
  // << 19 downloaded today gives 0.5. Totals add both directions, so today shows 1.0 + 0.5 = 1.5
  // and all time 4.0 + 10.0 = 14.0. The masks keep their slot numbers, so the empty second slot
  // leaves IP 1 beside IP 3.
  EXPECT_EQ(reply_lines(site("USER amy")),
            (std::vector<std::string>{
                "200- [WHOIS]\r\n",
                ".-[ GENERAL ]------------------------------------------------------------------.\r\n",
                "|   Username: amy                  | Max Logins: 3    |    Ratio: 1:3          |\r\n",
                "|     Groups: None                 |     Max Up: 0    |  Credits: -1.5 MB      |\r\n",
                "| Actv Group: None                 |   Max Down: 0    |   Logins: 0            |\r\n",
                "|    Tagline: No tagline!                                                      |\r\n",
                "|-[ FLAGS ]--------------------------------------------------------------------|\r\n",
                "| UF_DELETE   : Can Delete Files       | UF_STAT     : Can Stat?               |\r\n",
                "| UF_KICK     : Can Kick Users         |                                       |\r\n",
                "|-[ STATS ]--------------------------------------------------------------------|\r\n",
                "|              |         Today |     This Week |    This Month |       Alltime |\r\n",
                "|--------------+---------------+---------------+---------------+---------------|\r\n",
                "|    Uploaded: |        1.0 Mb |        2.0 Mb |        3.0 Mb |        4.0 Mb |\r\n",
                "|  Downloaded: |        0.5 Mb |        0.0 Mb |        0.0 Mb |       10.0 Mb |\r\n",
                "|       Total: |        1.5 Mb |        2.0 Mb |        3.0 Mb |       14.0 Mb |\r\n",
                "|       Nuked: |               |               |               |        7.0 Mb |\r\n",
                "|------------------------------------------------------------------------------|\r\n",
                "| User has never logged in.                                                    |\r\n",
                "| User has unread messages.                                                    |\r\n",
                "|-[ IPMATCHES ]----------------------------------------------------------------|\r\n",
                "| IP  1: *@10.0.0.*                    | IP  3: x@192.0.2.1                    |\r\n",
                "`------------------------------------------------------------------------------'\r\n",
                "200 WHOIS command successful\r\n",
            }));
  // amy is not logged in, so the listing has to load her quota record for a moment. Counting the
  // nodes afterwards shows whether it was released.
  int held = 0;
  for (quota_node *q = quota_node_head; q; q = q->next) held++;
  EXPECT_EQ(held, 1) << "only bob's own record stays held: amy's borrowed one is given back";
}

TEST_F(SiteUserTest, WhoisOfALiveSessionShowsItsGroupAndCleanTexts) {
  // The octal 33 is the escape character, which would let a tagline control the reader's terminal.
  // It is shown as a question mark and the printable rest stays, so the column width is kept.
  site("TAGLINE a\33[2Jb");
  ASSERT_EQ(group_add("staff", 5, 5, 5, 5, 0), 0);
  s->t->current_group = group_find_byname("staff");
  std::string box = site("USER bob");
  EXPECT_NE(box.find("|    Tagline: a?[2Jb                                                           |\r\n"),
            std::string::npos)
      << box;
  EXPECT_NE(box.find("| Actv Group: staff                |"), std::string::npos);
  EXPECT_NE(box.find("| User last logged in from "), std::string::npos);
  EXPECT_EQ(box.find("unread messages"), std::string::npos);
  EXPECT_EQ(box.find("|-[ FLAGS ]"), std::string::npos) << "level 0 has no rights section";
  // Has to be cleared because TearDown frees the groups while this session is still alive.
  s->t->current_group = nullptr;
}

TEST_F(SiteUserTest, UserList) {
  s->t->account.level = UF_ADDUSER;
  std::vector<std::string> lines = reply_lines(site("USER"));
  const std::string sep = "|  -----------------------------------------------------------------------  |\r\n";
  // Users appear in file order with the separator between them and none after the last. Credits
  // carry two decimals here, so the same -1572864 bytes read -1.50.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "200-USER:\r\n",
                       "200-[ USERS BEGIN ]\r\n",
                       ".--[ USERS ]----------------------------------------------------------------.\r\n",
                       "| User: bob            Groups:                     Ratio: 1:3    Logins: 03 |\r\n",
                       "| Credits:  0.00       Flags: No Flags                                      |\r\n",
                       sep,
                       "| User: amy            Groups:                     Ratio: 1:3    Logins: 03 |\r\n",
                       "| Credits: -1.50       Flags: Unknown Flag                                  |\r\n",
                       sep,
                       "| User: carol          Groups:                     Ratio: 1:3    Logins: 03 |\r\n",
                       "| Credits:  0.00       Flags: No Flags                                      |\r\n",
                       "`---------------------------------------------------------------------------'\r\n",
                       "200 [ USERS END ]\r\n",
                   }));
  // With the user file closed the heading has already gone out when the reading fails, so the
  // reply still needs a proper last line to end the multi-line answer.
  user_close();
  EXPECT_EQ(site("USER"), "200-USER:\r\n200 USER list unavailable: the user file cannot be read.\r\n");
}

}  // namespace
