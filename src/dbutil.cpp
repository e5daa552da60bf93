// Record codecs and descriptor helpers shared by the account-file modules.
#include "dbutil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "le.h"
#include "log.h"

// Turns user and quota records into fixed-size byte images and back, and gives the file helpers
// that open, read, write and check files of such images. The asserts below pin the on-disk layout,
// because the codecs address each field by its offsetof in user_disk or quota_disk rather than
// copying a struct whole. Encoding clears the image and then fills in the kept fields; decoding
// clears the memory record and fills the same fields back. The fault functions look at a raw image
// before it is decoded, and dbutil_check_records runs one of them over a whole file. The functions
// here share no state: callers pass in buffers and descriptors.
static_assert(sizeof(user_disk) == USER_RECORD_SIZE);
static_assert(sizeof(quota_disk) == QUOTA_RECORD_SIZE);
static_assert(sizeof(user_disk::user) == 14 && sizeof(user_disk::pass) == 18);
static_assert(sizeof(user_disk::ident) == 14 && sizeof(user_disk::matchip) == 300);
static_assert(sizeof(user_disk::tagline) == 34 && sizeof(user_disk::last_ident) == 14);
static_assert(sizeof(user_disk::notused4) == 32 && sizeof(user_disk::netused8) == 32);
static_assert(sizeof(quota_disk::notused1) == 32 && sizeof(quota_disk::notused5) == 36);
// U_TEXT passes one length, that of the disk field, for both sides of the copy, so each text array
// in memory must be exactly as large as its disk field.
static_assert(sizeof(user_record::user) == sizeof(user_disk::user));
static_assert(sizeof(user_record::pass) == sizeof(user_disk::pass));
static_assert(sizeof(user_record::ident) == sizeof(user_disk::ident));
static_assert(sizeof(user_record::matchip) == sizeof(user_disk::matchip));
static_assert(sizeof(user_record::tagline) == sizeof(user_disk::tagline));
static_assert(sizeof(user_record::notused4) == sizeof(user_disk::notused4));
static_assert(sizeof(user_record::netused8) == sizeof(user_disk::netused8));
// The quota codecs walk these blocks by fixed counts: 4 values of 8 bytes make 32, and 9 values of
// 4 bytes make 36.
static_assert(sizeof(quota_node::notused1) == sizeof(quota_disk::notused1));
static_assert(sizeof(quota_node::notused5) == sizeof(quota_disk::notused5));

