// Quota file and the shared, reference-counted quota records.
#include "quota.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "dbutil.h"
#include "global.h"
#include "log.h"
#include "weft.h"

// Keeps quota records in memory while users hold them and writes changes back to a file of
// fixed-size records. Holders with the same file position share one node on this list, counted by
// ref_count. quota_open comes first; quota_new then loads or shares a node, changes mark it dirty,
// and quota_update, quota_sync or a release writes it. The last release frees the node. Without a
// configured file, quota_open and quota_new report success and do nothing.
quota_node *quota_node_head = nullptr;

namespace {

weft_fd_owner quota_db;  // the open quota file

bool quota_configured() { return server_quotafile && *server_quotafile; }

// The file position identifies a node. quota_new searches here before adding, which keeps one node
// per position; -1 finds nothing, as no node is added with a negative position.
quota_node *quota_find(int64_t pos) {
  for (quota_node *q = quota_node_head; q; q = q->next)
    if (q->offset == pos) return q;
  return nullptr;
}

// Walks the links themselves, so the head needs no special case. The node is not freed here.
void quota_unlink(quota_node *node) {
  for (quota_node **pp = &quota_node_head; *pp; pp = &(*pp)->next)
    if (*pp == node) {
      *pp = node->next;
      return;
    }
}

// Writes a dirty node; it turns clean only once the write went through.
void quota_flush(quota_node *node) {
  if (node->dirty && quota_update_low(node) == QUOTA_RECORD_SIZE) node->dirty = 0;
}

}  // namespace

namespace {

// The quota-file position of the user record at user_offset, -1 for none.
int64_t position_of(int64_t user_offset) {
  if (user_offset < 0) return -1;
  // Both files use the same record index: a user record at 3 * USER_RECORD_SIZE has its quota at 3
  // * QUOTA_RECORD_SIZE.
  return (user_offset / USER_RECORD_SIZE) * static_cast<int64_t>(QUOTA_RECORD_SIZE);
}

}  // namespace

int64_t quota_position(const login_node *holder) { return holder ? position_of(holder->account.offset) : -1; }

// Gives 0 when open or not configured, -2 when db_check_quota reports DB_DECLINED, and -1 on other
// failures. The descriptor reaches quota_db only after the checks, so a failure leaves the quota
// file closed.
int quota_open() {
  if (!quota_configured()) return 0;
  quota_db.reset();
  struct stat st;
  if (stat(server_quotafile, &st) < 0 && errno == ENOENT)
    consolef("server_quotafile \"%s\" doesn't exist, creating.\n", server_quotafile);
  weft_fd_owner fd(dbutil_open_private(server_quotafile, nullptr));
  // The size is taken again from the descriptor, because the stat above fills nothing in for a
  // file that did not exist yet.
  if (!fd.valid() || fstat(fd.get(), &st) < 0) {
    perror("Failed to open server_quotafile");
    return -1;
  }
  switch (db_check_quota(server_quotafile, st.st_size, fd.get())) {
    case DB_CURRENT: break;
    case DB_UPGRADED: fd.reset(); return quota_open();  // the new file under the old name
    case DB_DECLINED: return -2;
    case DB_REFUSED: return -1;
  }
  // A damaged file is refused whole, before anything is written to it.
  if (dbutil_check_records(fd.get(), st.st_size, QUOTA_RECORD_SIZE, dbutil_quota_fault, "quota", server_quotafile) < 0)
    return -1;
  quota_db = std::move(fd);
  return 0;
}

void quota_load() {
  // A declined check ends the process with status 0, any other failure with 1.
  if (int r = quota_open(); r < 0) exit(r == -2 ? 0 : 1);
}

void quota_quit() {
  if (!quota_configured() && !quota_db.valid()) return;
  // Must come before the reset: without an open file quota_update_low cannot write.
  quota_sync();
  consolef("Closing server_quotafile\n");
  quota_db.reset();
}

int quota_isopen() { return quota_db.valid(); }

int quota_new(login_node *holder) {
  if (!quota_configured()) return 0;
  int64_t pos = quota_position(holder);
  if (pos < 0) return -1;
  // A loaded node may hold changes not yet in the file, so it is shared and not read again.
  if (quota_node *q = quota_find(pos)) {
    q->ref_count++;
    holder->quota = q;
    return 0;
  }
  quota_node *q = static_cast<quota_node *>(calloc(1, sizeof(quota_node)));
  if (!q) {
    perror("Failed to allocate memory");
    return -1;
  }
  unsigned char buf[QUOTA_RECORD_SIZE];
  ssize_t n = quota_db.valid() ? dbutil_pread(quota_db.get(), buf, sizeof(buf), pos) : -1;
  if (n < 0) {
    perror("quota_new: failed to lseek() ");
    free(q);
    return -1;
  }
  // A short read, as past the end of the file, is no failure: the node keeps the zeros from
  // calloc.
  if (n == QUOTA_RECORD_SIZE) {
    dbutil_quota_decode(buf, q);
  } else {
    fprintf(stderr, "tried to read at off %08lX %ld - returning zero'd struct\n", static_cast<unsigned long>(pos),
            static_cast<long>(pos));
  }
  q->offset = pos;
  q->dirty = 0;
  q->ref_count = 1;
  q->num_active_retr = 0;
  q->num_active_stor = 0;
  q->next = quota_node_head;
  quota_node_head = q;
  holder->quota = q;
  return 0;
}

