// The statistics cycle: period resets and the work due by the local time.
#include "global.h"

#include <cstdlib>
#include <ctime>

#include "file.h"
#include "irc.h"
#include "log.h"
#include "quota.h"
#include "tops.h"

void global_update_minute() {
  if (global_resync_day || global_resync_week || global_resync_month || global_resync_total) {
    quota_top_clear();
    global_resync_day = global_resync_week = global_resync_month = global_resync_total = 0;
  }
  global_update();
}

namespace {

// Where the cycle stands: the local minute of the last pass, and the local day,
// week and month whose boundary work has run. A late pass catches up on what it
// passed over, each kind of work once; a clock set back repeats none of it.
struct cycle_marks {
  bool primed = false;
  long long minute = 0;  // local minutes since the epoch
  long long day = 0;     // local days since the epoch
  long long week = 0;    // local day of the Sunday that starts the week
  long long month = 0;   // year * 12 + month
};
cycle_marks marks;

// Days from 1970-01-01 to a calendar date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

cycle_marks marks_of(time_t now) {
  struct tm t;
  localtime_r(&now, &t);
  cycle_marks m;
  m.primed = true;
  m.minute = (static_cast<long long>(now) + t.tm_gmtoff) / 60;
  m.day = days_from_civil(t.tm_year + 1900LL, static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
  m.week = m.day - t.tm_wday;
  m.month = (t.tm_year + 1900LL) * 12 + t.tm_mon;
  return m;
}

}  // namespace

void global_cycle_prime() { marks = marks_of(global_clock()); }

void global_update() {
  cycle_marks now = marks_of(global_clock());
  if (!marks.primed) marks = now;
  const cycle_marks was = marks;
  marks.minute = now.minute;  // a clock set back restarts the minute work from there
  if (now.minute > was.minute) {
    if (now.minute / 10 > was.minute / 10) global_update_10minutes();
    if (now.minute / 30 > was.minute / 30) global_update_30minutes();
  }
  if (now.minute / 60 != was.minute / 60) {
    global_update_hour();
    if (now.minute / 720 != was.minute / 720) global_update_12hours();
  }
  if (now.day <= was.day) return;
  marks.day = now.day;
  global_update_daily();
  if (now.week > was.week) {
    marks.week = now.week;
    global_update_weekly();
  }
  if (now.month > was.month) {
    marks.month = now.month;
    global_update_monthly();
  }
}

void global_update_10minutes() { user_top(); }

void global_update_30minutes() {}

void global_update_hour() {
  time_t now = global_clock();
  struct tm t;
  localtime_r(&now, &t);
  global_hourofday = t.tm_hour;
}

void global_update_12hours() {}

void global_update_daily() {
  time_t now = global_clock();
  struct tm t;
  localtime_r(&now, &t);
  global_dayofweek = t.tm_wday + 1;
  global_dayofmonth = t.tm_mday;
  if (!global_init) global_resync_day = global_resync_total = 1;
  if (!global_resync_day) return;
  consolef("[global] new day stats...\n");
  irc_announce_newday(static_cast<float>(global_ubd) / 1073741824.0f, global_ufd, global_usd,
                      static_cast<float>(global_dbd) / 1073741824.0f, global_dfd, global_dsd);
  if (server_logrotate) {
    file_goroot();
    log_rotate();
    file_gononroot();
  }
}

void global_update_weekly() {
  if (!global_init) global_resync_week = 1;
}

void global_update_monthly() {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  time_t now = global_clock();
  struct tm t;
  localtime_r(&now, &t);
  int year = t.tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  global_daysinmonth = (t.tm_mon == 1 && leap) ? 29 : days[t.tm_mon];
  if (!global_init) global_resync_month = 1;
}

void global_update_all() {
  global_cycle_prime();
  global_init = 1;
  global_resync_total = 1;
  user_top();
  global_update_minute();
  global_update_10minutes();
  global_update_30minutes();
  global_update_hour();
  global_update_12hours();
  global_update_daily();
  global_update_weekly();
  global_update_monthly();
  global_init = 0;
  global_readwall();
}

void global_readwall() {
  for (char *&m : global_mwm) {
    free(m);
    m = nullptr;
  }
  file_readwall();
}