// A moved field would make existing files decode wrongly, so a changed offset has to stop the
// build. Gaps are part of the layout too: ident ends at 32 + 14 = 46 while host starts at 48, and
// the two bytes between are written as zero.
static_assert(offsetof(user_disk, user) == 0);
static_assert(offsetof(user_disk, pass) == 14);
static_assert(offsetof(user_disk, ident) == 32);
static_assert(offsetof(user_disk, host) == 48);
static_assert(offsetof(user_disk, port) == 52);
static_assert(offsetof(user_disk, port_host) == 56);
static_assert(offsetof(user_disk, port_port) == 60);
static_assert(offsetof(user_disk, time) == 64);
static_assert(offsetof(user_disk, status) == 68);
static_assert(offsetof(user_disk, cap_group) == 72);
static_assert(offsetof(user_disk, level) == 76);
static_assert(offsetof(user_disk, mode) == 80);
static_assert(offsetof(user_disk, cwd) == 84);
static_assert(offsetof(user_disk, waiting_for) == 88);
static_assert(offsetof(user_disk, offset) == 96);
static_assert(offsetof(user_disk, idle) == 104);
static_assert(offsetof(user_disk, matchip) == 108);
static_assert(offsetof(user_disk, notused1) == 408);
// The slots from data_active to outbuffer keep their place in the layout, but the user codec does
// not store them: they are zero in every image it writes.
static_assert(offsetof(user_disk, data_active) == 412);
static_assert(offsetof(user_disk, data) == 416);
static_assert(offsetof(user_disk, next) == 420);
static_assert(offsetof(user_disk, inbuffer) == 424);
static_assert(offsetof(user_disk, buffer) == 428);
static_assert(offsetof(user_disk, outbuffer) == 432);
static_assert(offsetof(user_disk, handle) == 436);
static_assert(offsetof(user_disk, last_command) == 440);
static_assert(offsetof(user_disk, options) == 444);
static_assert(offsetof(user_disk, current_group) == 448);
static_assert(offsetof(user_disk, tagline) == 452);
static_assert(offsetof(user_disk, last_ident) == 486);
static_assert(offsetof(user_disk, last_host) == 500);
static_assert(offsetof(user_disk, logoff_time) == 504);
static_assert(offsetof(user_disk, last_login) == 508);
static_assert(offsetof(user_disk, last_logout) == 512);
static_assert(offsetof(user_disk, num_logins) == 516);
static_assert(offsetof(user_disk, num_uploads) == 520);
static_assert(offsetof(user_disk, num_downloads) == 524);
static_assert(offsetof(user_disk, auth) == 528);
static_assert(offsetof(user_disk, quota) == 532);
static_assert(offsetof(user_disk, cwd_devid) == 536);
static_assert(offsetof(user_disk, files_up_login) == 544);
static_assert(offsetof(user_disk, remote_slave) == 548);
static_assert(offsetof(user_disk, notused3) == 552);
static_assert(offsetof(user_disk, seconds_up_login) == 556);
static_assert(offsetof(user_disk, files_down_login) == 560);
static_assert(offsetof(user_disk, data_restart) == 568);
static_assert(offsetof(user_disk, seconds_down_login) == 576);
static_assert(offsetof(user_disk, sitecust) == 580);
static_assert(offsetof(user_disk, bytes_up_login) == 584);
static_assert(offsetof(user_disk, bytes_down_login) == 592);
static_assert(offsetof(user_disk, notused4) == 600);
static_assert(offsetof(user_disk, netused8) == 632);

