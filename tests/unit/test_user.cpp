// User file, record layout, owner names and the password check.
#include "account_fixture.h"

#include <crypt.h>
#include <fcntl.h>

#include <cstdio>

#include "dbutil.h"
#include "log.h"
#include "misc.h"

namespace {

using UserFile = AccountTest;

// A record with a distinct value in every field.
user_record full_record() {
  // The values differ from field to field, so a field written to another one's place changes the
  // bytes the layout test expects.
  user_record r{};
  strcpy(r.user, "alice");
  strcpy(r.pass, "abJnggxhB/yWI");
  strcpy(r.ident, "alicei");
  r.host = 0x0A000007;
  r.time = 1700000000;
  r.level = 0x202;
  r.idle = 1700000100;
  // The first and the last of the ten pattern slots are filled, which pins down both the start of
  // the array and the size of its entries.
  strcpy(r.matchip[0], "*@10.0.0.*");
  strcpy(r.matchip[9], "bob@192.0.2.1");
  r.notused1 = 0xA1A2A3A4;
  r.options = OPTION_COLOUR | OPTION_XDUPE3;
  strcpy(r.tagline, "hello there");
  r.logoff_time = 1700000200;
  r.num_logins = 3;
  r.num_uploads = 4;
  r.num_downloads = 5;
  r.notused3 = 0xB1B2B3B4;
  for (int i = 0; i < 4; i++) r.notused4[i] = 0x0101010101010101ull * (i + 1);
  for (int i = 0; i < 8; i++) r.netused8[i] = 0x10 + i;
  return r;
}

TEST_F(UserFile, RecordBytesSitAtTheirOffsets) {
  open_files();
  user_record r = full_record();
  ASSERT_EQ(user_addnew(&r), 1);
  // The file is checked as raw bytes and not through the struct. Reading it back with the same
  // code would hide a layout change that applies to reading and writing alike.
  std::string b = read_file(userfile);
  ASSERT_EQ(b.size(), 664u);
  EXPECT_EQ(b.substr(0, 6), std::string("alice\0", 6));
  EXPECT_EQ(b.substr(14, 14), std::string("abJnggxhB/yWI\0", 14));
  EXPECT_EQ(b.substr(32, 7), std::string("alicei\0", 7));
  // Each entry gives position, length, expected value and a label; numbers are stored with the
  // lowest byte first.
  expect_le_fields(b, {{48, 4, 0x0A000007u, "host"},
                       {64, 4, 1700000000u, "time"},
                       {76, 4, 0x202u, "level"},
                       {96, 8, 0, "offset: its own position"},
                       {104, 4, 1700000100u, "idle"},
                       {408, 4, 0xA1A2A3A4u, "notused1"},
                       {444, 4, OPTION_COLOUR | OPTION_XDUPE3, "options"},
                       {504, 4, 1700000200u, "logoff_time"},
                       {516, 4, 3, "num_logins"},
                       {520, 4, 4, "num_uploads"},
                       {524, 4, 5, "num_downloads"},
                       {552, 4, 0xB1B2B3B4u, "notused3"}});
  EXPECT_EQ(b.substr(108, 11), std::string("*@10.0.0.*\0", 11));
  // Patterns take 30 bytes each, so the tenth begins at 378. The array ends at 408, where notused1
  // starts.
  EXPECT_EQ(b.substr(108 + 9 * 30, 14), std::string("bob@192.0.2.1\0", 14));
  EXPECT_EQ(b.substr(452, 12), std::string("hello there\0", 12));
  // Four numbers of eight bytes run from 600 to 632, followed by eight of four bytes that end the
  // record at 664.
  for (int i = 0; i < 4; i++) EXPECT_EQ(le_at(b, 600 + 8 * i, 8), 0x0101010101010101ull * (i + 1));
  for (int i = 0; i < 8; i++) EXPECT_EQ(le_at(b, 632 + 4 * i, 4), 0x10u + i);
  // The session slots, pointer slots and padding are stored as zeros.
  const std::pair<size_t, size_t> zero[] = {
      {46, 2},  {52, 4},   {56, 4},  {60, 4},  {68, 4},  {72, 4},  {80, 4},  {84, 4},  {88, 4},
      {92, 4},  {412, 4},  {416, 4}, {420, 4}, {424, 4}, {428, 4}, {432, 4}, {436, 4}, {440, 4},
      {448, 4}, {486, 14}, {500, 4}, {508, 4}, {512, 4}, {528, 4}, {532, 4}, {536, 8}, {544, 4},
      {548, 4}, {556, 4},  {560, 4}, {564, 4}, {568, 8}, {576, 4}, {580, 4}, {584, 8}, {592, 8}};
  for (auto [off, len] : zero) EXPECT_EQ(b.substr(off, len), std::string(len, '\0')) << "offset " << off;
}

TEST_F(UserFile, HandMadeRecordReadsBackWithoutTheSessionSlots) {
  // Two zeroed records: the first stays a free slot, so what is read from the second also shows
  // how positions and numbers are derived from the slot.
  std::string b(2 * 664, '\0');
  size_t r = 664;  // the second record
  memcpy(&b[r + 0], "Carol", 5);
  memcpy(&b[r + 14], "abcdefghijklm", 13);
  memcpy(&b[r + 32], "cid", 3);
  // Writes a number lowest byte first, relative to the second record. put(76, 1023, 4), for
  // example, stores FF 03 00 00.
  auto put = [&](size_t off, uint64_t v, size_t len) {
    for (size_t i = 0; i < len; i++) b[r + off + i] = static_cast<char>(v >> (8 * i));
  };
  put(48, 0xC0000201, 4);
  put(52, 0xFFFF, 2);      // runtime: ignored
  put(68, 0xFFFFFFFF, 4);  // status: ignored
  put(64, 1600000000, 4);
  put(76, 1023, 4);
  put(84, 0xDEADBEEF, 4);  // pointer slot: ignored
  put(96, 5 * 664, 8);     // a wrong stored offset
  put(104, 1600000001, 4);
  memcpy(&b[r + 108 + 30], "*@192.0.2.*", 11);
  put(444, OPTION_EXTRA, 4);
  memset(&b[r + 452], 'T', 34);  // tagline without a terminator
  memset(&b[r + 486], 'L', 14);  // last_ident: runtime
  put(504, 1600000002, 4);
  put(516, 2, 4);
  put(532, 0xCAFEBABE, 4);  // quota pointer slot: ignored
  write_file(userfile, b);
  open_files();

  // The name is stored as Carol and asked for in capitals: lookups ignore case, and the record
  // keeps its own spelling.
  user_record *u = user_findbyname("CAROL");
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->user, "Carol");
  EXPECT_STREQ(u->pass, "abcdefghijklm");
  EXPECT_STREQ(u->ident, "cid");
  EXPECT_EQ(u->host, 0xC0000201u);
  EXPECT_EQ(u->time, 1600000000);
  EXPECT_EQ(u->level, 1023);  // kept as stored
  EXPECT_EQ(u->offset, 664);  // the position read, not the stored value
  EXPECT_EQ(u->idle, 1600000001);
  EXPECT_STREQ(u->matchip[0], "");
  EXPECT_STREQ(u->matchip[1], "*@192.0.2.*");
  EXPECT_EQ(u->options, OPTION_EXTRA);
  // The 34 stored bytes have no terminator; reading cuts them to 31 characters and ends the
  // string.
  EXPECT_EQ(strlen(u->tagline), 31u);
  EXPECT_EQ(u->logoff_time, 1600000002);
  EXPECT_EQ(u->num_logins, 2u);
  // An owner number is the configured start, 10000 here, plus the slot, which is 1.
  EXPECT_EQ(user_getuid(u), 10001);
  // Writing it back lands at its real position; the session slots read are not carried.
  ASSERT_EQ(user_update(u), 0);
  std::string back = read_file(userfile);
  // The wrong offset of 3320 put into the file is replaced by the true position once the record is
  // written.
  EXPECT_EQ(le_at(back, 664 + 96, 8), 664u);
  for (auto [off, len] : {std::pair<size_t, size_t>{52, 2}, {68, 4}, {84, 4}, {486, 14}, {532, 4}})
    EXPECT_EQ(back.substr(664 + off, len), std::string(len, '\0')) << "offset " << off;
}

