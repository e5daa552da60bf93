// Console administration modes: list, add, delete and edit users from the command line.
#include "local.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include "export.h"
#include "global.h"
#include "groups.h"
#include "io.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "user.h"
#include "weft_own.h"

// Each mode prompts for words, works on a copy of a user record and gives 0 when done or 1 on
// failure or end of input; local_console_mode picks the mode. Answers come from this stream, or
// from stdin while it is null. Editing goes through a text sheet: sheet_write fills a temporary
// file, the user's editor changes it, sheet_read applies it line by line to a sheet_state, and
// only a final yes stores the result. quota_hold keeps the quota record referenced while a mode
// reads or changes it.
static FILE *local_in = nullptr;

// Copies at most max characters of src into dst (which holds max + 1) and terminates it.
static void cut_copy(char *dst, const char *src, size_t max) {
  // strnlen stops at max, so src need not be terminated within that range: with max 3, "abcdef"
  // becomes "abc". Bytes of dst after the terminator keep their old content, so record fields
  // being replaced are cleared first.
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void local_console_input(FILE *in) { local_in = in; }

static FILE *console_in() { return local_in ? local_in : stdin; }

// Prints a prompt and reads one answer word; false at the end of the input.
static bool ask(const char *prompt, char word[64]) {
  // A null prompt prints nothing; the IP pattern loop uses that to read line after line.
  if (prompt) consolef("%s", prompt);
  // Prompts end without a newline, so a line-buffered stdout could hold them back while the
  // program already waits for input.
  fflush(stdout);
  return get_word(console_in(), word) != 0;
}

// Asks until an answer starts with y or n; 1 yes, 0 no, -1 end of input.
static int ask_yesno(const char *prompt) {
  char word[64];
  consolef("%s", prompt);
  fflush(stdout);
  // Any other answer is passed over and the next word read, without printing the prompt again.
  for (;;) {
    if (!get_word(console_in(), word)) return -1;
    if (word[0] == 'y' || word[0] == 'Y') return 1;
    if (word[0] == 'n' || word[0] == 'N') return 0;
  }
}

// A whole decimal number from lo to hi ("*" is -1 where lo allows it); false for anything else.
static bool local_number(const char *text, long long lo, unsigned long long hi, long long *out) {
  // Only the first character is looked at. Where lo is 0, "*" falls through to the digit test and
  // is refused.
  if (text[0] == '*' && lo <= -1) {
    *out = -1;
    return true;
  }
  const char *digits = text[0] == '-' ? text + 1 : text;
  // The strto functions would accept leading blanks, a plus sign and trailing text. This test
  // refuses those, as well as an empty text, a lone "-" and "12x".
  if (!*digits || strspn(digits, "0123456789") != strlen(digits)) return false;
  // The conversions set errno on overflow but do not clear it on success, so an old ERANGE would
  // refuse a good number.
  errno = 0;
  // Negative numbers are checked against lo alone and the others against hi alone. That is enough
  // while callers pass a lo of 0 or less, as they all do here.
  if (text[0] == '-') {
    long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < lo) return false;
    *out = v;
    return true;
  }
  // Read as unsigned so that the upper half of a 64-bit field fits. 18446744073709551615 leaves
  // through out as -1, and the caller's cast back to uint64_t restores it.
  unsigned long long v = strtoull(text, nullptr, 10);
  if (errno == ERANGE || v > hi) return false;
  *out = static_cast<long long>(v);  // the unsigned form of a 64-bit field
  return true;
}

// The operator's name for the administration log.
static const char *local_operator() {
  // getlogin gives null when there is no login terminal, for example under a scheduler; the name
  // of the real user id is tried next.
  const char *name = getlogin();
  if (name && *name) return name;
  struct passwd *pw = getpwuid(getuid());
  if (pw && pw->pw_name) return pw->pw_name;
  return "unknown";
}

// Holds a reference on a user's quota record for the length of a scope.
namespace {
struct quota_hold {
  // The quota calls take a session, so this login_node, zeroed except for the account, plays that
  // part. It must live as long as node, because quota_exit is given the same one.
  login_node holder;
  quota_node *node = nullptr;
  // Stands in when no quota record is found, so readers of get() print zeros and need no null
  // test. Changes must go through node, which is null in that case.
  quota_node zero;
  explicit quota_hold(const user_record *rec) : holder{} {
    holder.account = *rec;
    memset(&zero, 0, sizeof zero);
    if (quota_new(&holder) == 0) node = quota_getquota(&holder);
    if (!node) consolef("Not found.\n");
  }
  ~quota_hold() {
    // Gives back the reference only if one was obtained; a null node means there is nothing to
    // release.
    if (node) quota_exit(&holder);
  }
  // A copy would run quota_exit a second time for the same reference, so copying is ruled out.
  quota_hold(const quota_hold &) = delete;
  quota_hold &operator=(const quota_hold &) = delete;
  const quota_node *get() const { return node ? node : &zero; }
};

}  // namespace