// dirty, ref_count, next, num_active_retr and num_active_stor have slots here but are absent from
// QUOTA_KEPT, so an encoded record holds zeros in them.
static_assert(offsetof(quota_disk, offset) == 0);
static_assert(offsetof(quota_disk, dirty) == 8);
static_assert(offsetof(quota_disk, ref_count) == 12);
static_assert(offsetof(quota_disk, daily) == 16);
static_assert(offsetof(quota_disk, bytes_down) == 24);
static_assert(offsetof(quota_disk, bytes_up) == 32);
static_assert(offsetof(quota_disk, ratio) == 40);
static_assert(offsetof(quota_disk, time_limit) == 44);
static_assert(offsetof(quota_disk, next) == 48);
static_assert(offsetof(quota_disk, files_up) == 52);
static_assert(offsetof(quota_disk, files_down) == 56);
static_assert(offsetof(quota_disk, seconds_up) == 60);
static_assert(offsetof(quota_disk, seconds_down) == 64);
static_assert(offsetof(quota_disk, nuked_files) == 68);
static_assert(offsetof(quota_disk, nuked_bytes) == 72);
static_assert(offsetof(quota_disk, got_nuked_files) == 80);
static_assert(offsetof(quota_disk, got_nuked_bytes) == 88);
static_assert(offsetof(quota_disk, files_up_day) == 96);
static_assert(offsetof(quota_disk, bytes_up_day) == 104);
static_assert(offsetof(quota_disk, seconds_up_day) == 112);
static_assert(offsetof(quota_disk, highest_files_up_day) == 116);
static_assert(offsetof(quota_disk, highest_bytes_up_day) == 120);
static_assert(offsetof(quota_disk, times_topup_day) == 128);
static_assert(offsetof(quota_disk, files_down_day) == 132);
static_assert(offsetof(quota_disk, bytes_down_day) == 136);
static_assert(offsetof(quota_disk, seconds_down_day) == 144);
static_assert(offsetof(quota_disk, highest_files_down_day) == 148);
static_assert(offsetof(quota_disk, highest_bytes_down_day) == 152);
static_assert(offsetof(quota_disk, times_topdown_day) == 160);
static_assert(offsetof(quota_disk, files_up_week) == 164);
static_assert(offsetof(quota_disk, bytes_up_week) == 168);
static_assert(offsetof(quota_disk, seconds_up_week) == 176);
static_assert(offsetof(quota_disk, highest_files_up_week) == 180);
static_assert(offsetof(quota_disk, highest_bytes_up_week) == 184);
static_assert(offsetof(quota_disk, times_topup_week) == 192);
static_assert(offsetof(quota_disk, files_down_week) == 196);
static_assert(offsetof(quota_disk, bytes_down_week) == 200);
static_assert(offsetof(quota_disk, seconds_down_week) == 208);
static_assert(offsetof(quota_disk, highest_files_down_week) == 212);
static_assert(offsetof(quota_disk, highest_bytes_down_week) == 216);
static_assert(offsetof(quota_disk, times_topdown_week) == 224);
static_assert(offsetof(quota_disk, files_up_month) == 228);
static_assert(offsetof(quota_disk, bytes_up_month) == 232);
static_assert(offsetof(quota_disk, seconds_up_month) == 240);
static_assert(offsetof(quota_disk, highest_files_up_month) == 244);
static_assert(offsetof(quota_disk, highest_bytes_up_month) == 248);
static_assert(offsetof(quota_disk, times_topup_month) == 256);
static_assert(offsetof(quota_disk, files_down_month) == 260);
static_assert(offsetof(quota_disk, bytes_down_month) == 264);
static_assert(offsetof(quota_disk, seconds_down_month) == 272);
static_assert(offsetof(quota_disk, highest_files_down_month) == 276);
static_assert(offsetof(quota_disk, highest_bytes_down_month) == 280);
static_assert(offsetof(quota_disk, times_topdown_month) == 288);
static_assert(offsetof(quota_disk, time_on_day) == 292);
static_assert(offsetof(quota_disk, time_on_week) == 296);
static_assert(offsetof(quota_disk, time_on_month) == 300);
static_assert(offsetof(quota_disk, time_on_alltime) == 304);
static_assert(offsetof(quota_disk, last_nuked) == 308);
static_assert(offsetof(quota_disk, login_times) == 312);
static_assert(offsetof(quota_disk, num_active_retr) == 316);
static_assert(offsetof(quota_disk, num_active_stor) == 320);
static_assert(offsetof(quota_disk, credits) == 328);
static_assert(offsetof(quota_disk, notused1) == 336);
static_assert(offsetof(quota_disk, notused5) == 368);

// These macros expect locals named buf and rec, or buf and q, in the function that uses them. The
// width of each access comes from the type in the disk struct, so a wider type in memory does not
// change the file.
#define U_PUT(field, value) le_put<decltype(user_disk::field)>(buf + offsetof(user_disk, field), (value))
#define U_GET(field) le_get<decltype(user_disk::field)>(buf + offsetof(user_disk, field))
#define U_TEXT(field) le_put_text(buf + offsetof(user_disk, field), rec->field, sizeof(user_disk::field))
// The Q macros carry their own semicolon because QUOTA_KEPT expands them side by side with nothing
// in between.
#define Q_PUT(field) le_put<decltype(quota_disk::field)>(buf + offsetof(quota_disk, field), q->field);
#define Q_GET(field) q->field = le_get<decltype(quota_disk::field)>(buf + offsetof(quota_disk, field));
// Time fields have a fixed 32-bit slot whatever the width of time_t: last_nuked sits at 308 and
// login_times follows at 312.
#define Q_PUT_TIME(field) le_put<int32_t>(buf + offsetof(quota_disk, field), static_cast<int32_t>(q->field));
#define Q_GET_TIME(field) q->field = le_get<int32_t>(buf + offsetof(quota_disk, field));