TEST_F(UserFile, EmptyFileAppendsAndFreeSlotsAreReused) {
  open_files();
  EXPECT_EQ(user_findbyname("alice"), nullptr);
  EXPECT_EQ(user_findbyuid(10000), nullptr);
  // add_user() returns the position of the new record, so an empty file gives 0 and later users
  // follow at steps of 664.
  EXPECT_EQ(add_user("alice"), 0);
  EXPECT_EQ(add_user("bob"), 664);
  EXPECT_EQ(add_user("carol"), 2 * 664);

  user_record *b = user_findbyname("bob");
  ASSERT_NE(b, nullptr);
  b->user[0] = 0;  // deleted
  ASSERT_EQ(user_update(b), 0);
  EXPECT_EQ(user_findbyname("bob"), nullptr);
  EXPECT_EQ(user_findbyname(""), nullptr);  // a free slot is nobody

  // dave gets the slot bob left, so the file does not grow. He also takes over bob's owner number,
  // 10001, because that depends on the slot.
  EXPECT_EQ(add_user("dave"), 664);
  EXPECT_EQ(read_file(userfile).size(), 3u * 664);
  EXPECT_EQ(user_getuidbyname("dave"), 10001);
  EXPECT_EQ(user_getuidbyname("nobody-here"), -1);
  user_record *d = user_findbyuid(10001);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->user, "dave");

  int names = 0, slots = 0;
  // An argument of 1 starts the walk at the first record and 0 continues it, until a null ends it.
  // Slots and names are counted apart because a record with an empty name is a slot but no user.
  for (user_record *r = user_dumpall(1); r; r = user_dumpall(0)) {
    slots++;
    if (r->user[0]) names++;
  }
  EXPECT_EQ(slots, 3);
  EXPECT_EQ(names, 3);
}

