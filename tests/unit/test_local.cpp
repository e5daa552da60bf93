// The 220 greeting, the welcome screen of a login and SITE WHO.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data.h"
#include "global.h"
#include "groups.h"
#include "local_login.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "reply_fixture.h"
#include "section.h"
#include "socket.h"

namespace {

// Sets the time zone in its constructor, so that a login time of 0 prints as Thu Jan  1 00:00:00
// 1970 on every machine.
struct utc_clock {
  utc_clock() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// A namespace-scope object: its constructor runs before main() and so before any test formats a
// time.
const utc_clock utc;

// Saves a string setting and gives it a value for one test.
struct scoped_setting {
  char **slot;
  char *saved;
  // Stores the pointer without copying the text, so the value must outlive this object. The
  // destructor puts the old pointer back and frees nothing; nested objects on one slot unwind in
  // reverse order.
  scoped_setting(char **s, const char *value) : slot(s), saved(*s) { *slot = const_cast<char *>(value); }
  ~scoped_setting() { *slot = saved; }
};

TEST(Greeting, AddressTextAndRawGreeting) {
  scoped_setting greeting(&server_greeting, nullptr);
  scoped_setting raw(&server_rawgreeting, nullptr);
  unsigned long saved = localhost;
  // The address is a plain number with the first octet on top: 0x7f000001 prints as 127.0.0.1.
  localhost = 0x7f000001;
  {
    reply_session s;
    socket_number(&s.login, 220, nullptr);
    std::string out = s.take();
    const std::string head = "220 127.0.0.1 FTP server (DavaDEZU 3.17 build 512 +TLS +WeFT ";
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    // Of the 24 characters between head and tail just the length is checked, not the text.
    EXPECT_EQ(out.size(), head.size() + 24 + strlen(") ready.\r\n")) << out;
    EXPECT_EQ(out.substr(out.size() - 10), ") ready.\r\n");
  }
  {
    // The greeting is cut at the first line break, so a setting cannot add reply lines of its own.
    // The fixed tail follows directly after the cut.
    scoped_setting g(&server_greeting, "My Site\r\nInjected");
    reply_session s;
    socket_number(&s.login, 220, nullptr);
    EXPECT_EQ(s.take(), "220 My Site) ready.\r\n");
  }
  {
    // The raw greeting replaces the whole line, tail included. The percent sign shows that it is
    // not used as a format, and the colour option adds no escapes to it.
    scoped_setting r(&server_rawgreeting, "220-Welcome 100%");
    reply_session s;
    s.login.account.options = OPTION_COLOUR;
    socket_number(&s.login, 220, nullptr);
    EXPECT_EQ(s.take(), "220-Welcome 100%\r\n");
  }
  localhost = saved;
}

// A user with a quota record, a group and some history.
struct welcome_fixture {
  // Declared before q, which is built from s.login; members are destroyed in reverse order, so the
  // quota holder goes first.
  reply_session s;
  held_quota q{s.login};
  group g{};
  group_member m{};
  // Initialised before the constructor body runs, so it still sees the old list head.
  group *saved_groups = groups_head;
  scoped_setting greeting{&server_greeting, "Our Site"};
  uint64_t saved_up = global_total_bytes_up, saved_down = global_total_bytes_down;
  uint64_t saved_yubd = global_yubd, saved_ydbd = global_ydbd;