// buf must have room for USER_RECORD_SIZE bytes, and all of them are overwritten. Clearing first
// gives padding and unstored fields a fixed value, so no stale memory reaches the file.
void dbutil_user_encode(const user_record *rec, unsigned char *buf) {
  memset(buf, 0, USER_RECORD_SIZE);
  U_TEXT(user);
  U_TEXT(pass);
  U_TEXT(ident);
  U_PUT(host, rec->host);
  U_PUT(time, static_cast<int32_t>(rec->time));
  // The cast keeps the bit pattern: a level of -1 is stored as 0xFFFFFFFF, which dbutil_user_fault
  // accepts as every right and the decoder turns back into -1.
  U_PUT(level, static_cast<uint32_t>(rec->level));
  U_PUT(offset, rec->offset);
  U_PUT(idle, static_cast<int32_t>(rec->idle));
  U_TEXT(matchip);
  U_PUT(notused1, rec->notused1);
  U_PUT(options, rec->options);
  U_TEXT(tagline);
  U_PUT(logoff_time, static_cast<int32_t>(rec->logoff_time));
  U_PUT(num_logins, rec->num_logins);
  U_PUT(num_uploads, rec->num_uploads);
  U_PUT(num_downloads, rec->num_downloads);
  U_PUT(notused3, rec->notused3);
  // Both blocks are kept despite their names, so whatever a file holds there survives a decode and
  // a later encode. Each fills 32 bytes, as 4 values of 8 and as 8 values of 4; the last netused8
  // value starts at 632 + 28 = 660.
  for (int i = 0; i < 4; i++) le_put<uint64_t>(buf + offsetof(user_disk, notused4) + 8 * i, rec->notused4[i]);
  for (int i = 0; i < 8; i++) le_put<uint32_t>(buf + offsetof(user_disk, netused8) + 4 * i, rec->netused8[i]);
}

// Replaces the whole record: members that the image does not supply end up zero, so a caller must
// set runtime members after this call, not before.
void dbutil_user_decode(const unsigned char *buf, user_record *rec) {
  memset(rec, 0, sizeof(*rec));
  le_get_text(rec->user, buf + offsetof(user_disk, user), sizeof(rec->user), USER_NAME_MAX + 1);
  le_get_text(rec->pass, buf + offsetof(user_disk, pass), sizeof(rec->pass), sizeof(rec->pass) - 1);
  le_get_text(rec->ident, buf + offsetof(user_disk, ident), sizeof(rec->ident), USER_IDENT_MAX);
  rec->host = U_GET(host);
  rec->time = U_GET(time);
  // Going through int32_t restores the sign, so 0xFFFFFFFF becomes -1 and not 4294967295 where
  // level is wider than 32 bits.
  rec->level = static_cast<int32_t>(U_GET(level));
  rec->offset = U_GET(offset);
  rec->idle = U_GET(idle);
  // The patterns lie back to back in slots of 30 bytes and are read one by one, each with its own
  // end. Pattern 2, for example, starts at 108 + 60 = 168.
  for (int i = 0; i < USER_MATCHIP_NUM; i++)
    le_get_text(rec->matchip[i], buf + offsetof(user_disk, matchip) + 30 * i, 30, USER_MATCHIP_MAX);
  rec->notused1 = U_GET(notused1);
  rec->options = U_GET(options);
  le_get_text(rec->tagline, buf + offsetof(user_disk, tagline), sizeof(rec->tagline), USER_TAGLINE_MAX);
  rec->logoff_time = U_GET(logoff_time);
  rec->num_logins = U_GET(num_logins);
  rec->num_uploads = U_GET(num_uploads);
  rec->num_downloads = U_GET(num_downloads);
  rec->notused3 = U_GET(notused3);
  for (int i = 0; i < 4; i++) rec->notused4[i] = le_get<uint64_t>(buf + offsetof(user_disk, notused4) + 8 * i);
  for (int i = 0; i < 8; i++) rec->netused8[i] = le_get<uint32_t>(buf + offsetof(user_disk, netused8) + 4 * i);
}