TEST_F(UserFile, UpdateRefusesAnOffsetOffTheRecordGrid) {
  open_files();
  add_user("alice");
  std::string before = read_file(userfile);
  user_record *a = user_findbyname("alice");
  ASSERT_NE(a, nullptr);
  strcpy(a->tagline, "changed");
  // 100 lies inside the first record and -1 before the file. Writing at either would damage
  // records or fail halfway, so both must be refused, and the comparison at the end shows that
  // nothing was written.
  a->offset = 100;
  EXPECT_LT(user_update(a), 0);
  a->offset = -1;
  EXPECT_LT(user_update(a), 0);
  EXPECT_EQ(read_file(userfile), before);
}

TEST_F(UserFile, OwnerNumbersNeedUseridstartOfAHundred) {
  open_files();
  add_user("alice");
  // Just below the limit no number is given out at all. The number is worked out at the time of
  // the call, so the same record gets one as soon as the setting reaches 100.
  server_useridstart = 99;
  user_record *a = user_findbyname("alice");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(user_getuid(a), -1);
  EXPECT_EQ(user_getuidbyname("alice"), -1);
  EXPECT_EQ(user_getgidbyname("alice"), -1);
  server_useridstart = 100;
  EXPECT_EQ(user_getuid(a), 100);
  EXPECT_EQ(user_getuidbyname("ALICE"), 100);
  EXPECT_EQ(user_getgidbyname("alice"), -1);  // no current group outside a session
}

