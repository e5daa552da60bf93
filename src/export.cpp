// Export of the account database to "users.txt" and import back from it.
#include "export.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>
#include <unistd.h>

#include "dbutil.h"
#include "global.h"
#include "io.h"
#include "log.h"
#include "login.h"
#include "quota.h"
#include "user.h"
#include "weft_misc.h"
#include "weft_own.h"

namespace {

// Writes the accounts with their quota counters as lines of a keyword and a quoted value, and
// reads such a file back. One table of quota fields serves both directions: export prints each
// entry's lead, and import looks a key up by the same lead without its blanks. Import gathers one
// user at a time in a local user record and quota node, started by user_start and stored by
// user_end. Values outside an accepted block are read but dropped.
constexpr const char *EXPORT_FILE = "users.txt";
constexpr size_t KEYWORD_MAX = 1023;

// How a quota value is written ('%u', '%d', '%lu' of 32 bits, '%qu') and
// what it is stored in.
enum class conv { u, d, lu, qu };
enum class store { u32, s32, time, u64, s64 };

// Describes one quota value for both writing and reading. The offset is into quota_node in memory,
// not into the file record, and st must match the member's real type because the value is reached
// through a cast pointer.
struct qfield {
  const char *lead;  // the line up to the opening quote
  conv cv;
  store st;
  size_t off;
};

#define QF(lead, cv, st, field) \
  { lead, conv::cv, store::st, offsetof(quota_node, field) }
// Pastes the period into both the key and the member name, so QPERIOD(day) yields the key
// files_up_day bound to files_up_day, and eleven more pairs like it.
#define QPERIOD(P)                                                                                                   \
  QF("      files_up_" #P " ", u, u32, files_up_##P), QF("      bytes_up_" #P " ", qu, u64, bytes_up_##P),           \
      QF("    seconds_up_" #P " ", u, u32, seconds_up_##P),                                                          \
      QF("  highest_files_up_" #P " ", d, u32, highest_files_up_##P),                                                \
      QF("  highest_bytes_up_" #P " ", qu, u64, highest_bytes_up_##P),                                               \
      QF("   times_topup_" #P " ", d, u32, times_topup_##P), QF("      files_down_" #P " ", u, u32, files_down_##P), \
      QF("      bytes_down_" #P " ", qu, u64, bytes_down_##P),                                                       \
      QF("    seconds_down_" #P " ", u, u32, seconds_down_##P),                                                      \
      QF("  highest_files_down_" #P " ", d, u32, highest_files_down_##P),                                            \
      QF("  highest_bytes_down_" #P " ", qu, u64, highest_bytes_down_##P),                                           \
      QF("   times_topdown_" #P " ", d, u32, times_topdown_##P)

// The order here is the order of the lines in the export; import finds entries by key and does not
// depend on it. The blanks in a lead only align the text.
const qfield quota_fields[] = {
    QF("         daily ", lu, u32, daily),
    QF("    bytes_down ", qu, u64, bytes_down),
    QF("      bytes_up ", qu, u64, bytes_up),
    QF("         ratio ", d, s32, ratio),
    QF("    time_limit ", u, u32, time_limit),
    QF("      files_up ", u, u32, files_up),
    QF("    files_down ", u, u32, files_down),
    QF("    seconds_up ", u, u32, seconds_up),
    QF("  seconds_down ", u, u32, seconds_down),
    QF("   nuked_files ", u, u32, nuked_files),
    QF("   nuked_bytes ", qu, u64, nuked_bytes),
    QF("got_nuked_files ", u, u32, got_nuked_files),
    QF("got_nuked_bytes ", qu, u64, got_nuked_bytes),
    QPERIOD(day),
    QPERIOD(week),
    QPERIOD(month),
    QF("   time_on_day ", lu, time, time_on_day),
    QF("   time_on_week ", lu, time, time_on_week),
    QF("   time_on_month ", lu, time, time_on_month),
    QF("   time_on_alltime ", lu, time, time_on_alltime),
    QF("   last_nuked ", lu, time, last_nuked),
    QF("   login_times ", u, u32, login_times),
    QF("  credits ", qu, s64, credits),
};

#undef QPERIOD
#undef QF

// The key of a line: its lead without the blanks.
std::string field_key(const char *lead) {
  std::string k;
  for (const char *p = lead; *p; p++)
    if (*p != ' ') k += *p;
  return k;
}

// Widens any field to 64 bits for num_u. Signed 32-bit values pass through uint32_t, so -1 becomes
// 4294967295 and not a 64-bit pattern; the conversion chosen in the table decides how it is
// printed.
uint64_t field_get(const quota_node *q, const qfield &f) {
  const char *p = reinterpret_cast<const char *>(q) + f.off;
  switch (f.st) {
    case store::u32: return *reinterpret_cast<const uint32_t *>(p);
    case store::s32: return static_cast<uint32_t>(*reinterpret_cast<const int32_t *>(p));
    case store::time: return static_cast<uint32_t>(static_cast<int32_t>(*reinterpret_cast<const time_t *>(p)));
    case store::u64: return *reinterpret_cast<const uint64_t *>(p);
    case store::s64: return static_cast<uint64_t>(*reinterpret_cast<const int64_t *>(p));
  }
  return 0;
}

// The inverse of field_get. Parsing in 64 bits before narrowing lets a signed 32-bit field take
// both "-1" and "4294967295" as -1. Text without a leading number gives 0.
void field_set(quota_node *q, const qfield &f, const char *text) {
  char *p = reinterpret_cast<char *>(q) + f.off;
  switch (f.st) {
    case store::u32: *reinterpret_cast<uint32_t *>(p) = static_cast<uint32_t>(strtoll(text, nullptr, 10)); break;
    case store::s32: *reinterpret_cast<int32_t *>(p) = static_cast<int32_t>(strtoll(text, nullptr, 10)); break;
    case store::time: *reinterpret_cast<time_t *>(p) = static_cast<int32_t>(strtoll(text, nullptr, 10)); break;
    case store::u64: *reinterpret_cast<uint64_t *>(p) = my_atoq(text); break;
    // Negative credits are exported as a large unsigned number: -5 is written as
    // 18446744073709551611, and the cast turns it back into -5.
    case store::s64: *reinterpret_cast<int64_t *>(p) = static_cast<int64_t>(my_atoq(text)); break;
  }
}

// A value between single quotes, with the reader's escape before quotes and backslashes.
std::string quoted(const char *text) {
  std::string s = "'";
  for (const char *p = text; *p; p++) {
    // Both kinds of quote are escaped because read_token ends a value at either one: O'Neil is
    // written as 'O\'Neil'.
    if (*p == '\'' || *p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  s += '\'';
  return s;
}

void put_line(FILE *f, const char *lead, const std::string &value) { fprintf(f, "%s%s\r\n", lead, value.c_str()); }

std::string num_u(uint64_t v, conv cv) {
  char buf[32];
  switch (cv) {
    case conv::u: snprintf(buf, sizeof(buf), "'%u'", static_cast<unsigned>(v)); break;
    case conv::d: snprintf(buf, sizeof(buf), "'%d'", static_cast<int>(static_cast<uint32_t>(v))); break;
    // Cut to 32 bits first, since unsigned long may be 64 bits wide and would print more than the
    // stored value.
    case conv::lu: snprintf(buf, sizeof(buf), "'%lu'", static_cast<unsigned long>(static_cast<uint32_t>(v))); break;
    case conv::qu: snprintf(buf, sizeof(buf), "'%llu'", static_cast<unsigned long long>(v)); break;
  }
  return buf;
}

// Times are written as unsigned 32-bit numbers, and the readers narrow them to int32_t again, so a
// negative time survives the round trip.
std::string num_time(time_t t) { return num_u(static_cast<uint32_t>(static_cast<int32_t>(t)), conv::lu); }

// Writes one block. user_start has to come first and user_end last, because import opens a user at
// the one and stores it at the other.
void export_one(FILE *f, const user_record *u, const quota_node *q) {
  put_line(f, "user_start     ", quoted(u->user));
  put_line(f, "          pass ", quoted(u->pass));
  put_line(f, "          time ", num_time(u->time));
  put_line(f, "         level ", num_u(static_cast<uint32_t>(u->level), conv::u));
  put_line(f, "          idle ", num_time(u->idle));
  for (int i = 0; i < USER_MATCHIP_NUM; i++) {
    char lead[32];
    // Patterns are numbered from 1 in the file and from 0 in the array. The padding keeps the
    // values in one column.
    snprintf(lead, sizeof(lead), "   pattern_%-3d ", i + 1);
    // An empty slot is written as 'NA', which import turns back into an empty string.
    put_line(f, lead, u->matchip[i][0] ? quoted(u->matchip[i]) : std::string("'NA'"));
  }
  put_line(f, "       options ", num_u(u->options, conv::u));
  put_line(f, "       tagline ", quoted(u->tagline));
  put_line(f, "    num_logins ", num_u(u->num_logins, conv::u));
  put_line(f, "   num_uploads ", num_u(u->num_uploads, conv::u));
  put_line(f, " num_downloads ", num_u(u->num_downloads, conv::u));
  for (const qfield &fl : quota_fields) put_line(f, fl.lead, num_u(field_get(q, fl), fl.cv));
  put_line(f, "user_end   ", quoted(u->user));
}

// ---- the reader ----

// One keyword, in the form of get_keyword, except that bytes inside quotes
// are taken as they stand (only the backslash escape applies), so a value
// holding "#" or control bytes reads back as it was written: a reader of its
// own for that reason. 0 with a keyword, -1 once the end is read outside quotes.
int read_token(FILE *f, std::string &out) {
  out.clear();
  int c;
  do {
    c = get_char(f);
    if (c == -1) return -1;
  } while (c == ' ');
  // Bytes beyond the limit are still consumed but not kept, so the rest of an overlong value is
  // not taken for the next token.
  auto keep = [&](int ch) {
    if (out.size() < KEYWORD_MAX) out += static_cast<char>(ch);
  };
  for (;;) {
    if (c == -1) return -1;
    // A quoted part is added to the token and scanning goes on after it, so an empty pair of
    // quotes still gives a token, with no text in it.
    if (c == '\'' || c == '"') {
      for (;;) {
        int d = getc(f);
        // The end of the file inside quotes leaves only this inner loop; the next get_char then
        // meets the end and the call returns -1.
        if (d == EOF || d == '\'' || d == '"') break;
        if (d == '\\') {
          d = getc(f);
          if (d == EOF) break;
        }
        keep(d);
      }
    } else if (c == ',' || c == ';' || c == '{' || c == '}') {
      // A separator is a token of its own. When it follows other text it is pushed back for the
      // next call, so "a;b" reads as "a", ";" and "b".
      if (out.empty()) {
        keep(c);
      } else {
        ungetc(c, f);
      }
      return 0;
    } else if (isalnum(c) && c < 128) {
      // Bytes of 128 and above are kept only inside quotes; outside they end the token.
      keep(c);
    } else if (c == ':' || c == '_' || c == '|' || c == '~') {
      keep(c);
    } else {
      // Any other character ends the token and is consumed with it. A minus sign is one of these,
      // which is why negative numbers have to be quoted.
      return 0;
    }
    c = get_char(f);
  }
}

bool key_is(const std::string &key, const char *name) { return mystrccmp(key.c_str(), name) == 0; }

const qfield *quota_field_of(const std::string &key) {
  for (const qfield &f : quota_fields)
    if (key_is(key, field_key(f.lead).c_str())) return &f;
  return nullptr;
}

// The user field a key names.
enum ufield { U_NOFIELD, U_PASS, U_TIME, U_LEVEL, U_IDLE, U_OPTIONS, U_TAGLINE, U_LOGINS, U_UPLOADS, U_DOWNLOADS };

ufield user_field_of(const std::string &key) {
  static const struct {
    const char *name;
    ufield f;
  } table[] = {{"pass", U_PASS},         {"time", U_TIME},           {"level", U_LEVEL},
               {"idle", U_IDLE},         {"options", U_OPTIONS},     {"tagline", U_TAGLINE},
               {"num_logins", U_LOGINS}, {"num_uploads", U_UPLOADS}, {"num_downloads", U_DOWNLOADS}};
  for (const auto &e : table)
    if (key_is(key, e.name)) return e.f;
  return U_NOFIELD;
}

// Clears the whole field, then copies at most max bytes and drops the rest silently. max must not
// exceed size, and it must be smaller for a terminator to be certain.
void copy_cut(char *dst, size_t size, const std::string &value, size_t max) {
  memset(dst, 0, size);
  memcpy(dst, value.data(), std::min(value.size(), max));
}

void user_field_set(user_record *u, ufield f, const std::string &v) {
  const char *t = v.c_str();
  switch (f) {
    case U_PASS: copy_cut(u->pass, sizeof(u->pass), v, USER_PASS_MAX); break;
    case U_TIME: u->time = static_cast<int32_t>(strtoll(t, nullptr, 10)); break;
    // The level is exported as an unsigned number, so it is read as one and cast back: 4294967295
    // becomes -1.
    case U_LEVEL: u->level = static_cast<int32_t>(static_cast<uint32_t>(strtoull(t, nullptr, 10))); break;
    case U_IDLE: u->idle = static_cast<int32_t>(strtoll(t, nullptr, 10)); break;
    case U_OPTIONS: u->options = static_cast<uint32_t>(strtoll(t, nullptr, 10)); break;
    case U_TAGLINE: copy_cut(u->tagline, sizeof(u->tagline), v, USER_TAGLINE_MAX + 1); break;
    case U_LOGINS: u->num_logins = static_cast<uint32_t>(strtoll(t, nullptr, 10)); break;
    case U_UPLOADS: u->num_uploads = static_cast<uint32_t>(strtoll(t, nullptr, 10)); break;
    case U_DOWNLOADS: u->num_downloads = static_cast<uint32_t>(strtoll(t, nullptr, 10)); break;
    case U_NOFIELD: break;
  }
}

// Stores one imported user with its quota values: 0, or -1.
int import_store(user_record *u, const quota_node *values) {
  if (!user_addnew(u)) {
    consolef("Failed to add user %s\n", u->user);
    return -1;
  }
  int rc = 0;
  // A failure here is remembered in the result, but the imported values are still tried below.
  if (quota_addnew(u, 0) < 0) rc = -1;
  login_node holder{};
  // The quota functions used here work on a login, so a temporary one carries the account.
  holder.account = *u;
  if (quota_new(&holder) < 0) return -1;
  if (quota_node *q = quota_getquota(&holder)) {
    // The node's file position, list link, reference count and transfer counts belong to the live
    // node. The imported values hold zeros there, so these fields are saved and put back around
    // the assignment.
    quota_node keep = *q;
    *q = *values;
    q->offset = keep.offset;
    q->next = keep.next;
    q->ref_count = keep.ref_count;
    q->num_active_retr = keep.num_active_retr;
    q->num_active_stor = keep.num_active_stor;
    // Marked before the write and cleared only after a full record went out, so a failed write
    // leaves the node dirty.
    q->dirty = 1;
    if (quota_update_low(q) == QUOTA_RECORD_SIZE)
      q->dirty = 0;
    else
      rc = -1;
    // Gives back what quota_new took, after the write is done with the node.
    quota_exit(&holder);
  }
  consolef("Completed user '%s' -- writing...\n", u->user);
  return rc;
}

}  // namespace

// Out-of-range input gives the largest 64-bit value, and text without a number gives 0, as
// strtoull defines.
uint64_t my_atoq(const char *text) { return strtoull(text, nullptr, 10); }

int export_users() {
  // Any earlier export is truncated here, and the file gets mode 0600 because it holds the pass
  // field of each exported user.
  weft_file_owner f = weft_fdopen(weft_fd_owner(dbutil_create_private(EXPORT_FILE)), "wb");
  if (!f) {
    perror("Failed to open users.txt for export dump");
    return -1;
  }
  consolef("Opening 'users.txt' for export list...\n");
  int rc = 0;
  int walked = 0;
  // The argument 1 starts the walk and 0 continues it. Records without a name are counted in
  // walked but not exported.
  for (user_record *u = user_dumpall(1); u; u = user_dumpall(0)) {
    walked++;
    if (!u->user[0]) continue;
    consolef("Exporting user %s...\n", u->user);
    // Stands in when the user has no quota node, so the block still has its full set of lines,
    // with zero values.
    quota_node zero{};
    login_node holder{};
    holder.account = *u;
    if (quota_new(&holder) < 0) rc = -1;
    const quota_node *q = quota_getquota(&holder);
    export_one(f.get(), u, q ? q : &zero);
    if (q) quota_exit(&holder);
  }
  // The walk ends with null, which alone does not tell the end of the file from a failed read; the
  // count does.
  if (walked != user_count()) {
    consolef("[export] the user file could not be read to its end\n");
    rc = -1;
  }
  // The error flag has to be read before the close, after which the stream is gone. The close
  // result counts too, because buffered data may only be written then.
  bool bad = ferror(f.get()) != 0;
  if (f.close() != 0 || bad) {
    perror("users.txt");
    rc = -1;
  }
  return rc;
}

int import_users() {
  consolef("Opening file users.txt for importing...\r\n");
  weft_file_owner f(fopen(EXPORT_FILE, "rb"));
  if (!f) {
    perror("Failed to open import file");
    return -1;
  }
  int rc = 0;
  // True from an accepted user_start to its user_end. While it is false, the values of known
  // fields are still read, so that keys and values stay in step.
  bool reading = false;
  user_record u{};
  quota_node q{};
  std::string key, value;
  while (read_token(f.get(), key) == 0) {
    if (key_is(key, "user_start")) {
      // A new user_start discards a user whose user_end never came; nothing of it has been stored
      // yet.
      reading = false;
      if (read_token(f.get(), value) < 0) {
        consolef("Parse error reading user -- skipping\n");
        break;
      }
      if (!user_name_valid(value.c_str())) {
        consolef("Invalid user name '%s' -- skipping\n", value.c_str());
        continue;
      }
      if (user_findbyname(value.c_str())) {
        consolef("User '%s' already present -- skipping\n", value.c_str());
        continue;
      }
      // Both records start from zero, so a field missing from this block does not inherit the
      // previous user's value.
      u = user_record{};
      q = quota_node{};
      copy_cut(u.user, sizeof(u.user), value, USER_NAME_MAX);
      reading = true;
      consolef("Reading user '%s'...\n", u.user);
    } else if (key_is(key, "user_end")) {
      // Users are stored only here, so a block cut off by the end of the file adds nothing.
      if (reading && import_store(&u, &q) < 0) rc = -1;
      reading = false;
      // Read only to move past it; it is not compared with the name that opened the block.
      if (read_token(f.get(), value) < 0) break;  // the name after user_end
    } else if (ufield uf = user_field_of(key); uf != U_NOFIELD) {
      if (read_token(f.get(), value) < 0) break;
      if (reading) user_field_set(&u, uf, value);
    } else if (const qfield *qf = quota_field_of(key)) {
      if (read_token(f.get(), value) < 0) break;
      if (reading) field_set(&q, *qf, value.c_str());
    } else if (key.size() > 8 && strncasecmp(key.c_str(), "pattern_", 8) == 0) {
      // "pattern_3" gives 3 and fills matchip[2]. A suffix that is not a number gives 0 and is
      // refused by the range check.
      int n = atoi(key.c_str() + 8);
      if (n < 1 || n > USER_MATCHIP_NUM) {
        if (reading) consolef("Pattern %d defined, but MAX is %d -- skipping\n", n, USER_MATCHIP_NUM);
        continue;
      }
      if (read_token(f.get(), value) < 0) break;
      if (reading) {
        if (value == "NA") value.clear();
        copy_cut(u.matchip[n - 1], sizeof(u.matchip[n - 1]), value, USER_MATCHIP_MAX);
      }
    } else if (reading) {
      consolef("Unknown keyword '%s' in user-section\n", key.c_str());
    }
  }
  return rc;
}