// The fields of a quota record that the file keeps, in file order.
#define QUOTA_KEPT(X, T)                                                                                              \
  X(offset)                                                                                                           \
  X(daily)                                                                                                            \
  X(bytes_down)                                                                                                       \
  X(bytes_up)                                                                                                         \
  X(ratio)                                                                                                            \
  X(time_limit) X(files_up) X(files_down) X(seconds_up) X(seconds_down) X(nuked_files) X(nuked_bytes)                 \
      X(got_nuked_files) X(got_nuked_bytes) X(files_up_day) X(bytes_up_day) X(seconds_up_day) X(highest_files_up_day) \
          X(highest_bytes_up_day) X(times_topup_day) X(files_down_day) X(bytes_down_day) X(seconds_down_day)          \
              X(highest_files_down_day) X(highest_bytes_down_day) X(times_topdown_day) X(files_up_week)               \
                  X(bytes_up_week) X(seconds_up_week) X(highest_files_up_week) X(highest_bytes_up_week)               \
                      X(times_topup_week) X(files_down_week) X(bytes_down_week) X(seconds_down_week)                  \
                          X(highest_files_down_week) X(highest_bytes_down_week) X(times_topdown_week)                 \
                              X(files_up_month) X(bytes_up_month) X(seconds_up_month) X(highest_files_up_month)       \
                                  X(highest_bytes_up_month) X(times_topup_month) X(files_down_month)                  \
                                      X(bytes_down_month) X(seconds_down_month) X(highest_files_down_month)           \
                                          X(highest_bytes_down_month) X(times_topdown_month) T(time_on_day)           \
                                              T(time_on_week) T(time_on_month) T(time_on_alltime) T(last_nuked)       \
                                                  X(login_times) X(credits)

// Expands QUOTA_KEPT with the writing macros. The decoder expands the same list, so a field added
// there is both stored and loaded, while one left out is written as zero.
void dbutil_quota_encode(const quota_node *q, unsigned char *buf) {
  memset(buf, 0, QUOTA_RECORD_SIZE);
  // X fields take the width of their disk type, and T fields go through the 32-bit time form. No
  // semicolon is needed after the list.
  QUOTA_KEPT(Q_PUT, Q_PUT_TIME)
  for (int i = 0; i < 4; i++) le_put<uint64_t>(buf + offsetof(quota_disk, notused1) + 8 * i, q->notused1[i]);
  for (int i = 0; i < 9; i++) le_put<uint32_t>(buf + offsetof(quota_disk, notused5) + 4 * i, q->notused5[i]);
}

// The counterpart of dbutil_quota_encode. Members outside QUOTA_KEPT and the two spare blocks come
// out zero, so links, counts and flags that live only in memory must be set afterwards.
void dbutil_quota_decode(const unsigned char *buf, quota_node *q) {
  memset(q, 0, sizeof(*q));
  QUOTA_KEPT(Q_GET, Q_GET_TIME)
  for (int i = 0; i < 4; i++) q->notused1[i] = le_get<uint64_t>(buf + offsetof(quota_disk, notused1) + 8 * i);
  for (int i = 0; i < 9; i++) q->notused5[i] = le_get<uint32_t>(buf + offsetof(quota_disk, notused5) + 4 * i);
}

// Opens the file for reading and writing, making it if it is absent, and returns the descriptor or
// -1 with errno set. created may be null; it becomes 1 only when this very call made the file,
// which tells the caller that the file is new and empty.
int dbutil_open_private(const char *path, int *created) {
  if (created) *created = 0;
  // Opening and creating are two steps, and another process can make the file between them. The
  // loop then goes back to a plain open.
  for (;;) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    // Only a missing file leads on to creation. Any other error, such as refused permission, is
    // returned as it is.
    if (fd >= 0 || errno != ENOENT) return fd;
    // O_EXCL makes the creation fail if the file has appeared meanwhile, so two processes cannot
    // both report it as created.
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // The umask may have taken bits away: make it exactly owner read and write.
      fchmod(fd, 0600);
      if (created) *created = 1;
      return fd;
    }
    // EEXIST means that another process won the race, so the next round tries to open its file.
    if (errno != EEXIST) return -1;
  }
}

// Gives an empty file for writing only. O_TRUNC drops the content of an existing file at once, so
// the caller must not need the old data any more.
int dbutil_create_private(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only for a newly made file. This call also brings an existing
  // one, say with mode 0644, down to 0600.
  if (fd >= 0) fchmod(fd, 0600);
  return fd;
}