TEST_F(UserFile, OwnerNamesAndTheirCache) {
  open_files();
  // Of the 210 users, u5 to u204 fill the cache, u205 to u207 serve as the probes afterwards, and
  // u0 and u1 are used for the plain lookups.
  for (int i = 0; i < 210; i++) add_user(("u" + std::to_string(i)).c_str());
  user_record *b = user_findbyname("u1");
  b->user[0] = 0;
  ASSERT_EQ(user_update(b), 0);

  // user_get_username() takes an owner number, user_get_name_by_uid() the bare record index.
  // Numbers that match no record give nobody, but a free slot inside the file gives its empty
  // name.
  EXPECT_STREQ(user_get_username(65535), "nobody");
  EXPECT_STREQ(user_get_username(9999), "nobody");
  EXPECT_STREQ(user_get_username(10000 + 500), "nobody");  // past the end
  EXPECT_STREQ(user_get_username(10001), "");              // a free slot
  EXPECT_STREQ(user_get_username(10000), "u0");
  EXPECT_EQ(user_get_name_by_uid(-1), nullptr);

  // Changes a name directly in the file, terminator included, so the user code has no chance to
  // update its cache. The answer to a later lookup then tells where it came from.
  auto rename_behind = [&](int index, const char *name) {
    int fd = open(userfile.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, name, strlen(name) + 1, index * 664), static_cast<ssize_t>(strlen(name) + 1));
    close(fd);
  };
  // Fill every slot of the cache with records no other lookup used.
  for (int i = 5; i < 205; i++) ASSERT_STREQ(user_get_name_by_uid(i), ("u" + std::to_string(i)).c_str());
  // A name looked up again comes from the cache, not the file.
  EXPECT_STREQ(user_get_name_by_uid(205), "u205");
  rename_behind(205, "zz");
  EXPECT_STREQ(user_get_name_by_uid(205), "u205");
  // In a full cache a new name takes the last slot, so the one there is read again.
  EXPECT_STREQ(user_get_name_by_uid(206), "u206");
  rename_behind(206, "yy");
  // This lookup takes the last cache slot from u206, which forces the next one to go to the file
  // and find the new name.
  EXPECT_STREQ(user_get_name_by_uid(207), "u207");
  EXPECT_STREQ(user_get_name_by_uid(206), "yy");
}

TEST_F(UserFile, BadlySizedFileIsRefusedAndLeftAlone) {
  // 17 bytes beyond one record: the size is no multiple of 664, so this cannot be a whole user
  // file.
  std::string junk(664 + 17, 'x');
  write_file(userfile, junk);
  // A mode unlike the 0600 given to new files, so that an open which resets the permissions before
  // refusing would be caught.
  chmod(userfile.c_str(), 0644);
  EXPECT_LT(user_open(), 0);
  EXPECT_FALSE(user_isopen());
  EXPECT_EQ(read_file(userfile), junk);
  EXPECT_EQ(file_mode(userfile), 0644u);
}

TEST_F(UserFile, CreatedFilesAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 nothing is taken away from the requested mode, while 0277 would take the
  // owner's write bit and leave 0400. The result must be 0600 in both cases, so creation cannot
  // rely on the mask.
  for (mode_t mask : {mode_t(0), mode_t(0277)}) {
    // The mode of an existing file would prove nothing, so both are removed and have to be created
    // again.
    unlink(userfile.c_str());
    unlink(quotafile.c_str());
    mode_t old = umask(mask);
    int ru = user_open();
    int rq = quota_open();
    // The mask belongs to the whole process and is put back before the checks, since a failing
    // ASSERT leaves the test at once.
    umask(old);
    ASSERT_EQ(ru, 0);
    ASSERT_EQ(rq, 0);
    EXPECT_EQ(file_mode(userfile), 0600u) << "umask " << mask;
    EXPECT_EQ(file_mode(quotafile), 0600u) << "umask " << mask;
    user_close();
    quota_quit();
  }
}