static void quota_release(login_node *holder, bool logout) {
  if (!quota_configured()) return;
  quota_node *q = quota_find(quota_position(holder));
  if (!q) return;
  if (logout && server_userquotatime >= 0) {
    time_t now = global_clock();
    uint32_t minutes = static_cast<uint32_t>((now - holder->account.time) / 60);
    // Compared before subtracting, as the unsigned result would wrap: 30 minutes left less 12
    // gives 18, less 45 gives 0.
    q->time_limit = minutes > q->time_limit ? 0 : q->time_limit - minutes;
    q->dirty = 1;
    consolef("quota_exit(%d): timeon %d, time left %d\n", static_cast<int>(q->offset / QUOTA_RECORD_SIZE),
             static_cast<int>(minutes), static_cast<int>(q->time_limit));
  }
  // Written before the count drops, since the node may be freed just below.
  quota_flush(q);
  if (--q->ref_count <= 0) {
    quota_unlink(q);
    free(q);
  }
}

void quota_exit(login_node *holder) { quota_release(holder, false); }

void quota_exit_logout(login_node *session) { quota_release(session, true); }

quota_node *quota_getquota(const login_node *holder) {
  if (!quota_configured()) return nullptr;
  return quota_find(quota_position(holder));
}

void quota_sync() {
  for (quota_node *q = quota_node_head; q; q = q->next) quota_flush(q);
}

// QUOTA_RECORD_SIZE means success. A misaligned offset returns its remainder, which is smaller
// than a record, so callers comparing with the full size see a failure.
int quota_update_low(quota_node *node) {
  if (node->offset % QUOTA_RECORD_SIZE != 0) return static_cast<int>(node->offset % QUOTA_RECORD_SIZE);
  if (!quota_db.valid() || node->offset < 0) {
    errno = EBADF;
    perror("quota_update_low: couldn't lseek()");
    return 0;
  }
  unsigned char buf[QUOTA_RECORD_SIZE];
  dbutil_quota_encode(node, buf);
  if (dbutil_pwrite(quota_db.get(), buf, sizeof(buf), node->offset) < 0) {
    perror("quota_update_low: failed to write?!?? lost info");
    return 0;
  }
  return QUOTA_RECORD_SIZE;
}

int quota_read_many(int64_t pos, quota_node *nodes, int count) {
  if (!quota_db.valid() || pos < 0 || count <= 0) {
    errno = EBADF;
    return -1;
  }
  std::vector<unsigned char> buf(static_cast<size_t>(count) * QUOTA_RECORD_SIZE);
  ssize_t n = dbutil_pread(quota_db.get(), buf.data(), buf.size(), pos);
  if (n < 0) return -1;
  // A partial record at the end is dropped: two and a half records read give 2, and later nodes
  // stay untouched.
  int whole = static_cast<int>(n / QUOTA_RECORD_SIZE);
  for (int i = 0; i < whole; i++) {
    dbutil_quota_decode(buf.data() + static_cast<size_t>(i) * QUOTA_RECORD_SIZE, &nodes[i]);
    nodes[i].offset = pos + static_cast<int64_t>(i) * QUOTA_RECORD_SIZE;
  }
  return whole;
}

// Returns the bytes read; node is filled only for a whole record, so callers must compare with
// QUOTA_RECORD_SIZE.
int quota_read_low(int64_t pos, quota_node *node) {
  if (!quota_db.valid() || pos < 0) {
    errno = EBADF;
    return -1;
  }
  unsigned char buf[QUOTA_RECORD_SIZE];
  ssize_t n = dbutil_pread(quota_db.get(), buf, sizeof(buf), pos);
  if (n < 0) return -1;
  if (n == QUOTA_RECORD_SIZE) {
    dbutil_quota_decode(buf, node);
    node->offset = pos;
  }
  return static_cast<int>(n);
}

int quota_addnew(const user_record *record, int ratio) {
  if (!quota_configured()) return 0;
  int64_t pos = position_of(record->offset);
  if (pos < 0) return -1;
  // A loaded node stands for this record already and is left as it is, so ratio is not applied to
  // it.
  if (quota_find(pos)) return 0;
  quota_node q{};
  q.offset = pos;
  q.ratio = ratio;
  return quota_update_low(&q) == QUOTA_RECORD_SIZE ? 0 : -1;
}

void quota_update(login_node *holder) {
  if (quota_node *q = quota_getquota(holder)) quota_flush(q);
}

// A new day's allowance at login: daily quota and time limit back to the settings.
void quota_logincheck(login_node *session, const user_record *record) {
  // Needs the node that quota_new attached. The session's time is compared with the one in record,
  // and the same day of the year changes nothing.
  quota_node *q = session ? session->quota : nullptr;
  if (!q || !record) return;
  time_t now_t = session->account.time, then_t = record->time;
  struct tm now_tm, then_tm;
  if (!localtime_r(&now_t, &now_tm)) {
    consolef("localtime(now) returned NULL ptr!\n");
    return;
  }
  if (!localtime_r(&then_t, &then_tm)) {
    consolef("localtime(then) returned NULL ptr!\n");
    return;
  }
  if (now_tm.tm_yday == then_tm.tm_yday) return;
  // A negative setting leaves the stored value alone; 5 gives 5120.
  if (server_userquotadaily >= 0) q->daily = static_cast<uint32_t>(static_cast<uint64_t>(server_userquotadaily) * 1024);
  if (server_userquotatime >= 0) q->time_limit = static_cast<uint32_t>(server_userquotatime);
  q->dirty = 1;
}

void quota_upload_removed(const login_node *holder, uint64_t bytes) {
  if (quota_node *q = quota_getquota(holder)) {
    // Stops at zero, as the unsigned count would wrap: 500 less 800 gives 0. The file is written
    // at a later flush.
    q->bytes_up = q->bytes_up > bytes ? q->bytes_up - bytes : 0;
    q->dirty = 1;
  }
}
