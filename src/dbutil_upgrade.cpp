// Recognising and upgrading user and quota files of older layouts.
#include "dbutil.h"
#include "io.h"
#include "le.h"
#include "log.h"
#include "weft_own.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Recognises which record size a user or quota file was written with and rewrites an older layout
// into the current one. db_layout picks the size from the file length and, where that is not
// enough, from the file offsets stored in the records. check then hands that size to an upgrade
// function, which asks the operator, reads the old file whole, rebuilds the records in memory and
// passes the image to db_replace_file. The descriptor handed in still refers to the old file
// afterwards, so the path has to be opened again after DB_UPGRADED.
constexpr int kUserOffsetAt = 96;  // offsetof(user_disk, offset)
static_assert(offsetof(user_disk, offset) == kUserOffsetAt);
static_assert(offsetof(quota_disk, offset) == 0);
// The 192-byte quota layout is converted by one 24-byte copy onto time_on_day, which must end
// exactly after login_times: 292 + 24 = 312 + 4.
static_assert(offsetof(quota_disk, time_on_day) == 292 && offsetof(quota_disk, login_times) == 312);
// The 328-byte layout ends where credits begins, so its records can be copied whole and credits
// worked out afterwards.
static_assert(offsetof(quota_disk, credits) == 328);

// Sizes in the order they are tested, the current one first.
constexpr int kUserSizes[] = {USER_RECORD_SIZE, 584, 528, 520, 456};
// Runs parallel to the sizes above. The first label stays empty because check returns before it
// needs a label for the current size.
constexpr const char *kUserLabels[] = {"", "3.3", "2.1", "1.8", "1.7"};
constexpr int kQuotaSizes[] = {QUOTA_RECORD_SIZE, 336, 328, 192, 40};
constexpr const char *kQuotaLabels[] = {"", "3.3", "2.1", "1.8", "1.7"};

// True when each n-byte record holds its own file position at offset_at. For n = 336 the records
// must hold 0, 336, 672 and so on; a short read counts as a mismatch.
bool offsets_count(int fd, int64_t size, int n, int offset_at) {
  unsigned char b[8];
  for (int64_t k = 0; k * n < size; k++) {
    if (dbutil_pread(fd, b, sizeof b, static_cast<off_t>(k * n + offset_at)) != 8) return false;
    if (le_get_s64(b) != k * n) return false;
  }
  return true;
}

const char *label_of(int n, const int *sizes, const char *const *labels, int count) {
  // The 4-byte layout is not in the size tables; db_layout returns it only as a fallback.
  if (n == 4) return "1.4";
  for (int i = 0; i < count; i++)
    if (sizes[i] == n) return labels[i];
  return "";
}

bool read_all(int fd, int64_t size, std::vector<unsigned char> &out) {
  out.resize(static_cast<size_t>(size));
  return dbutil_pread(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(size);
}

// Asks on standard input; a daemon (no answer at all) stops here.
db_result ask(const char *file) {
  consolef("Upgrade %s? (Yes/No): ", file);
  fflush(stdout);
  char word[64];
  // DB_CURRENT from here means the operator agreed and the upgrade may go on; the callers return
  // any other result unchanged.
  if (!get_word(stdin, word)) {
    // On standard error too: a daemon has no console.
    consolef("\n");
    fprintf(stderr, "[db] no answer on standard input: %s not upgraded; run a console mode (-l) to upgrade it\n", file);
    return DB_REFUSED;
  }
  size_t n = strlen(word);
  while (n > 0 && (word[n - 1] == '\n' || word[n - 1] == '\r')) word[--n] = 0;
  // Only the whole word counts, in any letter case: "YES" goes on, "y" declines.
  if (strcasecmp(word, "yes") != 0) {
    consolef("Exiting on user request. (Didn't type 'yes')\n");
    return DB_DECLINED;
  }
  consolef("\n");
  return DB_CURRENT;
}

db_result check(const char *path, int64_t size, int fd, const int *sizes, const char *const *labels, int offset_at,
                db_result (*upgrade)(const char *, int, int)) {
  int n = db_layout(fd, size, sizes, 5, offset_at);
  if (n < 0) {
    consolef("Unknown version.\n");
    consolef("Email developer for assistance.\n");
    return DB_REFUSED;
  }
  if (n == sizes[0]) return DB_CURRENT;
  consolef("Version %s detected...\n", label_of(n, sizes, labels, 5));
  return upgrade(path, n, fd);
}

}  // namespace

