// Timers: a list of pending timers sorted by due time, run by the poll cycle.
#include "weft_timers.h"

#include <cstdlib>
#include <ctime>

namespace {

// Keeps timers in a sorted array that timers_new fills, timers_wait reads to shorten the poll
// timeout, and timers_run empties from the front, putting repeating timers back. The list owns its
// timers and frees them after their last run or in timers_free. Nothing here locks, so all calls
// must come from one thread.
constexpr long kFuzzUsec = 5000;  // a timer this close to due counts as due
constexpr int kGrowBy = 5;

timers_t **pending = nullptr;  // sorted by due time, earliest first
int pending_used = 0;
int pending_size = 0;

bool tv_before(const struct timeval &a, const struct timeval &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Carries full seconds over; usec must not be negative.
struct timeval tv_add_usec(struct timeval tv, long usec) {
  tv.tv_usec += usec;
  tv.tv_sec += tv.tv_usec / 1000000;
  tv.tv_usec %= 1000000;
  return tv;
}

// Due time of a timer armed now; 0 on success, -1 when it cannot be computed.
int timers_due(timers_t *t, bool rearm) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) < 0) return -1;
  // Here major and minor are hour and minute, otherwise seconds and microseconds. A first arming
  // for a time already past today stays in the past and so runs in the next timers_run.
  if (t->flags & TIMERS_TIMEOFDAY) {
    time_t secs = now.tv_sec;
    struct tm tm;
    if (!localtime_r(&secs, &tm)) return -1;
    tm.tm_hour = static_cast<int>(t->major);
    tm.tm_min = static_cast<int>(t->minor);
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    time_t due = mktime(&tm);
    if (due == static_cast<time_t>(-1)) return -1;
    // A repeating time of day comes back tomorrow, not at once again.
    if (rearm && due <= secs) {
      // mktime turns a day past the end of the month into the first of the next.
      tm.tm_mday += 1;
      tm.tm_isdst = -1;
      due = mktime(&tm);
      if (due == static_cast<time_t>(-1)) return -1;
    }
    t->when.tv_sec = due;
    t->when.tv_usec = 0;
    return 0;
  }
  t->when.tv_sec = now.tv_sec + static_cast<time_t>(t->major + t->minor / 1000000);
  t->when.tv_usec = now.tv_usec + static_cast<long>(t->minor % 1000000);
  // Two fractions can add up to more than a second; adding 0 carries the excess over.
  t->when = tv_add_usec(t->when, 0);
  return 0;
}

// Puts t before the first pending timer due strictly later; -1 when out of memory.
int timers_insert(timers_t *t) {
  if (pending_used == pending_size) {
    auto grown =
        static_cast<timers_t **>(realloc(pending, sizeof(timers_t *) * static_cast<size_t>(pending_size + kGrowBy)));
    // The old array stays valid when realloc fails.
    if (!grown) return -1;
    pending = grown;
    pending_size += kGrowBy;
  }
  int at = 0;
  while (at < pending_used && !tv_before(t->when, pending[at]->when)) at++;
  for (int i = pending_used; i > at; i--) pending[i] = pending[i - 1];
  pending[at] = t;
  pending_used++;
  return 0;
}

// The list must not be empty.
timers_t *timers_take_first() {
  timers_t *t = pending[0];
  for (int i = 1; i < pending_used; i++) pending[i - 1] = pending[i];
  pending_used--;
  return t;
}

}  // namespace

timers_t *timers_new(unsigned long major, unsigned long minor, int flags, weft_timer_t callback, void *userdata) {
  auto t = static_cast<timers_t *>(calloc(1, sizeof(timers_t)));
  if (!t) return nullptr;
  t->major = major;
  t->minor = minor;
  t->flags = flags;
  t->callback = callback;
  t->userdata = userdata;
  if (timers_due(t, false) < 0 || timers_insert(t) < 0) {
    free(t);
    return nullptr;
  }
  return t;
}

// Only clears the callback: the entry stays listed and counted until it is due, when timers_run
// frees it. Called from the timer's own callback, this ends the repetition.
int timers_cancel(timers_t *node) {
  if (node) node->callback = nullptr;
  return 1;
}

void timers_init() { timers_free(); }

// tv holds the longest wait allowed and is only ever shortened. A timer due in 3 ms gives 0, one
// due in 20 ms gives 15 ms.
void timers_wait(struct timeval *tv) {
  if (pending_used == 0 || !tv) return;
  struct timeval now;
  if (gettimeofday(&now, nullptr) < 0) return;
  struct timeval soon = tv_add_usec(now, kFuzzUsec);
  const struct timeval &due = pending[0]->when;
  if (tv_before(due, soon)) {
    tv->tv_sec = 0;
    tv->tv_usec = 0;
    return;
  }
  struct timeval left;
  left.tv_sec = due.tv_sec - soon.tv_sec;
  left.tv_usec = due.tv_usec - soon.tv_usec;
  if (left.tv_usec < 0) {
    left.tv_usec += 1000000;
    left.tv_sec -= 1;
  }
  if (tv_before(left, *tv)) *tv = left;
}

void timers_run() {
  timers_t *rearmed = nullptr;
  // Stops when the timer re-armed last is in front again, so that a lone repeating timer with no
  // delay runs once per call.
  while (pending_used > 0 && pending[0] != rearmed) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) < 0) return;
    if (!tv_before(pending[0]->when, tv_add_usec(now, kFuzzUsec))) return;
    // Off the list before its callback runs, so the callback may add timers or call timers_free
    // without touching t.
    timers_t *t = timers_take_first();
    if (!t->callback) {
      free(t);
      continue;
    }
    t->callback(t, t->userdata);
    if ((t->flags & TIMERS_REPEAT) && t->callback && timers_due(t, true) == 0 && timers_insert(t) == 0) {
      rearmed = t;
      continue;
    }
    // One-shot timers, cancelled ones and those that could not be re-armed end here; their
    // pointers are dead afterwards.
    free(t);
  }
}

void timers_free() {
  for (int i = 0; i < pending_used; i++) free(pending[i]);
  free(pending);
  pending = nullptr;
  pending_used = 0;
  pending_size = 0;
}

int timers_pending() { return pending_used; }
