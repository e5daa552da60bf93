// Transfer accounting on the shared quota records: downloads, uploads, credits,
// the daily allowance, STAT lines, idle kicks and the period resets.
#include "quota.h"

#include <sys/stat.h>

#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "check.h"
#include "data.h"
#include "global.h"
#include "groups.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "socket.h"
#include "weft.h"

namespace {

// Books transfers onto the shared quota records and decides whether a download may start.
// quota_retr checks a request against the daily allowance and the credits but charges nothing; the
// charge follows in quota_retr_close, from the bytes really sent. An upload is counted in
// quota_stor_close, while its credits come separately through quota_stor_award and go back through
// quota_stor_takeback. Changes to held records are marked dirty for a later write, but
// quota_top_clear also rewrites the file itself, record by record.
bool quota_configured() { return server_quotafile && *server_quotafile; }

// Downloads cost nothing and are not counted.
bool retr_unaccounted() { return !quota_configured() || (server_userquotaratio < 0 && server_userquotadaily < 0); }

const char *group_of(const login_node *t) { return t && t->current_group ? t->current_group->name : "(none)"; }

const char *text_or_null(const char *s) { return s ? s : "(null)"; }

// Saturating subtraction of a charge: credits never wrap.
void credit_take(int64_t *credits, uint64_t bytes) {
  // The byte count is unsigned, so a value above INT64_MAX is clamped before the cast, which would
  // otherwise turn it into a negative charge that adds credits.
  int64_t amount = bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
  int64_t r;
  // An underflow stops at INT64_MIN: with credits at -10, a charge of INT64_MAX cannot be
  // represented and leaves INT64_MIN instead of a large positive balance.
  if (__builtin_sub_overflow(*credits, amount, &r)) r = INT64_MIN;
  *credits = r;
}

void period_reset_day(quota_node *q) {
  q->bytes_up_day = q->bytes_down_day = 0;
  q->files_up_day = q->files_down_day = 0;
  q->seconds_up_day = q->seconds_down_day = 0;
}

void period_reset_week(quota_node *q) {
  q->bytes_up_week = q->bytes_down_week = 0;
  q->files_up_week = q->files_down_week = 0;
  q->seconds_up_week = q->seconds_down_week = 0;
}

void period_reset_month(quota_node *q) {
  q->bytes_up_month = q->bytes_down_month = 0;
  q->files_up_month = q->files_down_month = 0;
  q->seconds_up_month = q->seconds_down_month = 0;
}

void period_reset(quota_node *q) {
  if (global_resync_day) period_reset_day(q);
  if (global_resync_week) period_reset_week(q);
  if (global_resync_month) period_reset_month(q);
}

// Tells by file position whether a record read from disk also has a copy in memory.
// quota_top_clear needs this because the held copy may carry newer numbers than the file.
bool held_in_memory(int64_t pos) {
  for (quota_node *q = quota_node_head; q; q = q->next)
    if (q->offset == pos) return true;
  return false;
}

template <size_t N>
void copy_text(char (&to)[N], const char *from) {
  strncpy(to, from, N - 1);
  to[N - 1] = 0;
}

// The leaders of the period that ends: entry 0 of its upload and download tables.
void leaders_take(int period) {
  for (int dir : {GLOBAL_UP, GLOBAL_DOWN}) {
    const global_top &top = global_tops[dir][period];
    global_entry &leader = global_leaders[dir][period];
    copy_text(leader.user, top.user[0]);
    copy_text(leader.group, top.group[0]);
    leader.bytes = top.bytes[0];
    leader.files = top.files[0];
    leader.seconds = top.seconds[0];
    copy_text(leader.tagline, top.tagline[0]);
  }
}

}  // namespace

int quota_credit_add(int64_t *credits, int64_t amount) {
  int64_t r;
  if (__builtin_add_overflow(*credits, amount, &r)) return -1;
  *credits = r;
  return 0;
}

// ---- downloads ----