// Reads until len bytes are in or the file ends, and leaves the descriptor's own position alone. A
// result below len therefore means end of file: asking for 100 bytes with 40 left returns 40. An
// error gives -1 even if some bytes had already arrived.
ssize_t dbutil_pread(int fd, void *buf, size_t len, off_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char *>(buf) + done, len - done, pos + static_cast<off_t>(done));
    if (n < 0) {
      // A signal came before any byte was moved, so the same range is simply asked for again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes the whole range or reports -1; there is no partial count. After a failure the first bytes
// may already be in the file, so the range has to be regarded as undefined.
int dbutil_pwrite(int fd, const void *buf, size_t len, off_t pos) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, static_cast<const char *>(buf) + done, len - done, pos + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write of zero bytes makes no progress and would keep the loop turning. It sets no errno
    // either, so EIO is supplied for the caller's message.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// True if a terminating zero lies inside the field. Without one, reading the field as a string
// would run on into the next field.
bool ended(const unsigned char *field, size_t size) { return memchr(field, 0, size) != nullptr; }

}  // namespace

// Names the first fault found in a raw user image, or returns null if none of these rules is
// broken. The word returned goes into the message of dbutil_check_records.
const char *dbutil_user_fault(const unsigned char *buf) {
  if (!ended(buf + offsetof(user_disk, user), sizeof(user_disk::user))) return "name";
  if (!ended(buf + offsetof(user_disk, pass), sizeof(user_disk::pass))) return "password";
  if (!ended(buf + offsetof(user_disk, ident), sizeof(user_disk::ident))) return "ident";
  for (int i = 0; i < USER_MATCHIP_NUM; i++)
    if (!ended(buf + offsetof(user_disk, matchip) + 30 * i, 30)) return "IP pattern";
  uint32_t level = le_get<uint32_t>(buf + offsetof(user_disk, level));
  constexpr uint32_t kDefined = 0x1FFFF;                             // UF_OVERWRITE .. UF_SEEALL
  // kDefined covers the lowest 17 bits, so a level of 0x20000 is refused. The value with all 32
  // bits set is let through before the mask is applied, since it would otherwise fail too.
  if (level != 0xFFFFFFFFu && (level & ~kDefined)) return "rights";  // all bits: every right
  // These slots are read as signed 32-bit values, so a set top bit, as in 0x80000000, counts as
  // negative and is refused.
  for (size_t at : {offsetof(user_disk, time), offsetof(user_disk, idle), offsetof(user_disk, logoff_time)})
    if (le_get<int32_t>(buf + at) < 0) return "time";
  return nullptr;
}

// The ratio is the one field checked in a quota image: -1 is the lowest value accepted, and -2 is
// refused.
const char *dbutil_quota_fault(const unsigned char *buf) {
  if (le_get<int32_t>(buf + offsetof(quota_disk, ratio)) < -1) return "ratio";
  return nullptr;
}

// Checks a file record by record before its content is used, and only ever reads from it. Returns
// 0 if every record passes, which includes a size of 0, and -1 at the first bad one. record_size
// must be above zero, as it is both the loop's step and the divisor for the record number.
int dbutil_check_records(int fd, off_t size, size_t record_size, const char *(*fault)(const unsigned char *),
                         const char *tag, const char *path) {
  // One buffer serves both record kinds, so it takes the larger size. A record_size beyond it is
  // refused without a message, before anything is read.
  unsigned char rec[USER_RECORD_SIZE > QUOTA_RECORD_SIZE ? USER_RECORD_SIZE : QUOTA_RECORD_SIZE];
  if (record_size > sizeof rec) return -1;
  for (off_t at = 0; at < size; at += static_cast<off_t>(record_size)) {
    // fault sees only records that were read in full. A cut-off tail counts as unreadable: with
    // size 250 and record_size 100, the record at 200 yields at most 50 bytes if the file ends
    // there.
    const char *bad =
        dbutil_pread(fd, rec, record_size, at) == static_cast<ssize_t>(record_size) ? fault(rec) : "unreadable";
    if (bad) {
      // The record number counts from 0, so a fault at offset 200 with records of 100 bytes is
      // reported as record 2.
      consolef("[%s] %s: record %lld is damaged (%s); refused, file left as it is\n", tag, path,
               static_cast<long long>(at / static_cast<off_t>(record_size)), bad);
      return -1;
    }
  }
  return 0;
}