// ---- listing ----

static int local_list(int longform) {
  char pattern[64];
  if (!ask("Enter usercode pattern (* for all): ", pattern)) return 1;
  if (longform) consolef("Not really implemented, what other info would you like?\n");
  consolef("Usercode     Level       Up.GB   Down.GB Ratio     Last Login           yy/mm/dd\n");
  // An argument of 1 starts the walk over all records and 0 continues it until null.
  for (user_record *r = user_dumpall(1); r; r = user_dumpall(0)) {
    // An empty name marks a deleted account; user_deleteuser clears the name and leaves the record
    // in place.
    if (!r->user[0]) continue;
    // fnmatch returns 0 for a match, so nonzero skips the user. FNM_CASEFOLD lets "bob*" find
    // "Bobby".
    if (fnmatch(pattern, r->user, FNM_CASEFOLD)) continue;
    // Copied so that the row does not depend on the walk's pointer while the quota calls run.
    user_record rec = *r;
    quota_hold q(&rec);
    const quota_node *qn = q.get();
    time_t when = longform ? rec.time : rec.logoff_time;
    struct tm tm;
    localtime_r(&when, &tm);
    // tm_year counts from 1900, so 2024 arrives as 124 and prints as 24, while 1999 arrives as 99
    // and stays.
    int yy = tm.tm_year > 99 ? tm.tm_year - 100 : tm.tm_year;
    char host[16];
    // The address is held with its first part in the top byte: 0xC0000205 prints as 192.0.2.5.
    snprintf(host, sizeof host, "%u.%u.%u.%u", (rec.host >> 24) & 255, (rec.host >> 16) & 255, (rec.host >> 8) & 255,
             rec.host & 255);
    // Byte counts are divided by 2 to the 30th, so 1610612736 prints as 1.50 in the GB columns.
    consolef("%-11s %08X %9.2f %9.2f %5.5s %8s@%-15s %02d/%02d/%02d\n", rec.user, static_cast<unsigned>(rec.level),
             static_cast<double>(qn->bytes_up) / 1073741824.0, static_cast<double>(qn->bytes_down) / 1073741824.0,
             misc_format_ratio(qn->ratio), rec.ident, host, yy, tm.tm_mon + 1, tm.tm_mday);
  }
  consolef("\nThat's all.\n");
  return 0;
}

int user_listuser() { return local_list(0); }

int user_listuser_long() { return local_list(1); }

int user_list_top() {
  char pattern[64];
  if (!ask("Enter usercode pattern (* for all): ", pattern)) return 1;
  consolef("Usercode f-up-all f-up-mth f-up-wek f-up-day f-dn-all f-dn-mth f-dn-wek f-dn-day\n");
  for (user_record *r = user_dumpall(1); r; r = user_dumpall(0)) {
    if (!r->user[0]) continue;
    if (fnmatch(pattern, r->user, FNM_CASEFOLD)) continue;
    user_record rec = *r;
    quota_hold q(&rec);
    const quota_node *qn = q.get();
    // The precision cuts names to nine characters, so a long name cannot push the number columns
    // out of line.
    consolef("%-9.9s%8d %8d %8d %8d %8d %8d %8d %8d\n", rec.user, qn->files_up, qn->files_up_month, qn->files_up_week,
             qn->files_up_day, qn->files_down, qn->files_down_month, qn->files_down_week, qn->files_down_day);
  }
  consolef("\nThat's all.\n");
  return 0;
}

// ---- adding ----

static const char *const local_level_help[] = {
    "Enter special priviledges level, normal users and anonymous ftp user should be\n"
    "set to level 0 (default), and perhaps UF_ALL for admin.\n",
    "Enter special access flags for user other than those offered in default flags.\n",
    "Enter as FLAG1|FLAG2..., use ~ to remove a flag. e.g. UF_KICK|~UF_STAT\n",
    "Flags available are: UF_NONE, UF_OVERWRITE, UF_DELETE, UF_DIRDELETE, UF_STAT\n",
    "                   : UF_PASSWORD, UF_RESTART, UF_PUNISH, UF_MOVE,\n",
    "                   : UF_KICK, UF_DUPE, UF_CREDITS, UF_ADDUSER,UF_SETIP,\n",
    "                   : UF_SETRATIO, UF_SETLIMT, UF_SETFLAGS, UF_SEEALL, or just award\n",
    "                   : everything with UF_ALL\n",
};

