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

void global_update() {
  time_t now = global_clock();
  struct tm t;
  localtime_r(&now, &t);
  if (t.tm_min % 10 == 0) global_update_10minutes();
  if (t.tm_min % 30 == 0) global_update_30minutes();
  if (t.tm_min != 0) return;
  global_update_hour();
  if (t.tm_hour % 12 == 0) global_update_12hours();
  if (t.tm_hour != 0) return;
  global_update_daily();
  if (t.tm_wday == 0) global_update_weekly();
  if (t.tm_mday == 1) global_update_monthly();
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