  welcome_fixture() {
    strcpy(g.name, "staff");
    strcpy(m.name, "bob");
    g.members = &m;
    g.usedslots = 1;
    // The list now points into this fixture, which is why the destructor must restore the head
    // before g and m disappear.
    groups_head = &g;
    strcpy(s.login.account.user, "bob");
    strcpy(s.login.account.tagline, "tag");
    strcpy(s.login.last_ident, "id");
    s.login.last_host = 0x0a000001;
    s.login.last_login = 0;
    s.login.account.num_logins = 1;
    s.login.account.num_uploads = 2;
    s.login.account.num_downloads = 3;
    // These two bits print as UF_DELETE|UF_KICK on the welcome screen.
    s.login.account.level = 0x202;
    s.login.current_group = &g;
    q.node.login_times = 2;
    // A file count alone does not make an upload line: the screen still says that there were no
    // uploads.
    q.node.files_up = 3;  // in less than a second each
    // 10 * 1048576 bytes over the 10 seconds below are 1048576 bytes a second, shown as 10.0
    // Mbytes at 1024.0 K/s.
    q.node.bytes_down = 10 * 1048576;
    q.node.files_down = 4;
    q.node.seconds_down = 10;
    // Gives "3 gigs, 5 k's": the megabyte part is zero and is left out. A total of 0 prints as a
    // bare 0.
    global_total_bytes_up = (3ull << 30) + 5 * 1024;
    global_total_bytes_down = 0;
    global_yubd = 1ull << 31;
    strcpy(global_yuud, "amy");
    global_yufd = 7;
    // Zero bytes drop yesterday's top download line, so the plain screen has a top line for
    // uploads alone.
    global_ydbd = 0;
  }
  ~welcome_fixture() {
    groups_head = saved_groups;
    global_total_bytes_up = saved_up;
    global_total_bytes_down = saved_down;
    global_yubd = saved_yubd;
    global_ydbd = saved_ydbd;
  }
};

TEST(Welcome, PlainScreen) {
  welcome_fixture f;
  local_login(&f.s.login);
  std::vector<std::string> lines = reply_lines(f.s.take());
  // The whole screen is compared, padding included, so a changed column width fails here even if
  // the words are the same.
  const std::vector<std::string> expected = {
      "230- [ LOGIN ]\r\n",
      " \r\n",
      "Welcome to Our Site, bob! This is your 2nd visit.            \r\n",
      "You last logged in at Thu Jan  1 00:00:00 1970 from id@10.0.0.1\r\n",
      "Your Tagline is: tag                             \r\n",
      "You are member of staff with active group staff                     \r\n",
      "You are allowed 1 login, 2 uploads and 3 downloads  simultaneusly.\r\n",
      "You have special access UF_DELETE|UF_KICK   \r\n",
      "No Uploads until now.\r\n",
      "You Downloaded: 10.0 Mbytes in 4 Files at 1024.0 K/s    \r\n",
      " \r\n",
      "Server has had 3 gigs, 5 k's uploaded.\r\n",
      "Server has had 0 downloaded.\r\n",
      " Yesterday's top   up was          amy    2.00 GB in     7 files.\r\n",
      " \r\n",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Welcome, OrdinalAndFirstLogin) {
  {
    welcome_fixture f;
    f.q.node.login_times = 11;
    local_login(&f.s.login);
    std::vector<std::string> lines = reply_lines(f.s.take());
    ASSERT_GT(lines.size(), 2u);
    // The suffix is whatever the shared ordinal helper gives for 11.
    std::string visit = std::string("bob! This is your 11") + postnumber(11) + " visit.";
    // The name and visit text fill a field of 40 characters. For the 2nd visit on the plain screen
    // that is 28 characters of text and 12 spaces.
    visit.resize(40, ' ');
    EXPECT_EQ(lines[2], "Welcome to Our Site, " + visit + "\r\n");
  }
  welcome_fixture f;
  // A count of 1 selects another screen. Comparing the complete output shows that no statistics
  // follow it.
  f.q.node.login_times = 1;
  local_login(&f.s.login);
  EXPECT_EQ(f.s.take(),
            "230- [ 1ST LOGIN ]\r\n \r\nWelcome, this is your first login!\r\n \r\n"
            "Do a SITE HELP to get info about the special site commands.\r\n \r\n"
            "Be sure to check SITE COLOUR and SITE EXTRA\r\n \r\nHave fun and upload lots :)\r\n \r\n");
}

TEST(Welcome, ColourScreenIsEightyColumns) {
  welcome_fixture f;
  f.s.login.account.options = OPTION_COLOUR;
  // Non-zero, so that the top download line is on the screen and its width is measured as well.
  global_ydbd = 3ull << 30;
  strcpy(global_ydud, "dan");
  global_ydfd = 12;
  local_login(&f.s.login);
  std::vector<std::string> lines = reply_lines(f.s.take());
  ASSERT_GT(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "230- [ LOGIN ]\r\n");
  EXPECT_EQ(lines.back(), "230-\r\n");
  // The first and last lines are bare reply lines and are left out. Colour escapes do not count
  // towards the 80 columns.
  for (size_t i = 1; i + 1 < lines.size(); i++) EXPECT_EQ(visible_width(lines[i]), 80u) << i << ": " << lines[i];
  EXPECT_EQ(lines[2],
            "\33[0;36;44m Welcome to \33[1;37;44mOur Site\33[0;36;44m, \33[1;36;44mbob\33[0;36;44m! This is your "
            "\33[1;36;44m2nd \33[0;36;44mvisit.                              \33[0;40m\r\n");
  EXPECT_EQ(lines[8],
            "\33[0;36;44m No Uploads until now.                                                          "
            "\33[0;40m\r\n");
}

TEST(Welcome, NothingWithoutQuotaRecord) {
  // No held_quota is made here, unlike in welcome_fixture, and without the record nothing at all
  // is sent.
  reply_session s;
  strcpy(s.login.account.user, "bob");
  local_login(&s.login);
  EXPECT_EQ(s.take(), "");
}

// Sessions on socket pairs, on the session list as control connections.
struct who_fixture {
  // Held by pointer so that nodes keep their addresses when the vector grows; the session list and
  // the handles refer to them.
  std::vector<std::unique_ptr<login_node>> sessions;
  std::vector<std::unique_ptr<data_node>> datas;
  // In order of creation, data connections included, so the first session's peer is index 0.
  std::vector<int> peers;
  scoped_setting root{&server_usechroot, "/srv/ftp"};
  section_node *saved_sections = section_node_head;
  int saved_defaultflags = server_defaultflags;

  who_fixture() {
    // The list starts empty, so the two sections here decide alone what is hidden: everything
    // below /private/ is stealth, the rest is not.
    section_node_head = nullptr;
    section_add("/")->stealth = 0;
    section_add("/private/*")->stealth = 1;
    section_apply_defaults();
    server_defaultflags = 0;
  }
  ~who_fixture() {
    // Sessions are detached and the handles freed in this body, while the nodes still exist; the
    // vectors are destroyed after it. The sections are freed before the old head returns, or the
    // saved list would be freed instead.
    for (auto &l : sessions) login_detach(l.get());
    weft_free();
    for (int fd : peers) close(fd);
    section_free();
    section_node_head = saved_sections;
    server_defaultflags = saved_defaultflags;
  }

  weft_t pair(void *user_data) {
    int peer;
    weft_t h = reply_pair(user_data, &peer);
    if (peer >= 0) peers.push_back(peer);
    return h;
  }

  login_node *session(const char *user, const char *cwd, int last_command) {
    sessions.push_back(std::make_unique<login_node>());
    login_node *l = sessions.back().get();
    strcpy(l->account.user, user);
    l->cwd = const_cast<char *>(cwd);
    l->last_command = last_command;
    login_attach(l, pair(nullptr));
    return l;
  }

  data_node *data(login_node *l, const char *name, uint64_t size) {
    datas.push_back(std::make_unique<data_node>());
    data_node *d = datas.back().get();
    d->name = const_cast<char *>(name);
    d->bytes = size;
    d->login = l;
    // The node is the handle's user data, which ties the connection to its transfer. The node then
    // goes to the front of the session's own list.
    d->handle = pair(d);
    d->next = l->data;
    l->data = d;
    return d;
  }

  std::string take(int index) {
    std::string out;
    char buf[65536];
    // Reads until nothing is waiting. The session stays open between calls, so this relies on a
    // peer that does not block.
    ssize_t n;
    while ((n = read(peers[index], buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
  }
};

TEST(SiteWho, RowsTotalsAndStealth) {
  who_fixture f;
  login_node *asker = f.session("admin", "/pub/", 1024 + 1);  // peer 0
  login_node *bob = f.session("bob", "/", 1024 + 4);
  data_node *d = f.data(bob, "/srv/ftp/pub/x/file.zip", 5ull << 30);
  // 4 GB in 10 seconds is about 419430.4 k/s. The row has four digits and shows 9999, while the
  // totals line shows the full figure.
  d->handle->time_start = weft_global_time - 10;
  d->handle->bytes_out = 4ull << 30;  // 80 % of 5 GB
  bob->handle->use_ssl = 1;
  // Hidden by the working directory. The session after it is in a visible one and is hidden by the
  // path of its transfer.
  f.session("amy", "/private/rel/", 2);
  login_node *carl = f.session("carl", "/", 1024 + 5);
  f.data(carl, "/srv/ftp/private/rel/up.rar", 0);  // stealth, found through the data path
  login_take_connection(f.pair(nullptr));          // connected, no session yet
  f.pair(nullptr);                                 // some other handle

  local_site_who(asker);
  std::string out = f.take(0);
  std::vector<std::string> lines = reply_lines(out);
  const std::string frame = "+----------+----------+-------------------+------------------------------------+\r\n";
  ASSERT_EQ(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0], "200- [ WHO ]\r\n");
  EXPECT_EQ(lines[1], frame);
  EXPECT_EQ(lines[2], "| USER     | CPS   %  | ACTION            | CWD                                |\r\n");
  EXPECT_EQ(lines[3], frame);
  // Two of the four sessions are left. They are sorted because their order in the listing is not
  // part of this test.
  std::vector<std::string> rows(lines.begin() + 4, lines.begin() + 6);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0], "| admin    |     0 0  | SITE              | /pub/                              |\r\n");
  EXPECT_EQ(rows[1], "|*bob      |  9999 80 | RETR file.zip     | pub/x/                             |\r\n");
  EXPECT_EQ(lines[6], frame);
  EXPECT_EQ(lines[7], "Total k/s Upload:    0.00    Download: 419430.41   Total: 419430.41\r\n");
  // The totals include what the rows hide: four sessions plus the connection without one make 5
  // users, and the two transfers count although one is stealth. The last handle is not counted.
  EXPECT_EQ(lines[8], "Total users online:   5              Total active data:   2     \r\n");
  EXPECT_EQ(lines[9], "200 WHO command successful.\r\n");

  // This level lifts the stealth rule, so the two hidden sessions add two rows and the 10 lines
  // become 12.
  asker->account.level = UF_SEEALL;
  asker->account.options = OPTION_COLOUR;
  local_site_who(asker);
  lines = reply_lines(f.take(0));
  ASSERT_EQ(lines.size(), 12u);
  for (size_t i = 1; i <= 8; i++) EXPECT_EQ(visible_width(lines[i]), 80u) << lines[i];
  EXPECT_EQ(lines[10], "Total users online:     5            Total active data:       2\r\n");
  std::string all;
  for (const std::string &l : lines) all += l;
  EXPECT_NE(all.find("amy"), std::string::npos);
  EXPECT_NE(all.find("up.rar"), std::string::npos);
}

}  // namespace