// Adds one user; 0 done, 1 failed or end of input.
static int local_add_one() {
  char word[64];
  user_record rec;
  // Zeroing makes unused pattern slots empty strings and gives the fields not asked for below a
  // defined value in the stored record.
  memset(&rec, 0, sizeof rec);

  char name[USER_NAME_MAX + 1];
  // A name already taken is asked for again, but an invalid one ends the whole call with 1.
  for (;;) {
    if (!ask("Enter ftpd usercode: ", word)) return 1;
    // Cut before the checks, so validity and duplicates are tested on the name that will really be
    // stored.
    cut_copy(name, word, USER_NAME_MAX);
    if (!user_name_valid(name)) {
      consolef("Invalid user name '%s'.\n", name);
      return 1;
    }
    if (!user_findbyname(name)) break;
    consolef("User already exists!\n");
  }
  cut_copy(rec.user, name, USER_NAME_MAX);

  size_t len = strlen(name);
  char prompt[96];
  // Picks the possessive for the prompt: "bob" gives "bob's" and "chris" gives "chris'". name[len
  // - 1] needs a non-empty name.
  snprintf(prompt, sizeof prompt, "Enter %s'%s passwd: ", name, name[len - 1] == 's' ? "" : "s");
  if (!ask(prompt, word)) return 1;
  if (word[0] == 0x01) {
    cut_copy(rec.pass, word + 1, USER_PASS_MAX);
  } else {
    char buf[USER_PASS_MAX + 1];
    cut_copy(buf, word, USER_PASS_MAX);
    // user_crypt replaces the clear text in buf with the hash, which is then copied into the
    // record.
    int r = user_crypt(buf, nullptr);
    // Clears the typed password before the result is tested, so the failure path leaves it no
    // longer in word than the success path.
    memset(word, 0, sizeof word);
    if (r != 0) {
      consolef("Failed to hash the password of %s, exit.\n", name);
      return 1;
    }
    cut_copy(rec.pass, buf, USER_PASS_MAX);
  }
  consolef("%s\n", rec.pass);

  for (const char *line : local_level_help) consolef("%s", line);
  consolef("Default flags are: %s\n", flagstoa(server_defaultflags));
  consolef("Use UF_NONE or 0 for normal users.\n");
  if (!ask("Enter ftpd level: ", word)) return 1;
  // A leading 0 means no flags at all and skips the flag parser; UF_NONE goes through it.
  rec.level = word[0] == '0' ? 0 : atoflags(word);

  if (server_usermatch) {
    consolef("\nPlease specify up to %d IP match patterns for user in the format\n", USER_MATCHIP_NUM);
    consolef("user@example.com  For example, smith@192.0.2.*\n");
    consolef("If ident lookups are not required or prefered, use *@192.0.2.*\n");
    consolef("Finish by entering a single 'q' and pressing return.\n");
    consolef("|----------------------------|\n");
    for (int i = 0; i < USER_MATCHIP_NUM; i++) {
      if (!ask(nullptr, word)) return 1;
      char c = word[0];
      // Stops at q or an empty answer. The slots not reached stay empty from the memset above.
      if (c == '\r' || c == '\n' || c == 0 || c == 'q' || c == 'Q') break;
      cut_copy(rec.matchip[i], word, USER_MATCHIP_MAX);
    }
    consolef("\n");
  }

  int ratio = 0;
  // Without a quota file the question is skipped, and ratio stays 0 and unused.
  if (server_quotafile) {
    long long v;
    for (;;) {
      if (!ask("Enter ratio: ", word)) return 1;
      // The lower bound of -1 is what lets "*" through; it is stored as -1.
      if (local_number(word, -1, INT32_MAX, &v)) break;
      consolef("'%s' is no ratio: give a number from 0 to %d, or * for leech.\n", word, INT32_MAX);
    }
    ratio = static_cast<int>(v);
  }

  rec.num_logins = static_cast<uint32_t>(server_loginlimit);
  rec.num_uploads = static_cast<uint32_t>(server_uploadlimit);
  rec.num_downloads = static_cast<uint32_t>(server_downloadlimit);

  // The user record has to exist before the quota record made from it. If the quota step fails,
  // the account stays and is logged, and the call returns 1.
  if (!user_addnew(&rec)) {
    consolef("Failed to add user %s, exit.\n", rec.user);
    return 1;
  }
  int status = 0;
  if (server_quotafile && quota_addnew(&rec, ratio) != 0) status = 1;
  log_admin("%s (%d/%d) created account '%s'\n", local_operator(), static_cast<int>(getuid()),
            static_cast<int>(geteuid()), rec.user);
  return status;
}

