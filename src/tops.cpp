// Top-ten tables: rebuilt from the user file and each user's quota record.
#include "tops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "global.h"
#include "groups.h"
#include "quota.h"
#include "user.h"

namespace {

// One user's counters of one table.
struct top_offer {
  uint64_t bytes;
  uint32_t files;
  uint32_t seconds;
};

template <size_t N>
void copy_cut(char (&to)[N], const char *from, size_t max) {
  snprintf(to, N, "%.*s", static_cast<int>(max < N - 1 ? max : N - 1), from);
}

// Uploads take the first entry the user's bytes reach, downloads the first they pass,
// so equal uploaders read later go ahead and equal downloaders read later go behind.
void top_insert(global_top &t, bool up, const user_record &r, const char *group, const top_offer &o) {
  int i = 0;
  while (i < GLOBAL_TOP_SIZE && !(up ? o.bytes >= t.bytes[i] : o.bytes > t.bytes[i])) i++;
  if (i == GLOBAL_TOP_SIZE) return;
  for (int j = GLOBAL_TOP_SIZE - 1; j > i; j--) {
    memcpy(t.user[j], t.user[j - 1], sizeof t.user[j]);
    memcpy(t.group[j], t.group[j - 1], sizeof t.group[j]);
    t.bytes[j] = t.bytes[j - 1];
    t.files[j] = t.files[j - 1];
    t.seconds[j] = t.seconds[j - 1];
    memcpy(t.tagline[j], t.tagline[j - 1], sizeof t.tagline[j]);
  }
  copy_cut(t.user[i], r.user, USER_NAME_MAX);
  copy_cut(t.group[i], group, GROUP_NAME_MAX);
  copy_cut(t.tagline[i], r.tagline, USER_TAGLINE_MAX);
  t.bytes[i] = o.bytes;
  t.files[i] = o.files;
  t.seconds[i] = o.seconds ? o.seconds : 1;
}

void top_add_user(global_top (&tops)[GLOBAL_DIRECTIONS][GLOBAL_PERIODS], const user_record &r, const quota_node &q) {
  const group *g = group_findcurr_byname(r.user);
  const char *gname = g ? g->name : "-";
  const top_offer up[GLOBAL_PERIODS] = {{q.bytes_up_day, q.files_up_day, q.seconds_up_day},
                                        {q.bytes_up_week, q.files_up_week, q.seconds_up_week},
                                        {q.bytes_up_month, q.files_up_month, q.seconds_up_month},
                                        {q.bytes_up, q.files_up, q.seconds_up}};
  const top_offer down[GLOBAL_PERIODS] = {{q.bytes_down_day, q.files_down_day, q.seconds_down_day},
                                          {q.bytes_down_week, q.files_down_week, q.seconds_down_week},
                                          {q.bytes_down_month, q.files_down_month, q.seconds_down_month},
                                          {q.bytes_down, q.files_down, q.seconds_down}};
  for (int p = 0; p < GLOBAL_PERIODS; p++) {
    top_insert(tops[GLOBAL_UP][p], true, r, gname, up[p]);
    top_insert(tops[GLOBAL_DOWN][p], false, r, gname, down[p]);
  }
}

// The quota records in the order of the user file, read in chunks.
struct quota_window {
  static constexpr int SIZE = 64;
  quota_node nodes[SIZE];
  int64_t first = -1;  // index of nodes[0]
  int whole = 0;       // records read into the window
  bool failed = false;

  // The stored record of user index; a zero record past the end, null on a read error.
  const quota_node *at(int64_t index) {
    if (first < 0 || index < first || index >= first + SIZE) {
      first = index;
      whole = quota_read_many(index * QUOTA_RECORD_SIZE, nodes, SIZE);
      failed = whole < 0;
    }
    if (failed) return nullptr;
    if (index - first >= whole) {
      static const quota_node fresh{};
      return &fresh;
    }
    return &nodes[index - first];
  }
};

struct rebuild {
  global_top tops[GLOBAL_DIRECTIONS][GLOBAL_PERIODS];
  quota_window window;
  login_node holder;  // only its offset: the key of a held quota record
};

int rebuild_visit(const user_record *r, void *arg) {
  rebuild &b = *static_cast<rebuild *>(arg);
  if (!r->user[0]) return 1;
  b.holder.account.offset = r->offset;
  // A logged-in user's held record is newer than the file's.
  const quota_node *q = quota_getquota(&b.holder);
  if (!q) q = b.window.at(r->offset / USER_RECORD_SIZE);
  if (q) top_add_user(b.tops, *r, *q);
  return 1;
}

}  // namespace

int user_top() {
  if (!user_isopen()) {
    errno = EBADF;
    perror("user_top(lseek(rewind))");
    return 0;
  }
  static rebuild b;
  memset(b.tops, 0, sizeof b.tops);
  b.window.first = -1;
  if (server_quotafile && *server_quotafile && user_scan(rebuild_visit, &b) < 0) {
    perror("user_top(read)");
    return 0;
  }
  memcpy(global_tops, b.tops, sizeof b.tops);
  return 1;
}