int quota_retr(data_node *data, const struct stat *st) {
  // Rule 1 comes before the session or its record is looked at, so a server without quota limits
  // lets a session with no record download too.
  if (retr_unaccounted()) return 1;
  login_node *t = data->login;
  uint64_t size = st ? static_cast<uint64_t>(st->st_size) : 0;
  if (data->name && check_isfree(data->name)) {
    // The mark stays on the transfer, and quota_retr_close reads it later to count the bytes
    // without charging them.
    data->type |= DATA_FREE;
    return 5;
  }
  quota_node *q = t ? t->quota : nullptr;
  if (!q) {
    // Refused all the same with a reply, so that the client never waits.
    if (t)
      socket_print(t, "550 No account record for %s, download refused.\r\n", path2file(data->name ? data->name : ""));
    return 0;
  }
  // The allowance must cover the whole file; it is not added to the credits here. With daily 500,
  // credits 800, ratio 1 and size 1000 no rule applies and the download is refused.
  if (server_userquotadaily >= 0 && q->daily >= size) return 2;
  if (q->ratio < 0) return 4;
  // The sign is tested before the cast, since a negative balance read as unsigned would look like
  // a huge one and pass.
  if (q->credits >= 0 && static_cast<uint64_t>(q->credits) >= size) return 3;
  socket_print(t, "550 You do not have enough quota for file %s size %" PRIu64 " bytes\r\n",
               path2file(data->name ? data->name : ""), size);
  return 0;
}

void quota_retr_close(data_node *data) {
  login_node *t = data->login;
  quota_node *q = t ? t->quota : nullptr;
  if (!q) return;
  // Releases the active slot once: the flag is cleared with it, so a second close of the same
  // transfer cannot lower the count again. This stands before the test for unaccounted downloads
  // because the slot has to be given back in that case as well.
  if (data->counted) {
    data->counted = 0;
    if (q->num_active_retr > 0) q->num_active_retr--;
  }
  if (retr_unaccounted()) return;
  time_t seconds = weft_get_duration(data->handle);
  bytes_t bytes = 0;
  float rate = 0;
  weft_get_bytes(data->handle, nullptr, &bytes);
  weft_get_cps(data->handle, nullptr, &rate);
  q->dirty = 1;
  if (!bytes) return;
  uint32_t secs = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
  consolef("[quota] retr_close bytes set to %7.2f megs, duration %d\n", bytes / 1048576.0, static_cast<int>(secs));
  log_xfer("RETR %s %s %s %llu %.2f %s\n", t->account.user, text_or_null(section_name(data->name)), group_of(t),
           static_cast<unsigned long long>(bytes), rate, hide_path(text_or_null(data->name)));

  q->bytes_down += bytes;
  q->bytes_down_day += bytes;
  q->bytes_down_week += bytes;
  q->bytes_down_month += bytes;
  if (group *g = t->current_group) {
    g->bytes_downloaded += bytes;
    g->bytes_downloaded_day += bytes;
    g->bytes_downloaded_week += bytes;
    g->bytes_downloaded_month += bytes;
  }
  q->seconds_down_day += secs;
  q->seconds_down_week += secs;
  q->seconds_down_month += secs;
  q->seconds_down += secs;
  q->files_down++;
  q->files_down_day++;
  q->files_down_week++;
  q->files_down_month++;
  t->bytes_down_login += bytes;
  t->seconds_down_login += secs;
  t->files_down_login++;
  global_dbd += bytes;
  global_dsd += secs;
  global_dfd++;

  // Everything above counts the download in the statistics; from here on it costs something. Users
  // with a ratio of 0 or below and free files stop at this point.
  if (q->ratio <= 0 || (data->type & DATA_FREE)) return;
  uint64_t due = bytes;
  // The daily allowance pays first and the credits pay the rest. With daily 300 and 1000 bytes
  // sent, daily drops to 0 and 700 come off the credits; with daily 1500 it drops to 500 and the
  // credits are untouched.
  if (q->daily) {
    if (q->daily >= due) {
      q->daily -= static_cast<uint32_t>(due);
      return;
    }
    due -= q->daily;
    q->daily = 0;
  }
  credit_take(&q->credits, due);
  consolef("[quota] user %s credits is now %7.2f megs.\n", t->account.user, q->credits / 1048576.0);
}

// ---- uploads ----