int user_adduser() {
  int status = 0;
  for (;;) {
    int r = local_add_one();
    // A failure or end of input ends the run at once with that result; users added in earlier
    // rounds stay.
    if (r) return r;
    int again = ask_yesno("\n\nAdd another? (Y/N): ");
    if (again < 0) return 1;
    if (!again) return status;
  }
}

// ---- deleting ----

int user_deleteuser() {
  char word[64];
  if (!ask("Enter ftpd usercode: ", word)) return 1;
  user_record *found = user_findbyname(word);
  if (!found) {
    consolef("No such user.\n");
    return 1;
  }
  // A copy, because the record is still needed after the group calls and is changed before it is
  // written back.
  user_record rec = *found;
  char prompt[128];
  snprintf(prompt, sizeof prompt, "Are you you want to delete user %s? (Yes/No): ", word);
  char answer[64];
  if (!ask(prompt, answer)) return 1;
  // The whole word "yes" is required, in either case; a plain "y" keeps the user. Declining counts
  // as a normal end and returns 0.
  if (strcasecmp(answer, "yes")) {
    consolef("Nevermind then.\n");
    return 0;
  }

  // GROUP_LOAD_STOP ends the program here, before any membership or account has been changed.
  if (group_load() == GROUP_LOAD_STOP) exit(-1);
  // Searches again from the start after each removal, and ends when no group lists the user any
  // more.
  for (group *g = group_findany_byname(rec.user); g; g = group_findany_byname(rec.user))
    group_member_del(g, group_hasuser(g, rec.user));
  // Groups are saved before the account is touched. If that fails the user still exists and the
  // deletion can be repeated; the other order could leave groups naming an account that is gone.
  if (group_save() != 0) {
    consolef("\nThe groups file could not be written; %s was not deleted.\n", rec.user);
    return 1;
  }

  // The name is kept aside because the next step empties it, and both the failure message and the
  // log still need it.
  char name[sizeof rec.user];
  memcpy(name, rec.user, sizeof name);
  // Deletion is an update that stores an empty name, which the listings then skip.
  rec.user[0] = 0;
  if (user_update(&rec) != 0) {
    consolef("Failed to delete user %s.\n", name);
    return 1;
  }
  log_admin("%s (%d/%d) deleted account '%s'\n", local_operator(), static_cast<int>(getuid()),
            static_cast<int>(geteuid()), name);
  consolef("Deleted.\n");
  return 0;
}

// ---- editing ----

