// User file and user records; password check and address match at login.
#include "user.h"
// Before the system headers: <unistd.h> declares a function named group_member.
#include "group_record.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <crypt.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "dbutil.h"
#include "global.h"
#include "log.h"
#include "misc.h"
#include "quota.h"
#include "weft.h"
#include "weft_misc.h"

namespace {

// Keeps the user accounts in a file of fixed-size records and decides whether a login is accepted.
// A record's index gives its file position and, added to server_useridstart, its uid, so a record
// must keep its place. user_open has to succeed first; lookups then decode records into static
// copies, and user_update writes a record back at the offset found in it. user_pass ties this
// together: it finds the record, checks password and address, and fills the session's account.
weft_fd_owner user_db;        // the open user file
// Separate copies let a caller hold a user_dumpall result while it calls user_findbyname. The next
// call that uses the same copy overwrites it.
user_record user_find_copy;   // result of user_findbyname / user_findbyuid
user_record user_dump_copy;   // result of user_dumpall
user_record user_uid_copy;    // record read by user_get_name_by_uid
user_record user_index_copy;  // result of user_readindex
int64_t user_dump_next = 0;   // next index of user_dumpall

constexpr int USER_NAME_CACHE = 200;
// index is a record index, not a uid; -1 marks an empty slot.
struct name_slot {
  int32_t index = -1;
  std::string name;
};
std::array<name_slot, USER_NAME_CACHE> user_name_cache;

constexpr int USER_SCAN_CHUNK = 64;  // records per read while scanning

int64_t record_pos(int64_t index) { return index * USER_RECORD_SIZE; }

// Reads record index into rec: 1 read, 0 past the end, -1 error.
int read_record(int64_t index, user_record *rec) {
  unsigned char buf[USER_RECORD_SIZE];
  if (!user_db.valid() || index < 0) return 0;
  ssize_t n = dbutil_pread(user_db.get(), buf, sizeof(buf), record_pos(index));
  if (n < 0) return -1;
  // A partial record at the tail counts as the end of the file.
  if (n < USER_RECORD_SIZE) return 0;
  dbutil_user_decode(buf, rec);
  // The offset comes from the index, so that user_update can later write to the same place.
  rec->offset = record_pos(index);
  return 1;
}

// Walks the records in order; fn(index, raw record) returns true to stop.
// Returns the index it stopped at, -1 at the end, -2 on a read error.
template <class F>
int64_t scan_records(F fn) {
  // Callers check that user_db is open before they start a walk.
  std::vector<unsigned char> buf(USER_RECORD_SIZE * USER_SCAN_CHUNK);
  int64_t index = 0;
  for (;;) {
    // With 130 records the reads start at index 0, 64 and 128; the third brings only 2 records and
    // ends the walk.
    ssize_t n = dbutil_pread(user_db.get(), buf.data(), buf.size(), record_pos(index));
    if (n < 0) return -2;
    int whole = static_cast<int>(n / USER_RECORD_SIZE);
    for (int i = 0; i < whole; i++, index++)
      if (fn(index, buf.data() + i * USER_RECORD_SIZE)) return index;
    if (static_cast<size_t>(n) < buf.size()) return -1;
  }
}

// dst must hold sizeof(user_disk::user) bytes. The terminator is forced because the stored field
// need not contain one.
void copy_name(char *dst, const unsigned char *raw) {
  memcpy(dst, raw + offsetof(user_disk, user), sizeof(user_disk::user));
  dst[USER_NAME_MAX + 1] = 0;
}

// Takes the address in host byte order: 0x7F000001 gives 127.0.0.1. The buffer is static, so use
// it only once in a print call.
const char *dotted(uint32_t host) {
  static char buf[16];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
  return buf;
}

// Reverse of dotted. Text that does not parse gives all ones, which dotted prints as
// 255.255.255.255.
uint32_t parse_dotted(const char *text) {
  in_addr a{};
  if (inet_aton(text, &a) == 0) return 0xFFFFFFFFu;
  return ntohl(a.s_addr);
}

// dst needs max + 1 bytes; longer text is cut.
void copy_text(char *dst, const char *src, size_t max) {
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

// ---- the user file ----

int user_open() {
  if (!server_userfile || !*server_userfile) {
    consolef("[user] no userfile configured\n");
    return -1;
  }
  // Dropped first, so after a failed reopen user_isopen gives 0 and not the earlier file.
  user_db.reset();
  struct stat st;
  // This stat only decides whether the message is printed; the open below does not depend on it.
  if (stat(server_userfile, &st) < 0 && errno == ENOENT)
    consolef("server_userfile \"%s\" doesn't exist, creating.\n", server_userfile);
  // Held locally until every check has passed; only then does it become user_db.
  weft_fd_owner fd(dbutil_open_private(server_userfile, nullptr));
  if (!fd.valid()) {
    perror("Failed to open server_userfile");
    return -1;
  }
  if (fstat(fd.get(), &st) < 0) {
    perror("Failed to open server_userfile");
    return -1;
  }
  switch (db_check_login(server_userfile, st.st_size, fd.get())) {
    case DB_CURRENT: break;
    case DB_UPGRADED: fd.reset(); return user_open();  // the new file under the old name
    case DB_DECLINED: return -2;
    case DB_REFUSED: return -1;
  }
  // A damaged file is refused whole, before anything is written to it.
  if (dbutil_check_records(fd.get(), st.st_size, USER_RECORD_SIZE, dbutil_user_fault, "user", server_userfile) < 0)
    return -1;
  user_db = std::move(fd);
  user_dump_next = 0;
  return 0;
}

void user_load() {
  // A declined upgrade (-2) ends the process with status 0, other failures with 1.
  if (int r = user_open(); r < 0) exit(r == -2 ? 0 : 1);
}

void user_close() {
  consolef("Closing server_userfile\n");
  user_db.reset();
}

int user_isopen() { return user_db.valid(); }

int user_count() {
  if (!user_db.valid()) return -1;
  struct stat st;
  if (fstat(user_db.get(), &st) < 0) return -1;
  return static_cast<int>(st.st_size / USER_RECORD_SIZE);
}

// Compares only the name field of the raw records, then reads the match again to decode it. Free
// slots have an empty name and are skipped. The result shares its copy with user_findbyuid.
user_record *user_findbyname(const char *name) {
  if (!user_db.valid() || !name || !*name) return nullptr;
  int64_t found = scan_records([&](int64_t, const unsigned char *raw) {
    char stored[sizeof(user_disk::user)];
    copy_name(stored, raw);
    return stored[0] && mystrccmp(stored, name) == 0;
  });
  if (found == -2) {
    perror("user_findbyname(read)");
    return nullptr;
  }
  if (found < 0) return nullptr;
  if (read_record(found, &user_find_copy) != 1) return nullptr;
  return &user_find_copy;
}

// Reverse of user_getuid: with server_useridstart 1000, uid 1005 is record 5. A free slot gives
// null.
user_record *user_findbyuid(int uid) {
  if (uid < server_useridstart || uid >= 0xFFFF) return nullptr;
  if (read_record(uid - server_useridstart, &user_find_copy) != 1) return nullptr;
  if (!user_find_copy.user[0]) return nullptr;
  return &user_find_copy;
}

user_record *user_readindex(int index) {
  if (read_record(index, &user_index_copy) != 1) return nullptr;
  return &user_index_copy;
}

// Uniqueness of the name is up to the caller; only user_name_valid is applied here. On success
// record->offset tells where the record went.
int user_addnew(user_record *record) {
  if (!user_db.valid()) return 0;
  if (!user_name_valid(record->user)) {
    consolef("[user] refusing to add a user with the name '%s'\n", record->user);
    return 0;
  }
  // A zero first byte marks a free slot; the first one is taken before the file grows.
  int64_t slot = scan_records([](int64_t, const unsigned char *raw) { return raw[0] == 0; });
  if (slot == -2) {
    perror("lseek(rewind)");
    return 0;
  }
  bool reuse = slot >= 0;
  if (!reuse) {
    struct stat st;
    if (fstat(user_db.get(), &st) < 0) {
      perror("lseek(end)");
      return 0;
    }
    // The division rounds down, so an append overwrites a partial record at the tail and stays
    // aligned.
    slot = st.st_size / USER_RECORD_SIZE;
  }
  if (reuse)
    consolef("Found previously deleted user, adding %s\n", record->user);
  else
    consolef("User %s appended.\n", record->user);
  record->offset = record_pos(slot);
  unsigned char buf[USER_RECORD_SIZE];
  dbutil_user_encode(record, buf);
  if (dbutil_pwrite(user_db.get(), buf, sizeof(buf), record->offset) < 0) {
    perror(reuse ? "write(new_user)" : "write(append)");
    return 0;
  }
  return 1;
}

// Replaces the whole record. Offset 0 passes the check and means the first record, so a record
// must get its offset from a lookup or from user_addnew before it comes here.
int user_update(const user_record *record) {
  consolef("User_update at %ld\n", static_cast<long>(record->offset));
  if (record->offset < 0 || record->offset % USER_RECORD_SIZE != 0) {
    consolef("INCORRECT OFFSET for user %s!!!\n", record->user);
    return -1;
  }
  if (!user_db.valid()) return -1;
  unsigned char buf[USER_RECORD_SIZE];
  dbutil_user_encode(record, buf);
  if (dbutil_pwrite(user_db.get(), buf, sizeof(buf), record->offset) < 0) {
    perror("user_update(write())");
    return -1;
  }
  return 0;
}

int user_scan(int (*visit)(const user_record *record, void *arg), void *arg) {
  if (!user_db.valid()) {
    errno = EBADF;
    return -1;
  }
  // One record serves all visits, so a visitor must copy what it wants to keep.
  user_record rec;
  int64_t end = scan_records([&](int64_t index, const unsigned char *raw) {
    dbutil_user_decode(raw, &rec);
    rec.offset = record_pos(index);
    // The senses differ: visit returns 0 to stop, the walk stops on true. Stopping early still
    // makes user_scan return 0.
    return visit(&rec, arg) == 0;
  });
  return end == -2 ? -1 : 0;
}

// There is one cursor for all callers. It moves only after a good read, so after an error the next
// call tries the same index again; end and error both give null.
user_record *user_dumpall(int rewind) {
  if (rewind) user_dump_next = 0;
  int r = read_record(user_dump_next, &user_dump_copy);
  if (r < 0) perror("user_dumpall(read)");
  if (r != 1) return nullptr;
  user_dump_next++;
  return &user_dump_copy;
}

// ---- names and owner numbers ----

int user_name_valid(const char *name) {
  if (!name) return 0;
  size_t len = strlen(name);
  if (len == 0 || len > USER_NAME_MAX) return 0;
  if (strstr(name, "..")) return 0;
  // Read as unsigned, so bytes above 127 pass; as negative chars they would fall below 32 and be
  // refused.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    if (*p < 32 || *p == 127) return 0;
    if (strchr("/ |,'\"`\\", *p)) return 0;
  }
  return 1;
}

user_session_hooks user_sessions = {nullptr, nullptr};

namespace {
// -1 means not looked up yet; user_program_ids then does it on first use.
int nobody_uid = -1, nobody_gid = -1;  // user_nobody_load
}  // namespace

void user_nobody_load() {
  struct passwd *pw = getpwnam("nobody");
  nobody_uid = pw ? static_cast<int>(pw->pw_uid) : 65534;
  nobody_gid = pw ? static_cast<int>(pw->pw_gid) : 65534;
}

// Starts from nobody and replaces each id only when a valid one exists. With server_useridstart
// 1000, record 5 and a group of gid 20 give 1005 and 1020. Without a usable uid the group is
// ignored too.
void user_program_ids(const user_record *account, const group *g, int *uid, int *gid) {
  if (nobody_uid < 0) user_nobody_load();
  *uid = nobody_uid;
  *gid = nobody_gid;
  int own = account ? user_getuid(account) : -1;
  if (own <= 0) return;
  *uid = own;
  // Added as long long, so a sum above INT32_MAX fails the range check instead of wrapping.
  long long in_tree = g ? static_cast<long long>(g->gid) + server_useridstart : 0;
  if (in_tree > 0 && in_tree <= INT32_MAX) *gid = static_cast<int>(in_tree);  // never root's group
}

// A server_useridstart below 100 turns own uids off, which keeps them out of the lowest system
// range. Otherwise the offset divided by the record size is the index.
int user_getuid(const user_record *record) {
  if (server_useridstart < 100) return -1;
  return server_useridstart + static_cast<int>(record->offset / USER_RECORD_SIZE);
}

// A live session counts only once it is logged in: before that its record
// holds no position in the user file.
static login_node *user_live(const char *name) {
  login_node *t = user_sessions.find ? user_sessions.find(name) : nullptr;
  return t && (t->status & LOGIN_ST_LOGGEDIN) ? t : nullptr;
}

// A logged-in session answers from memory, since user_pass copied the stored offset into its
// account; otherwise the file is scanned.
int user_getuidbyname(const char *name) {
  if (server_useridstart < 100) return -1;
  login_node *t = user_live(name);
  const user_record *rec = t ? &t->account : user_findbyname(name);
  if (!rec) return -1;
  return server_useridstart + static_cast<int>(rec->offset / USER_RECORD_SIZE);
}

// A stored record has no current group: only a live session gives one.
int user_getgidbyname(const char *name) {
  if (server_useridstart < 100) return -1;
  login_node *t = user_live(name);
  if (!t || !t->current_group) return -1;
  return server_useridstart + t->current_group->gid;
}

// Tries the system's accounts if server_lookupuid is set, then the user file, then the nobody
// text. The pointer may lead to static storage, so use it before the next lookup.
const char *user_get_username(int uid) {
  if (server_lookupuid) {
    struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
    if (pw && pw->pw_name) return pw->pw_name;
  }
  if (server_useridstart != 0 && uid >= server_useridstart && uid < 0xFFFF) {
    const char *name = user_get_name_by_uid(uid - server_useridstart);
    if (name) return name;
  }
  return server_nobody ? server_nobody : "nobody";
}

// Takes a record index, not a uid. A hit is answered without reading the file. The result may
// point into the cache or the static copy and holds only until the next call.
const char *user_get_name_by_uid(int index) {
  if (index < 0) return nullptr;
  int free_slot = -1;
  for (int k = 0; k < USER_NAME_CACHE; k++) {
    name_slot &s = user_name_cache[k];
    if (s.index < 0) {
      free_slot = k;
      continue;
    }
    if (s.index == index) {
      // Moves the hit to the front and shifts the slots before it down by one: a hit at 3 turns
      // 0,1,2,3 into 3,0,1,2.
      if (k > 0) std::rotate(user_name_cache.begin(), user_name_cache.begin() + k, user_name_cache.begin() + k + 1);
      return user_name_cache[0].name.c_str();
    }
  }
  if (read_record(index, &user_uid_copy) != 1) return nullptr;
  // Without an empty slot the last one is replaced, which spares names that were asked for again
  // and so moved forward.
  name_slot &s = user_name_cache[free_slot >= 0 ? free_slot : USER_NAME_CACHE - 1];
  s.index = index;
  s.name = user_uid_copy.user;
  return user_uid_copy.user;
}

// ---- login ----

int user_crypt(char *buffer, const char *salt) {
  char newsalt[3] = {};
  if (!salt) {
    srandom(static_cast<unsigned>(global_clock()));
    to64(newsalt, static_cast<unsigned long>(random()) & 0xFFF, 2);
    salt = newsalt;
  }
  const char *hash = crypt(buffer, salt);
  // crypt may report failure by null or by a text starting with '*', which must not pass for a
  // hash.
  if (!hash || hash[0] == '*' || !hash[0]) {
    // Never leave the clear text where a hash is expected.
    perror("crypt()");
    explicit_bzero(buffer, strlen(buffer));
    return -1;
  }
  // Cuts a longer hash, and pads a shorter one with zeros over the clear text. Text beyond
  // USER_PASS_MAX stays, so the caller has to wipe its buffer.
  strncpy(buffer, hash, USER_PASS_MAX);
  buffer[USER_PASS_MAX] = 0;
  return 0;
}

int check_nocapmatch(const char *text) {
  consolef("nocapmatch(%s)\n", text);
  if (misc_patt_match(global_patts, PATT_NOCAPIP, text)) {
    consolef("No capping IP, matched %s, excluding..\n", text);
    return 1;
  }
  return 0;
}

int user_ipmatch(const user_record *record, login_node *session) {
  char text[64];
  snprintf(text, sizeof(text), "%s@%s", session->account.ident, dotted(session->account.host));
  bool ok = false;
  for (int i = 0; i < USER_MATCHIP_NUM && !ok; i++) {
    const char *patt = record->matchip[i];
    if (patt[0] && fnmatch(patt, text, 0) == 0) {
      consolef("user_ipmatch(%s): valid pattern '%s'\n", record->user, patt);
      ok = true;
    }
  }
  if (!ok) {
    if (!misc_patt_match(global_patts, PATT_GLOBALMATCH, text)) {
      consolef("user_ipmatch(%d): failed all IP patterns\n", -1);
      return 0;
    }
    consolef("user_ipmatch(%d): valid GLOBAL pattern '%s'\n", -1, text);
  }
  if (check_nocapmatch(text)) session->status |= LOGIN_ST_NOCAP;
  return 1;
}

// The session keeps its own account until all checks have passed, apart from ident and host, which
// session->auth may replace before the address match.
int user_pass(login_node *session, const char *password) {
  // record points to the shared static copy, so user_findbyname and user_findbyuid must not run
  // again before its last use below.
  const user_record *record = user_findbyname(session->account.user);
  if (!record) {
    log_user("FAILED LOGIN on %s from %s:%d ident %s: no such user.\n", session->account.user,
             dotted(session->account.host), session->port, session->account.ident);
    return 0;
  }
  bool anonymous = strcmp(session->account.user, "ftp") == 0;
  if (anonymous && !server_anonymous) return 0;
  if (!anonymous) {
    // Must hold the clear text and then the hash: 3 characters still get 17 bytes, 40 get 41.
    std::vector<char> buf(std::max<size_t>(strlen(password) + 1, USER_PASS_MAX + 1), 0);
    memcpy(buf.data(), password, strlen(password));
    // The stored hash serves as the salt, because crypt reads the salt from its start.
    int failed = user_crypt(buf.data(), record->pass);
    bool same = !failed && strncmp(record->pass, buf.data(), USER_PASS_MAX) == 0;
    // Wiped before the result is looked at, so both outcomes clear it.
    explicit_bzero(buf.data(), buf.size());
    if (!same) {
      log_user("FAILED LOGIN on %s from %s:%d ident %s: incorrect password.\n", session->account.user,
               dotted(session->account.host), session->port, session->account.ident);
      return 0;
    }
  }
  if (!session->account.ident[0]) consolef("Haven't received ident yet!\n");
  if (server_usermatch) {
    if ((session->status & LOGIN_ST_IDEN) && session->auth) {
      const char *at = strchr(session->auth, '@');
      if (at) {
        size_t n = std::min<size_t>(static_cast<size_t>(at - session->auth), 12);
        memcpy(session->account.ident, session->auth, n);
        session->account.ident[n] = 0;
        session->account.host = parse_dotted(at + 1);
      }
      free(session->auth);
      // Cleared after the free so that a later attempt cannot use or free it again.
      session->auth = nullptr;
    }
    if (!user_ipmatch(record, session)) {
      log_user("FAILED LOGIN on %s from %s:%d ident %s: no IP pattern.\n", session->account.user,
               dotted(session->account.host), session->port, session->account.ident);
      return 0;
    }
  }
  // The session takes the stored account whole; who is connected, and when, stay its own.
  user_record account = *record;
  memcpy(account.ident, session->account.ident, sizeof(account.ident));
  account.host = session->account.host;
  account.logoff_time = session->account.logoff_time;
  if (anonymous) {
    // An anonymous session carries the typed text, cut to 11 characters, where other accounts have
    // the hash. Clearing first removes the rest of the stored value.
    memset(account.pass, 0, sizeof(account.pass));
    copy_text(account.pass, password, 11);
  }
  // Compared as unsigned because the field is signed; the old marker becomes -1 in the session.
  if (static_cast<uint32_t>(account.level) == USER_LEVEL_OLDALL) account.level = -1;
  account.idle = account.time = global_clock();
  // Taken from record, since account already holds the ident, host and time of this login.
  memcpy(session->last_ident, record->ident, sizeof(session->last_ident));
  session->last_host = record->host;
  session->last_login = record->time;
  session->last_logout = record->logoff_time;
  session->account = account;
  explicit_bzero(account.pass, sizeof(account.pass));
  quota_new(session);
  if (server_quotafile) quota_logincheck(session, record);
  return 1;
}