// The converted records go to a file beside the old one, which is kept as "<path>.old";
// only a complete new file takes the name.
db_result db_replace_file(const char *path, const std::vector<unsigned char> &data, const char *open_failed,
                          const std::string &opened) {
  // The temporary file lies in the same directory as path, because rename cannot cross file
  // systems.
  std::string tmpl = std::string(path) + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // buffer.
  name.push_back(0);
  weft_fd_owner tmp(mkstemp(name.data()));
  if (!tmp.valid()) {
    perror(open_failed);
    return DB_REFUSED;
  }
  consolef("Opening tmp file %s%s\n", name.data(), opened.c_str());
  fchmod(tmp.get(), 0600);
  // The data is flushed to disk before the rename, so that a crash cannot leave path naming a file
  // whose contents never arrived.
  if (dbutil_pwrite(tmp.get(), data.data(), data.size(), 0) < 0 || fsync(tmp.get()) < 0) {
    perror("Warning, unsuccessful write?!");
    unlink(name.data());
    consolef("[db] %s left as it was\n", path);
    return DB_REFUSED;
  }
  tmp.reset();
  std::string old = std::string(path) + ".old";
  // link fails when its target exists, so the copy kept by an earlier upgrade is removed first.
  unlink(old.c_str());
  // The old file gets its second name before the new one takes path, so path names a complete file
  // at each moment. If the rename fails, path is still the old file.
  if (link(path, old.c_str()) < 0 || rename(name.data(), path) < 0) {
    perror("Couldn't replace the old file");
    unlink(name.data());
    return DB_REFUSED;
  }
  consolef("[db] %s replaced, the old file kept as %s\n", path, old.c_str());
  return DB_UPGRADED;
}

int db_layout(int fd, int64_t size, const int *sizes, int count, int offset_at) {
  if (size == 0) return sizes[0];
  std::vector<int> fits;
  // Several sizes can divide the same length: 1680 bytes are 5 quota records of 336 or 42 of 40.
  // The stored offsets then decide, since the second record must hold 336 in one case and 40 in
  // the other.
  for (int i = 0; i < count; i++)
    if (size % sizes[i] == 0) fits.push_back(sizes[i]);
  if (fits.empty()) {
    // Whole records of a known layout with a piece after them: damage, not the oldest layout.
    int best = -1;
    int64_t best_whole = 0;
    // Takes the layout with the most whole records whose offsets agree. A quota file of 850 bytes
    // holding offsets 0 and 408 is reported as two 408-byte records with 34 bytes over.
    for (int i = 0; i < count; i++) {
      int64_t whole = size / sizes[i];
      if (whole > best_whole && offsets_count(fd, whole * sizes[i], sizes[i], offset_at)) {
        best = sizes[i];
        best_whole = whole;
      }
    }
    if (best > 0) {
      consolef("[db] %lld bytes: %lld records of %d bytes and a partial one; refused\n", static_cast<long long>(size),
               static_cast<long long>(best_whole), best);
      return -1;
    }
    return size % 4 == 0 ? 4 : -1;  // the oldest layout only when nothing else fits
  }
  // A single fit is taken on the length alone, without reading the offsets.
  if (fits.size() == 1) return fits[0];
  int settled = -1;
  for (int n : fits)
    if (offsets_count(fd, size, n, offset_at)) {
      // Two layouts whose offsets both agree cannot be told apart, so the answer is -1, as it is
      // when none agrees.
      if (settled >= 0) return -1;
      settled = n;
    }
  return settled;
}

db_result db_check_login(const char *path, int64_t size, int fd) {
  return check(path, size, fd, kUserSizes, kUserLabels, kUserOffsetAt, db_upgrade_login);
}

db_result db_check_quota(const char *path, int64_t size, int fd) {
  return check(path, size, fd, kQuotaSizes, kQuotaLabels, 0, db_upgrade_quota);
}