TEST(UserName, ValidityRules) {
  // Twelve characters are the limit. Single dots are fine but two in a row are not, and
  // separators, blanks, quotes and control characters are refused.
  const struct {
    const char *name;
    int ok;
  } cases[] = {
      {"alice", 1}, {"Bob_2-x.y", 1}, {"twelve_chars", 1}, {"thirteen_char", 0}, {"", 0},      {"a/b", 0},
      {"..", 0},    {"a..b", 0},      {"a b", 0},          {"a\tb", 0},          {"a\x01", 0}, {"a|b", 0},
      {"a,b", 0},   {"a'b", 0},       {"a\"b", 0},         {"a\x7f", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(user_name_valid(c.name) != 0, c.ok != 0) << c.name;
  EXPECT_EQ(user_name_valid(nullptr), 0);
}

TEST_F(UserFile, AddRefusesAnInvalidName) {
  open_files();
  user_record r{};
  strcpy(r.user, "a/b");
  EXPECT_EQ(user_addnew(&r), 0);
  r.user[0] = 0;
  EXPECT_EQ(user_addnew(&r), 0);
  // The name is checked before anything is written, so the file stays empty.
  EXPECT_EQ(read_file(userfile).size(), 0u);
}

// ---- the password check ----

class Login : public AccountTest {
 protected:
  // A temporary file in place of the user log, so that the tests can read back what a login wrote.
  FILE *userlog = nullptr;

  void SetUp() override {
    AccountTest::SetUp();
    open_files();
    userlog = tmpfile();
    log_fileuser = userlog;
  }
  void TearDown() override {
    // The log pointer is cleared before the file is closed, so nothing can write to a closed
    // stream in between.
    log_fileuser = nullptr;
    if (userlog) fclose(userlog);
    // Global patterns outlive a test and would change which addresses the next one accepts.
    misc_patt_free(&global_patts);
    AccountTest::TearDown();
  }
  // Flushes first so that buffered lines are included, then reads from the start. The result is
  // the log since SetUp(), not just what is new since the last call.
  std::string logged() {
    fflush(userlog);
    rewind(userlog);
    std::string s;
    int c;
    while ((c = fgetc(userlog)) != EOF) s += static_cast<char>(c);
    return s;
  }
  // Builds a session as it stands before the password check, with an offset of -1 because no
  // record is attached yet. The structure starts zeroed and the copies stop one byte short, so
  // long names still end properly.
  login_node session(const char *name, const char *ident = "bob", uint32_t host = 0x0A000007) {
    login_node s{};
    strncpy(s.account.user, name, sizeof(s.account.user) - 1);
    strncpy(s.account.ident, ident, sizeof(s.account.ident) - 1);
    s.account.host = host;
    s.port = 4000;
    s.account.offset = -1;
    return s;
  }
  void set_patterns(const char *user, std::vector<const char *> patts) {
    user_record *u = user_findbyname(user);
    ASSERT_NE(u, nullptr);
    // Overwrites as many slots as there are patterns and leaves the rest as they were. A caller
    // that wants fewer than before has to clear the array first.
    for (size_t i = 0; i < patts.size(); i++) strcpy(u->matchip[i], patts[i]);
    ASSERT_EQ(user_update(u), 0);
  }
  void release(login_node &s) {
    // A refused login holds no quota record, so this can be called after either outcome.
    if (s.quota) quota_exit(&s);
  }
};

TEST_F(Login, PasswordTable) {
  add_user("alice", "Sesame99");
  const struct {
    const char *user;
    const char *pass;
    int ok;
  } cases[] = {
      {"alice", "Sesame99", 1},    {"ALICE", "Sesame99", 1},  // names compare without case
      {"alice", "Sesame99xyz", 1},                            // only eight characters count
      {"alice", "Sesame9", 0},     {"alice", "sesame99", 0}, {"alice", "", 0}, {"nobody", "Sesame99", 0},
  };
  for (const auto &c : cases) {
    login_node s = session(c.user);
    EXPECT_EQ(user_pass(&s, c.pass), c.ok) << c.user << "/" << c.pass;
    release(s);
  }
  std::string log = logged();
  EXPECT_NE(log.find("FAILED LOGIN on alice from 10.0.0.7:4000 ident bob: incorrect password.\n"), std::string::npos);
  // Both failures return the same 0 to the caller; the log alone tells an unknown user from a
  // wrong password.
  EXPECT_NE(log.find("FAILED LOGIN on nobody from 10.0.0.7:4000 ident bob: no such user.\n"), std::string::npos);
  // Searching without the first letter covers both Sesame99 and sesame99.
  EXPECT_EQ(log.find("esame"), std::string::npos);  // no password reaches the log
}

TEST_F(Login, AcceptedLoginCopiesTheAccount) {
  add_user("Alice", "password", 1023);
  // The stored record gets recognisable values, so each one can be followed to its place in the
  // session. The data of the previous login must end up in the last_* fields before the current
  // login's values replace it.
  user_record *u = user_findbyname("alice");
  strcpy(u->tagline, "tag");
  strcpy(u->ident, "previd");
  u->host = 0x01020304;
  u->time = 111;
  u->logoff_time = 222;
  u->options = OPTION_EXTRA;
  ASSERT_EQ(user_update(u), 0);

  login_node s = session("alice");
  ASSERT_EQ(user_pass(&s, "password"), 1);
  EXPECT_STREQ(s.account.user, "Alice");
  EXPECT_EQ(s.account.level, -1);  // 1023 means every right
  EXPECT_EQ(s.account.offset, 0);
  EXPECT_STREQ(s.account.tagline, "tag");
  EXPECT_EQ(s.account.options, OPTION_EXTRA);
  EXPECT_STREQ(s.last_ident, "previd");
  EXPECT_EQ(s.last_host, 0x01020304u);
  EXPECT_EQ(s.last_login, 111);
  EXPECT_EQ(s.last_logout, 222);
  EXPECT_EQ(s.account.num_logins, 3u);
  EXPECT_GT(s.account.time, 0);
  ASSERT_NE(s.quota, nullptr);
  EXPECT_EQ(s.quota->ratio, 3);
  // One session holds the record, so its count is one.
  EXPECT_EQ(s.quota->ref_count, 1);
  EXPECT_EQ(user_findbyname("alice")->level, 1023);  // stored level unchanged
  release(s);
}

TEST_F(Login, FailedCryptNeverComparesClearText) {
  // A stored "hash" whose salt crypt() refuses: the clear text equal to it
  // must not log in.
  add_user("mallory", "x");
  user_record *u = user_findbyname("mallory");
  strcpy(u->pass, "!!plaintext");
  ASSERT_EQ(user_update(u), 0);
  login_node s = session("mallory");
  EXPECT_EQ(user_pass(&s, "!!plaintext"), 0);
  EXPECT_EQ(s.quota, nullptr);
  u = user_findbyname("mallory");
  // An empty stored hash must not turn into an account that opens with an empty password.
  strcpy(u->pass, "");
  ASSERT_EQ(user_update(u), 0);
  s = session("mallory");
  EXPECT_EQ(user_pass(&s, ""), 0);

  // user_crypt() works in place: the buffer brings the clear text and takes the hash. On failure
  // it is emptied, so a caller that overlooks the error has no password to save by mistake.
  char buf[32] = "clear-text";
  EXPECT_LT(user_crypt(buf, "!!"), 0);
  EXPECT_STREQ(buf, "");  // nothing plain is left to store
}

TEST_F(Login, NewSaltHashesVerify) {
  char buf[32] = "hunter22";
  ASSERT_EQ(user_crypt(buf, nullptr), 0);
  // Two characters of salt and eleven of hash, the traditional crypt() form.
  EXPECT_EQ(strlen(buf), 13u);
  const char *alphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  EXPECT_NE(strchr(alphabet, buf[0]), nullptr);
  EXPECT_NE(strchr(alphabet, buf[1]), nullptr);
  // crypt() takes the salt from the start of its second argument, so hashing the password against
  // the finished hash must give that hash again.
  EXPECT_STREQ(crypt("hunter22", buf), buf);
}

TEST_F(Login, AnonymousRule) {
  add_user("ftp", "realpass");
  login_node s = session("ftp");
  EXPECT_EQ(user_pass(&s, "guest@example.org"), 0);  // anonymous off
  // This refusal leaves no line in the log, unlike the wrong passwords in PasswordTable.
  EXPECT_EQ(logged(), "");
  server_anonymous = 1;
  s = session("ftp");
  EXPECT_EQ(user_pass(&s, "guest@example.org"), 1);
  EXPECT_STREQ(s.account.pass, "guest@examp");  // the first 11 characters
  release(s);
  s = session("FTP");  // other spellings are ordinary logins
  EXPECT_EQ(user_pass(&s, "guest@example.org"), 0);
  // The capital spelling still finds the ftp record, since names compare without case, but it has
  // to give that record's real password.
  s = session("FTP");
  EXPECT_EQ(user_pass(&s, "realpass"), 1);
  release(s);
}

TEST_F(Login, AddressPatterns) {
  add_user("bob", "password");
  server_usermatch = 1;
  const struct {
    std::vector<const char *> own;
    const char *global;
    int ok;
  } cases[] = {
      {{"*@10.0.0.*"}, nullptr, 1},          {{"BOB@10.0.0.*"}, nullptr, 0},  // own patterns are case-sensitive
      {{"BOB@10.0.0.*"}, "BOB@10.0.0.*", 1},                                  // global ones are not
      {{"*@192.0.2.*"}, nullptr, 0},         {{"", "", "bob@10.0.0.?"}, nullptr, 1}, {{}, nullptr, 0},
  };
  for (const auto &c : cases) {
    user_record *u = user_findbyname("bob");
    memset(u->matchip, 0, sizeof(u->matchip));
    ASSERT_EQ(user_update(u), 0);
    set_patterns("bob", c.own);
    misc_patt_free(&global_patts);
    if (c.global) misc_patt_add(&global_patts, PATT_GLOBALMATCH, strdup(c.global));
    login_node s = session("bob");
    EXPECT_EQ(user_pass(&s, "password"), c.ok) << (c.own.empty() ? "" : c.own[0]);
    EXPECT_EQ(s.status & LOGIN_ST_NOCAP, 0u);
    release(s);
  }
  EXPECT_NE(logged().find("FAILED LOGIN on bob from 10.0.0.7:4000 ident bob: no IP pattern.\n"), std::string::npos);

  // nocapip patterns mark the session; with usermatch off nothing is checked.
  misc_patt_free(&global_patts);
  misc_patt_add(&global_patts, PATT_NOCAPIP, strdup("*@10.0.0.*"));
  // The user's own pattern has to match as well, or the login would fail before the mark could be
  // seen.
  set_patterns("bob", {"*@10.*"});
  login_node s = session("bob");
  ASSERT_EQ(user_pass(&s, "password"), 1);
  EXPECT_NE(s.status & LOGIN_ST_NOCAP, 0u);
  release(s);
  // The nocapip pattern is still in place and would match, yet the session stays unmarked, because
  // with the check off no patterns are looked at.
  server_usermatch = 0;
  set_patterns("bob", {"nomatch@1.1.1.1"});
  s = session("bob");
  ASSERT_EQ(user_pass(&s, "password"), 1);
  EXPECT_EQ(s.status & LOGIN_ST_NOCAP, 0u);
  release(s);
}

TEST_F(Login, IdenTextReplacesIdentAndAddress) {
  add_user("bob", "password");
  server_usermatch = 1;
  set_patterns("bob", {"carol@192.168.1.5"});
  login_node s = session("bob");
  s.status |= LOGIN_ST_IDEN;
  s.auth = strdup("carol@192.168.1.5");
  ASSERT_EQ(user_pass(&s, "password"), 1);
  EXPECT_STREQ(s.account.ident, "carol");
  EXPECT_EQ(s.account.host, 0xC0A80105u);
  EXPECT_EQ(s.auth, nullptr);
  release(s);

  s = session("bob");
  s.status |= LOGIN_ST_IDEN;
  s.auth = strdup("dave@192.168.1.6");
  EXPECT_EQ(user_pass(&s, "password"), 0);
  // The text is used up by a refused login just as by an accepted one, and the pointer is null
  // afterwards. The log line names the replaced address and ident, not those of the connection.
  EXPECT_EQ(s.auth, nullptr);
  EXPECT_NE(logged().find("from 192.168.1.6:4000 ident dave: no IP pattern."), std::string::npos);
}

}  // namespace