void quota_stor_close(data_node *data) {
  login_node *t = data->login;
  quota_node *q = t ? t->quota : nullptr;
  if (!q) return;
  if (data->counted) {
    data->counted = 0;
    if (q->num_active_stor > 0) q->num_active_stor--;
  }
  time_t seconds = weft_get_duration(data->handle);
  bytes_t bytes = 0;
  float rate = 0;
  weft_get_bytes(data->handle, &bytes, nullptr);
  weft_get_cps(data->handle, &rate, nullptr);
  if (!bytes) return;
  uint32_t secs = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
  data->bytes = bytes;

  q->bytes_up += bytes;
  q->bytes_up_day += bytes;
  q->bytes_up_week += bytes;
  q->bytes_up_month += bytes;
  if (group *g = t->current_group) {
    g->bytes_uploaded += bytes;
    g->bytes_uploaded_day += bytes;
    g->bytes_uploaded_week += bytes;
    g->bytes_uploaded_month += bytes;
  }
  q->seconds_up += secs;
  q->seconds_up_day += secs;
  q->seconds_up_week += secs;
  q->seconds_up_month += secs;
  q->files_up++;
  q->files_up_day++;
  q->files_up_week++;
  q->files_up_month++;
  t->bytes_up_login += bytes;
  t->seconds_up_login += secs;
  t->files_up_login++;
  global_ubd += bytes;
  global_usd += secs;
  global_ufd++;
  q->dirty = 1;

  consolef("quota_close(%p): Updating %s %7.2f Mbytes for file %s (%d seconds)\n", static_cast<void *>(t),
           t->account.user, bytes / 1048576.0, text_or_null(data->name), static_cast<int>(secs));
  log_xfer("STOR %s %s %s %llu %.2f %s\n", t->account.user, text_or_null(section_name(data->name)), group_of(t),
           static_cast<unsigned long long>(bytes), rate, hide_path(text_or_null(data->name)));
}

void quota_stor_award(check_filetest_struct *test) {
  if (!test || !test->quota || test->ratio <= 0) return;
  int64_t award;
  // Three checks in a chain, each run only when the one before held: the size must fit a signed
  // number, then the product with the ratio, then the sum. As the addition is last, a failure at
  // any step leaves the credits unchanged.
  if (test->bytes > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(test->bytes), static_cast<int64_t>(test->ratio), &award) ||
      quota_credit_add(&test->quota->credits, award) < 0) {
    consolef("[quota] close_award: '%s' would overflow the credits, not awarded\n", test->user);
    return;
  }
  test->quota->dirty = 1;
  consolef("[quota] close_award: Awarding '%s' %7.2f Mbytes\n", test->user, test->bytes / 1048576.0 * test->ratio);
}

// Works only on a record that is already held, since quota_getquota returns null otherwise. The
// balance may go below 0 when the award has been spent already; the credit rule of quota_retr then
// fails until new awards bring it up again.
void quota_stor_takeback(const login_node *holder, int64_t credits) {
  quota_node *q = quota_getquota(holder);
  if (!q || credits <= 0) return;
  if (quota_credit_add(&q->credits, -credits) < 0) return;
  q->dirty = 1;
  consolef("[quota] takeback: '%s' gives back %7.2f Mbytes\n", holder->account.user, credits / 1048576.0);
}

// ---- STAT and login ----

void quota_status(login_node *t) {
  quota_node *q = t ? t->quota : nullptr;
  if (!q) return;
  socket_print(t, "230-This is your %d%s login.\r\n", static_cast<int>(q->login_times),
               postnumber(static_cast<int>(q->login_times)));
  std::string line;
  char part[256];
  if (server_userquotadaily < 0)
    snprintf(part, sizeof(part), "230-%s has unlimited daily quota, ", t->account.user);
  else
    snprintf(part, sizeof(part), "230-%s has %dKB of daily quota, ", t->account.user,
             static_cast<int>(q->daily / 1024));
  line += part;
  if (server_userquotatime < 0)
    snprintf(part, sizeof(part), "unlimited time and ");
  else
    snprintf(part, sizeof(part), "%d minute%s time left and ", static_cast<int>(q->time_limit),
             q->time_limit == 1 ? "" : "s");
  line += part;
  if (server_userquotaratio < 0 || q->ratio < 0)
    snprintf(part, sizeof(part), "unlimited d/l ratio.\r\n");
  else
    snprintf(part, sizeof(part), "%" PRId64 "Mb download ratio.\r\n", q->credits / 1048576);
  line += part;
  socket_print(t, "%s", line.c_str());
  socket_print(t, "230-%s has uploaded %2.2f Mbytes and downloaded %2.2f Mbytes.\r\n", t->account.user,
               q->bytes_up / 1024.0 / 1024.0, q->bytes_down / 1024.0 / 1024.0);
}