namespace {

// The kind selects the parser and range in sheet_apply and the width in quota_copy_values: K_U32
// and K_INT are 4 bytes, K_U64 and K_S64 are 8.
enum sheet_kind { K_NAME, K_PASS, K_LEVEL, K_U32, K_INT, K_U64, K_S64, K_PATTERN };

// One key of the sheet: its name, change word and where its value lives.
struct sheet_key {
  const char *key;
  // Printed when the value changes, so the operator sees a list of changes before confirming. Null
  // for patterns, which print their own text with the slot number.
  const char *change;
  sheet_kind kind;
  size_t quota_off;  // offset in quota_node for quota fields
  // Selects which of the two offsets counts. The rows with their own handling in sheet_apply carry
  // offset 0 and must not be passed to field_ptr.
  bool user_field;   // the value lives in user_record at user_off
  size_t user_off;
};

// The kind must match the field's real width, since values are written through a pointer cast
// chosen by kind alone; a wrong kind would overwrite a neighbour or set half a field.
#define QF(k, c, kind, field) \
  { k, c, kind, offsetof(quota_node, field), false, 0 }
#define UF(k, c, kind, field) \
  { k, c, kind, 0, true, offsetof(user_record, field) }

// In the order of recognition.
const sheet_key sheet_keys[] = {
    {"Username", "Username ", K_NAME, 0, true, 0},
    {"Password", "Password ", K_PASS, 0, true, 0},
    {"Level", "Level ", K_LEVEL, 0, true, 0},
    QF("QuotaDaily", "QuotaDaily ", K_U32, daily),
    QF("QuotaRatio", "QuotaRatio ", K_INT, ratio),
    QF("QuotaTime", "QuotaTime ", K_INT, time_limit),
    QF("Credits", "Credits ", K_S64, credits),
    QF("Bytes_Up_All", "Bytes_Up ", K_U64, bytes_up),
    QF("Bytes_Up_Month", "Bytes_Up_Month ", K_U64, bytes_up_month),
    QF("Bytes_Up_Week", "Bytes_Up_Week ", K_U64, bytes_up_week),
    QF("Bytes_Up_Day", "Bytes_Up_Day ", K_U64, bytes_up_day),
    QF("Bytes_Down_All", "Bytes_Down ", K_U64, bytes_down),
    QF("Bytes_Down_Month", "Bytes_Down_Month ", K_U64, bytes_down_month),
    QF("Bytes_Down_Week", "Bytes_Down_Week ", K_U64, bytes_down_week),
    QF("Bytes_Down_Day", "Bytes_Down_Day ", K_U64, bytes_down_day),
    QF("Seconds_Up_All", "Seconds_Up ", K_U32, seconds_up),
    QF("Seconds_Up_Month", "Seconds_Up_Month ", K_U32, seconds_up_month),
    QF("Seconds_Up_Week", "Seconds_Up_Week ", K_U32, seconds_up_week),
    QF("Seconds_Up_Day", "Seconds_Up_Day ", K_U32, seconds_up_day),
    QF("Seconds_Down_All", "Seconds_Down ", K_U32, seconds_down),
    QF("Seconds_Down_Month", "Seconds_Down_Month ", K_U32, seconds_down_month),
    QF("Seconds_Down_Week", "Seconds_Down_Week ", K_U32, seconds_down_week),
    QF("Seconds_Down_Day", "Seconds_Down_Day ", K_U32, seconds_down_day),
    QF("Files_Up_All", "Files_Up ", K_U32, files_up),
    QF("Files_Up_Month", "Files_Up_Month ", K_U32, files_up_month),
    QF("Files_Up_Week", "Files_Up_Week ", K_U32, files_up_week),
    QF("Files_Up_Day", "Files_Up_Day ", K_U32, files_up_day),
    QF("Files_Down_All", "Files_Down ", K_U32, files_down),
    QF("Files_Down_Month", "Files_Down_Month ", K_U32, files_down_month),
    QF("Files_Down_Week", "Files_Down_Week ", K_U32, files_down_week),
    QF("Files_Down_Day", "Files_Down_Day ", K_U32, files_down_day),
    UF("Num_Logins", "Num_Logins ", K_U32, num_logins),
    UF("Num_Uploads", "Num_Uploads ", K_U32, num_uploads),
    UF("Num_Downloads", "Num_Downloads ", K_U32, num_downloads),
    {"Pattern", nullptr, K_PATTERN, 0, true, 0},
};

#undef QF
#undef UF

// Accepts any leading part of a key in either case, and the first match in table order wins.
// "Bytes_Up" finds Bytes_Up_All, not the month row, and "P" finds Password before Pattern, so
// reordering the table changes what short words mean.
const sheet_key *sheet_find(const char *word) {
  size_t n = strlen(word);
  for (const sheet_key &k : sheet_keys)
    if (!strncasecmp(k.key, word, n) && strlen(k.key) >= n) return &k;
  return nullptr;
}

// The edited values: the user record copy and a copy of the quota values.
struct sheet_state {
  user_record rec;
  quota_node q;
  // A refusal does not stop the sheet; the other changes are still offered, and this value becomes
  // the exit status.
  int status = 0;  // 1 once something was refused
};

// Turns a table row into the address of its field in the edit copies. The caller casts it to the
// type that the row's kind implies.
void *field_ptr(sheet_state &st, const sheet_key &k) {
  if (k.user_field) return reinterpret_cast<char *>(&st.rec) + k.user_off;
  return reinterpret_cast<char *>(&st.q) + k.quota_off;
}

// The words before the colon must be ones that sheet_find knows, because sheet_read parses this
// same layout back. A new field needs both a line here and a table row.
void sheet_write(FILE *f, const user_record &rec, const quota_node &q) {
  fprintf(f, "Username             : %s\n", rec.user);
  fprintf(f, "Password             : %s\n", rec.pass);
  fprintf(f, "Level                : %s\n", flagstoa(rec.level));
  // A quota line left out here, or deleted in the editor, is simply never applied, so the copy
  // keeps its value.
  if (server_quotafile && server_userquotadaily >= 0)
    fprintf(f, "QuotaDaily           : %ld\n", static_cast<long>(q.daily));
  if (server_quotafile && server_userquotaratio >= 0) fprintf(f, "QuotaRatio           : %d\n", q.ratio);
  if (server_quotafile && server_userquotatime >= 0)
    fprintf(f, "QuotaTime            : %d\n", static_cast<int>(q.time_limit));
  // Credits can be negative but are printed unsigned: -5 appears as 18446744073709551611. Reading
  // that back gives the same 64 bits, so an untouched line counts as unchanged.
  fprintf(f, "Credits              : %" PRIu64 "\n", static_cast<uint64_t>(q.credits));
  fprintf(f, "Bytes_Up_All         : %" PRIu64 "\n", q.bytes_up);
  fprintf(f, "Bytes_Down_All       : %" PRIu64 "\n", q.bytes_down);
  fprintf(f, "Bytes_Up_Month       : %" PRIu64 "\n", q.bytes_up_month);
  fprintf(f, "Bytes_Down_Month     : %" PRIu64 "\n", q.bytes_down_month);
  fprintf(f, "Bytes_Up_Week        : %" PRIu64 "\n", q.bytes_up_week);
  fprintf(f, "Bytes_Down_Week      : %" PRIu64 "\n", q.bytes_down_week);
  fprintf(f, "Bytes_Up_Day         : %" PRIu64 "\n", q.bytes_up_day);
  fprintf(f, "Bytes_Down_Day       : %" PRIu64 "\n", q.bytes_down_day);
  fprintf(f, "Seconds_Up_All       : %u\n", q.seconds_up);
  fprintf(f, "Seconds_Down_All     : %u\n", q.seconds_down);
  fprintf(f, "Seconds_Up_Month     : %u\n", q.seconds_up_month);
  fprintf(f, "Seconds_Down_Month   : %u\n", q.seconds_down_month);
  fprintf(f, "Seconds_Up_Week      : %u\n", q.seconds_up_week);
  fprintf(f, "Seconds_Down_Week    : %u\n", q.seconds_down_week);
  fprintf(f, "Seconds_Up_Day       : %u\n", q.seconds_up_day);
  fprintf(f, "Seconds_Down_Day     : %u\n", q.seconds_down_day);
  fprintf(f, "Files_Up_All         : %u\n", q.files_up);
  fprintf(f, "Files_Down_All       : %u\n", q.files_down);
  fprintf(f, "Files_Up_Month       : %u\n", q.files_up_month);
  fprintf(f, "Files_Down_Month     : %u\n", q.files_down_month);
  fprintf(f, "Files_Up_Week        : %u\n", q.files_up_week);
  fprintf(f, "Files_Down_Week      : %u\n", q.files_down_week);
  fprintf(f, "Files_Up_Day         : %u\n", q.files_up_day);
  fprintf(f, "Files_Down_Day       : %u\n", q.files_down_day);
  fprintf(f, "Num_Logins           : %u\n", rec.num_logins);
  fprintf(f, "Num_Uploads          : %u\n", rec.num_uploads);
  fprintf(f, "Num_Downloads        : %u\n", rec.num_downloads);
  if (server_usermatch)
    for (int i = 0; i < USER_MATCHIP_NUM; i++) {
      // An empty slot is written as NA, so the line still has a value word; sheet_pattern turns it
      // back into an empty slot.
      if (rec.matchip[i][0])
        fprintf(f, "Pattern %-2d           : %s\n", i + 1, rec.matchip[i]);
      else
        fprintf(f, "Pattern %-2d           : NA\n", i + 1);
    }
}

// A sheet number that does not fit its field is refused: the field keeps its value.
bool sheet_number(sheet_state &st, const sheet_key &k, const char *value, long long lo, unsigned long long hi,
                  long long *out) {
  // The caller returns on false without writing, so an overflowing or malformed number never
  // reaches the field.
  if (local_number(value, lo, hi, out)) return true;
  consolef("%s(refused: '%s' does not fit, from %lld to %llu) ", k.change, value, lo, hi);
  st.status = 1;
  return false;
}

// Applies one value of the sheet to the edit copies.
void sheet_apply(sheet_state &st, const sheet_key &k, const char *value) {
  switch (k.kind) {
    case K_NAME: {
      // An untouched line ends here, before anything is printed.
      if (!strcmp(value, st.rec.user)) return;
      consolef("%s", k.change);
      char name[USER_NAME_MAX];  // the sheet keeps 11 characters
      cut_copy(name, value, sizeof name - 1);
      user_record *other = name[0] ? user_findbyname(name) : nullptr;
      // The offset identifies the record, so a lookup that finds the user being edited is no
      // conflict. An empty name is not looked up and is left to user_name_valid.
      if (!user_name_valid(name) || (other && other->offset != st.rec.offset)) {
        consolef("(refused: '%s' is not a usable new name) ", name);
        st.status = 1;
        return;
      }
      // The whole field is cleared first, so a shorter name leaves no rest of the old one in the
      // stored record.
      memset(st.rec.user, 0, sizeof st.rec.user);
      memcpy(st.rec.user, name, strlen(name));
      return;
    }
    case K_PASS: {
      // The sheet shows the stored hash, so an unchanged line means the password stays. Anything
      // else is taken as a new clear-text password and hashed.
      if (!strcmp(value, st.rec.pass)) return;
      consolef("%s", k.change);
      char buf[USER_PASS_MAX + 1];
      cut_copy(buf, value, 15);
      if (user_crypt(buf, nullptr) != 0) {
        consolef("(refused: the password could not be hashed) ");
        st.status = 1;
        return;
      }
      memset(st.rec.pass, 0, sizeof st.rec.pass);
      cut_copy(st.rec.pass, buf, USER_PASS_MAX);
      return;
    }
    case K_LEVEL: {
      int level = atoflags(value);
      if (level == st.rec.level) return;
      consolef("%s", k.change);
      st.rec.level = level;
      return;
    }
    case K_U32: {
      long long n;
      // With a lower bound of 0, "*" and negative numbers are refused for these fields, and the
      // cast below cannot lose bits.
      if (!sheet_number(st, k, value, 0, UINT32_MAX, &n)) return;
      uint32_t v = static_cast<uint32_t>(n);
      uint32_t *p = static_cast<uint32_t *>(field_ptr(st, k));
      if (v == *p) return;
      consolef("%s", k.change);
      *p = v;
      return;
    }
    case K_INT: {
      long long n;
      // The bound of -1 admits "*", so "QuotaRatio : *" stores -1.
      if (!sheet_number(st, k, value, -1, INT32_MAX, &n)) return;
      int32_t v = static_cast<int32_t>(n);
      int32_t *p = static_cast<int32_t *>(field_ptr(st, k));
      if (v == *p) return;
      consolef("%s", k.change);
      *p = v;
      return;
    }
    case K_U64:
    // Both 64-bit kinds are compared and stored as raw unsigned bits. They differ only in the
    // lower bound: K_S64 also accepts negative numbers, so credits can be typed as -5 or in the
    // unsigned form that the sheet prints.
    case K_S64: {
      long long n;
      if (!sheet_number(st, k, value, k.kind == K_S64 ? INT64_MIN : 0, UINT64_MAX, &n)) return;
      uint64_t v = static_cast<uint64_t>(n);
      uint64_t *p = static_cast<uint64_t *>(field_ptr(st, k));
      if (v == *p) return;
      consolef("%s", k.change);
      *p = v;
      return;
    }
    // sheet_read sends patterns to sheet_pattern, because their lines carry a slot number before
    // the colon.
    case K_PATTERN: return;
  }
}

void sheet_pattern(sheet_state &st, int number, const char *value) {
  // Slots are numbered from 1 on the sheet. A missing or non-numeric number arrives as 0 from atoi
  // and is turned away here.
  if (number < 1 || number > USER_MATCHIP_NUM) {
    consolef("Max patterns is set to %d (0-%d) and you specified %d.\n", USER_MATCHIP_NUM, USER_MATCHIP_NUM - 1,
             number);
    return;
  }
  char *slot = st.rec.matchip[number - 1];
  // NA empties the slot, which is how a pattern is removed.
  const char *want = strcmp(value, "NA") ? value : "";
  char cut[USER_MATCHIP_MAX + 1];
  cut_copy(cut, want, USER_MATCHIP_MAX);
  // The cut form is compared, so text beyond the stored length does not count as a change.
  if (!strcmp(cut, slot)) return;
  consolef("Pattern_%d ", number);
  memset(slot, 0, sizeof st.rec.matchip[0]);
  memcpy(slot, cut, strlen(cut));
}

// Reads the sheet back, one "Key : value" line at a time.
void sheet_read(FILE *f, sheet_state &st) {
  char *line = nullptr;
  size_t cap = 0;
  // getline enlarges and reuses one buffer across the rounds, so it is freed once after the loop.
  while (getline(&line, &cap, f) >= 0) {
    // get_word reads from a stream, so each line gets its own. A line with a missing value then
    // gives an empty word and cannot take the first word of the next line.
    weft_file_owner ls(fmemopen(line, strlen(line), "r"));
    if (!ls) continue;
    char word[64], colon[64], value[64];
    if (get_word(ls.get(), word)) {
      const sheet_key *k = sheet_find(word);
      if (!k) {
        // An unknown word is reported and its line skipped; the rest of the sheet is still read.
        fprintf(stderr, "Unknown keyword '%s'\r\n", word);
      } else if (k->kind == K_PATTERN) {
        char num[64];
        // A pattern line has four words, as in "Pattern 2 : *@192.0.2.*": key, slot, colon and
        // value. Words that are missing become empty strings, so none is used uninitialised.
        if (!get_word(ls.get(), num)) num[0] = 0;
        if (!get_word(ls.get(), colon)) colon[0] = 0;
        if (!get_word(ls.get(), value)) value[0] = 0;
        sheet_pattern(st, atoi(num), value);
      } else {
        if (!get_word(ls.get(), colon)) colon[0] = 0;
        // A number line whose value was deleted arrives as an empty text, which local_number
        // refuses, so the field keeps its old value.
        if (!get_word(ls.get(), value)) value[0] = 0;
        sheet_apply(st, *k, value);
      }
    }
  }
  free(line);
}

// Copies the edited quota values into the held record.
void quota_copy_values(quota_node *dst, const quota_node &src) {
  // Copies only the fields the table lists, so anything else in the live record, such as its dirty
  // mark, is not overwritten by the older copy.
  for (const sheet_key &k : sheet_keys) {
    if (k.user_field) continue;
    size_t size = (k.kind == K_U64 || k.kind == K_S64) ? 8 : 4;
    memcpy(reinterpret_cast<char *>(dst) + k.quota_off, reinterpret_cast<const char *>(&src) + k.quota_off, size);
  }
}

}  // namespace