db_result db_upgrade_login(const char *path, int n, int fd) {
  consolef(
      "Make sure you have made a backup of your userdb file before proceeding!!\nThis includes userdb, quotadb and "
      "groupdb files.\n\n");
  consolef("Kill any background davadezu processes before proceeding.\n");
  if (db_result r = ask("userdb"); r != DB_CURRENT) return r;
  std::vector<unsigned char> old;
  struct stat st;
  if (fstat(fd, &st) < 0 || !read_all(fd, st.st_size, old)) {
    perror("Couldn't read userdb");
    return DB_REFUSED;
  }
  int records = static_cast<int>(old.size() / static_cast<size_t>(n));
  // Zero-filled, so fields that the old layout lacks read as zero.
  std::vector<unsigned char> out(static_cast<size_t>(records) * USER_RECORD_SIZE, 0);
  for (int k = 0; k < records; k++) {
    unsigned char *rec = out.data() + static_cast<size_t>(k) * USER_RECORD_SIZE;
    // The old user records are taken as a leading part of the current one: 584 bytes are copied
    // and the last 80 stay zero.
    memcpy(rec, old.data() + static_cast<size_t>(k) * n, static_cast<size_t>(n));
    // Each record stores its own position, which moves with the record size: record 2 goes from
    // 1168 to 1328. A 4-byte record ends before this field, which then stays zero.
    if (n > kUserOffsetAt) le_put_s64(rec + kUserOffsetAt, static_cast<int64_t>(k) * USER_RECORD_SIZE);
  }
  db_result r = db_replace_file(path, out, "Couldn't open tmp file", "");
  if (r == DB_UPGRADED) consolef("Done, converted %d users.\n\n", records);
  return r;
}

db_result db_upgrade_quota(const char *path, int n, int fd) {
  if (db_result r = ask("quotadb"); r != DB_CURRENT) return r;
  std::vector<unsigned char> old;
  struct stat st;
  if (fstat(fd, &st) < 0 || !read_all(fd, st.st_size, old)) {
    perror("Couldn't read quotadb");
    return DB_REFUSED;
  }
  int records = static_cast<int>(old.size() / static_cast<size_t>(n));
  std::vector<unsigned char> out(static_cast<size_t>(records) * QUOTA_RECORD_SIZE, 0);
  for (int k = 0; k < records; k++) {
    const unsigned char *o = old.data() + static_cast<size_t>(k) * n;
    unsigned char *q = out.data() + static_cast<size_t>(k) * QUOTA_RECORD_SIZE;
    switch (n) {
      case 40:
        // This layout has 32-bit byte counters, which are widened to 64 bits here.
        le_put_u32(q + offsetof(quota_disk, daily), le_get_u32(o + 16));
        le_put_u64(q + offsetof(quota_disk, bytes_down), le_get_u32(o + 20));
        le_put_u64(q + offsetof(quota_disk, bytes_up), le_get_u32(o + 24));
        le_put_s32(q + offsetof(quota_disk, ratio), le_get_s32(o + 28));
        le_put_u32(q + offsetof(quota_disk, time_limit), le_get_u32(o + 32));
        break;
      case 192:
        // The first 164 bytes, up to the end of the day counters, have the same places in both
        // layouts. The week and month counters between 164 and 292 stay zero.
        memcpy(q, o, 164);
        memcpy(q + offsetof(quota_disk, time_on_day), o + 164, 24);  // the four times, last_nuked, login_times
        break;
      case 328: {
        memcpy(q, o, 328);
        int32_t ratio = le_get_s32(o + offsetof(quota_disk, ratio));
        int64_t up = static_cast<int64_t>(le_get_u64(o + offsetof(quota_disk, bytes_up)));
        int64_t down = static_cast<int64_t>(le_get_u64(o + offsetof(quota_disk, bytes_down)));
        // Credits are derived from the totals: ratio 3 with 1000 bytes up and 500 down gives 2500.
        // A ratio of zero or less gives none.
        le_put_s64(q + offsetof(quota_disk, credits), ratio > 0 ? up * ratio - down : 0);
        break;
      }
      case 336: memcpy(q, o, 336); break;
      default: break;  // the 4-byte layout holds nothing to keep
    }
    // Written after the switch, because the copies above bring in the old position; record 2 now
    // lies at 816.
    le_put_s64(q, static_cast<int64_t>(k) * QUOTA_RECORD_SIZE);
  }
  db_result r = db_replace_file(path, out, "Couldn't open tmp (quota file still old) file",
                                ": new node " + std::to_string(QUOTA_RECORD_SIZE) + ", old " + std::to_string(n));
  if (r == DB_UPGRADED) consolef("Done, converted %d quota nodes.\n\n", records);
  return r;
}