// ---- idle kick ----

// Kicks the first session silent for more than useridle seconds; 0 after a kick.
int quota_timecheck_sub(login_node *t, void *clock, void *) {
  if (t->remote_slave || t->sitecust || !t->handle) return 1;
  time_t at = *static_cast<time_t *>(clock);
  if (at - t->account.idle <= server_useridle) return 1;
  consolef("[timecheck] considering %p/%s as idle, booting.\n", static_cast<void *>(t), t->account.user);
  t->account.logoff_time = at;
  log_user("%s idle kicked off %s", t->account.user, ctime(&t->account.logoff_time));
  // The 421 reply has to be sent before login_exit ends the session; nothing touches t after that
  // call.
  weft_printf(t->handle, "421-Your idle count is reached.\r\n");
  socket_number(t, 421, nullptr);
  login_exit(t);
  return 0;
}

void quota_timecheck() {
  if (server_useridle <= 0) return;
  time_t at = global_clock();
  // A kick changes the set of sessions that login_find is walking, so the search stops there and
  // starts afresh. The loop ends with the first pass that kicks nobody.
  while (login_find(quota_timecheck_sub, &at, nullptr)) {}
}

// ---- period resets ----

// A recount of the totals: the all-time bytes and the day totals of all users,
// these from the day counters as they stand after the reset (0 after a day reset).
static void totals_clear() {
  global_total_bytes_up = global_total_bytes_down = 0;
  global_totals[GLOBAL_UP][GLOBAL_DAY] = global_total{};
  global_totals[GLOBAL_DOWN][GLOBAL_DAY] = global_total{};
}

static void totals_add(const quota_node *q) {
  global_total_bytes_up += q->bytes_up;
  global_total_bytes_down += q->bytes_down;
  global_ubd += q->bytes_up_day;
  global_ufd += q->files_up_day;
  global_usd += q->seconds_up_day;
  global_dbd += q->bytes_down_day;
  global_dfd += q->files_down_day;
  global_dsd += q->seconds_down_day;
}

void quota_top_clear() {
  if (global_resync_total) totals_clear();
  for (quota_node *q = quota_node_head; q; q = q->next) {
    // Marked dirty in any case, so that the reset still reaches the file if the pass below breaks
    // off early.
    q->dirty = 1;
    period_reset(q);
    if (global_resync_total) totals_add(q);
  }
  if (quota_isopen()) {
    // Walks the whole file in record steps to reach users whose records are not held. A short read
    // marks the end.
    for (int64_t pos = 0;; pos += QUOTA_RECORD_SIZE) {
      quota_node rec{};
      int n = quota_read_low(pos, &rec);
      if (n < 0) {
        perror(pos ? "quota_top_clear: couldn't lseek() 2" : "quota_top_clear: couldn't lseek()");
        break;
      }
      if (n < QUOTA_RECORD_SIZE) break;
      period_reset(&rec);
      // A held record was added in the first loop from memory, so adding its file copy would count
      // that user twice.
      if (global_resync_total && !held_in_memory(pos)) totals_add(&rec);
      // Set to where the record was read, so that the update goes back to the same place.
      rec.offset = pos;
      if (quota_update_low(&rec) != QUOTA_RECORD_SIZE) break;
    }
  }
  if (global_resync_day) leaders_take(GLOBAL_DAY);
  if (global_resync_week) leaders_take(GLOBAL_WEEK);
  if (global_resync_month) leaders_take(GLOBAL_MONTH);
}