int user_edituser() {
  char word[64];
  if (!ask("Enter ftpd usercode: ", word)) return 1;
  user_record *found = user_findbyname(word);
  if (!found) {
    consolef("No such user.\n");
    return 1;
  }
  sheet_state st;
  // Edits are made on copies; until the final yes neither the user record nor the quota record
  // changes.
  st.rec = *found;

  const char *editor = getenv("EDITOR");
  if (!editor || !*editor) {
    consolef("You have not set your EDITOR environment variable to your favourite editor!\n");
    return 1;
  }

  weft_temp_file sheet;
  if (sheet.create("/tmp/tmp.XXXXXXXX", "w+") != 0) {
    perror("Can't open temporary file");
    return 1;
  }

  // Held until the function returns, so the record is still referenced when the accepted values
  // are copied into it. A user without one is edited from zeros.
  quota_hold held(&st.rec);
  st.q = *held.get();
  sheet_write(sheet.file.get(), st.rec, st.q);
  // Closing writes the buffered sheet out before the editor opens it, and a failed write shows up
  // here, not as a short sheet.
  if (sheet.file.close() != 0) {
    perror("Can't open temporary file");
    return 1;
  }

  char command[1024];
  int n = snprintf(command, sizeof command, "%s %s", editor, sheet.path());
  // A truncated command could name another program or file, so it is refused instead of being run.
  // The shell splits the line, so EDITOR may carry options such as "vi -n".
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
    consolef("Your EDITOR value is too long to run.\n");
    return 1;
  }
  // Empties stdout before the editor takes over the terminal, so earlier messages do not appear in
  // the middle of its screen or after it.
  fflush(stdout);
  int r = system(command);
  // Opened again by path and only now, because some editors save by replacing the file, and an
  // older stream would still read the old content.
  if (r == 0) sheet.file.reset(fopen(sheet.path(), "r"));
  if (r != 0 || !sheet.file) {
    perror("Call to editor failed, ignoring contents of edit file");
    return 1;
  }

  consolef("\n\n\n");
  consolef("The following items were changed: \n");
  // Prints the change list as it goes, so it has to run between the heading above and the question
  // below.
  sheet_read(sheet.file.get(), st);
  sheet.file.close();

  int yes = ask_yesno("\n\nAccept changes? (Y/N): ");
  if (yes < 0) return 1;
  if (yes) {
    // A failed user update is recorded in the status but does not hold back the quota changes.
    if (user_update(&st.rec) != 0) st.status = 1;
    // Without a quota record there is nowhere to store quota values, and edits to those lines are
    // dropped.
    if (held.node) {
      quota_copy_values(held.node, st.q);
      // Marks the record as changed before the destructor of held passes it to quota_exit on
      // return.
      held.node->dirty = 1;
    }
  }
  consolef("Edit complete.\n");
  // Answering no still returns 1 if a value on the sheet was refused.
  return st.status;
}

// ---- dispatch ----

int local_console_mode(int mode) {
  switch (mode) {
    case LOCAL_CONSOLE_LIST: return user_listuser();
    case LOCAL_CONSOLE_LIST_LONG: return user_listuser_long();
    case LOCAL_CONSOLE_TOP: return user_list_top();
    // Any nonzero result of the export or import becomes 1, so these modes report like the others.
    case LOCAL_CONSOLE_EXPORT: return export_users() == 0 ? 0 : 1;
    case LOCAL_CONSOLE_IMPORT: return import_users() == 0 ? 0 : 1;
    case LOCAL_CONSOLE_ADD: return user_adduser();
    case LOCAL_CONSOLE_DELETE: return user_deleteuser();
    case LOCAL_CONSOLE_EDIT: return user_edituser();
    default: return 1;
  }
}
