// Definitions of the global settings, the clock and the statistics counters.
#include "global.h"

#include <cstdlib>

#include "conf.h"
#include "weft.h"
#include "weft_misc.h"

namespace {
// Signed seconds that global_clock adds to its base; zero leaves the clock unshifted and a
// negative value puts it behind.
time_t clock_offset = 0;  // the test clock's distance from the real one
}  // namespace

// The base is weft_global_time when that is non-zero, otherwise the system time. If
// global_clock_set(5000) is called at real time 1000, the offset becomes 4000, and with a zero
// weft_global_time a call at real time 1010 returns 5010, so the shifted clock keeps running.
time_t global_clock() { return (weft_global_time ? weft_global_time : time(nullptr)) + clock_offset; }

// Only here the real time is wanted as it is: the offset is measured against it.
void global_clock_set(time_t now) { clock_offset = now - time(nullptr); }

// Holds null or heap memory, because global_set_default passes it to free.
char *server_configfile = nullptr;
int server_dupecheck = 0;
time_t global_time_now = 0;
misc_patt *global_patts = nullptr;

// Settings of the key table. They start at the table's defaults (conf.cpp), set below.
int server_port;
// Static storage is zeroed before any dynamic initializer runs, so this and the other string
// settings are null when conf_set_default first sees them.
char *server_bindif;
int server_useident;
int server_data_buffer_size;
int server_data_bind_port;
int server_capping;
int server_cap_download;
int server_cap_upload;
int server_cap_user_download;
int server_cap_user_upload;
int server_cap_total_download;
int server_cap_total_upload;
int server_data_pasv_start;
int server_data_pasv_end;
char *server_userfile;
char *server_msgpath;
char *server_wallpath;
char *server_quotafile;
char *server_dupedbfile;
char *server_logxfer;
char *server_loguser;
char *server_logadmin;
char *server_usechroot;
int server_logrotate;
int server_dupemaxdays;
int server_usesoftchroot;
int server_permfile;
int server_goodfile;
int server_permdir;
char *server_mkdirstring;
int server_num_list_helpers;
char *server_greeting;
char *server_rawgreeting;
char *server_email;
int server_walllogin;
int server_maximumlogins;
int server_userquotadaily;
int server_userquotaratio;
int server_userquotatime;
int server_anonymous;
int server_usesetuid;
int server_useridstart;
int server_lookupuid;
char *server_nobody;
int server_useridle;
int server_usermatch;
int server_forceglobalonly;
int server_showlastlogin;
int server_forcetagline;
char *server_extractmp3format;
int server_unnuke;
int server_loginlimit;
int server_uploadlimit;
int server_downloadlimit;
int server_usercredits;
char *server_defaulttagline;
int server_defaultflags;
char *server_groupfile;
char *server_grouppath;
int server_groupmaxlogins;
int server_groupmaxidle;
int server_groupmaxratio;
int server_grouptotalslots;
int server_groupleechslots;
char *server_nogroupname;
int server_group_pattern_limit;
int server_maxsizecheck;
int server_backgroundtest;
int server_checktimeout;
int server_sitecusttimeout;
int server_irccmds;
int server_irc_src_port;
char *server_autoextract_diz;
int server_allow_only_secure;
int server_allow_only_secure_data;
int server_allow_fxp;
int server_remote_timeout;
char *server_tls_rsafile;
char *server_tls_ciphers;
char *server_egdsocket;

// Every setting holds its default from the start, before main runs.
[[maybe_unused]] static const bool settings_at_defaults = (conf_set_default(), true);

// Puts the table settings back to their defaults, then resets by hand the two values defined apart
// from them, server_dupecheck and server_configfile.
void global_set_default() {
  conf_set_default();
  server_dupecheck = 0;
  // Releasing the old name first keeps repeated calls from leaking it, and free accepts the
  // initial null. A pointer to the old name that was taken earlier is invalid from here on.
  free(server_configfile);
  server_configfile = mystrcpy("davadezu.conf");
}

int global_hourofday = 0;
int global_dayofweek = 0;
int global_dayofmonth = 0;
int global_daysinmonth = 0;
int global_resync_day = 0;
int global_resync_week = 0;
int global_resync_month = 0;
int global_resync_total = 0;
int global_init = 0;

// Each row holds 13 characters and a terminator, the same width as the name fields of the group
// records.
char global_mwu[12][14] = {};
char *global_mwm[12] = {};
time_t global_mwd[12] = {};
char global_newu[30][14] = {};
char *global_newn[30] = {};
time_t global_newd[30] = {};

global_total global_totals[GLOBAL_DIRECTIONS][GLOBAL_PERIODS] = {};
uint64_t global_total_bytes[GLOBAL_DIRECTIONS] = {};
global_top global_tops[GLOBAL_DIRECTIONS][GLOBAL_PERIODS] = {};
// The last dimension is GLOBAL_ENDING_PERIODS, not the GLOBAL_PERIODS of global_tops, so check a
// period index against the bound of the array it is used on.
global_entry global_leaders[GLOBAL_DIRECTIONS][GLOBAL_ENDING_PERIODS] = {};
// Indexed by direction, then value, then period: the value index sits in the middle.
global_entry global_screen[GLOBAL_DIRECTIONS][GLOBAL_SCREEN_VALUES][GLOBAL_ENDING_PERIODS] = {};
