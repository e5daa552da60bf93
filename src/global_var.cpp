// Definitions of the global settings with their defaults and the statistics counters.
#include "global.h"

#include <cstdlib>

#include "weft_misc.h"

char *server_configfile = nullptr;
int server_rehash = 0;
int server_hasroot = 0;
time_t server_uptime = 0;
int server_dupecheck = 0;
time_t global_time_now = 0;
misc_patt *global_patts = nullptr;

// Defaults before the configuration is read; unset strings are null.
int server_port = 21;
char *server_bindif = nullptr;
int server_useident = 0;
int server_data_buffer_size = 1024;
int server_data_bind_port = 0;
int server_capping = 0;
int server_cap_download = 0;
int server_cap_upload = 0;
int server_cap_user_download = 0;
int server_cap_user_upload = 0;
int server_cap_total_download = 0;
int server_cap_total_upload = 0;
int server_data_pasv_start = 0;
int server_data_pasv_end = 0;
char *server_userfile = nullptr;
char *server_msgpath = nullptr;
char *server_wallpath = nullptr;
char *server_quotafile = nullptr;
char *server_dupedbfile = nullptr;
char *server_logxfer = nullptr;
char *server_loguser = nullptr;
char *server_logadmin = nullptr;
char *server_usechroot = nullptr;
int server_logrotate = 0;
int server_dupemaxdays = 0;
int server_usesoftchroot = 0;
int server_permfile = 0644;
int server_goodfile = 0444;
int server_permdir = 0755;
char *server_mkdirstring = nullptr;
int server_num_list_helpers = 1;
char *server_greeting = nullptr;
char *server_rawgreeting = nullptr;
char *server_email = nullptr;
int server_walllogin = 0;
int server_maximumlogins = -1;
int server_userquotadaily = -1;
int server_userquotaratio = 3;
int server_userquotatime = -1;
int server_anonymous = 0;
int server_usesetuid = 1;
int server_useridstart = 10000;
int server_lookupuid = 0;
char *server_nobody = nullptr;
int server_useridle = 900;
int server_usermatch = 0;
int server_forceglobalonly = 0;
int server_showlastlogin = 1;
int server_forcetagline = 0;
char *server_extractmp3format = nullptr;
int server_unnuke = 0;
int server_loginlimit = 0;
int server_uploadlimit = 0;
int server_downloadlimit = 0;
int server_usercredits = 15;
char *server_defaulttagline = nullptr;
int server_defaultflags = 0;
char *server_groupfile = nullptr;
char *server_grouppath = nullptr;
int server_groupmaxlogins = -1;
int server_groupmaxidle = 900;
int server_groupmaxratio = 3;
int server_grouptotalslots = 5;
int server_groupleechslots = 0;
char *server_nogroupname = nullptr;
int server_group_pattern_limit = 0;
int server_maxsizecheck = 0;
int server_backgroundtest = 1;
int server_irccmds = 0;
int server_irc_src_port = 0;
char *server_autoextract_diz = nullptr;
int server_allow_only_secure = 0;
int server_allow_only_secure_data = 0;
char *server_tls_rsafile = nullptr;
char *server_tls_ciphers = nullptr;
char *server_egdsocket = nullptr;

static void global_setstring(char **slot, const char *value) {
  free(*slot);
  *slot = mystrcpy(value);
}

void global_set_default() {
  global_setstring(&server_configfile, "davadezu.conf");
  global_setstring(&server_nobody, "nobody");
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

char global_mwu[12][14] = {};
char *global_mwm[12] = {};
time_t global_mwd[12] = {};
char global_newu[30][14] = {};
char *global_newn[30] = {};
time_t global_newd[30] = {};

global_total global_totals[GLOBAL_DIRECTIONS][GLOBAL_PERIODS] = {};
uint64_t global_total_bytes[GLOBAL_DIRECTIONS] = {};
global_top global_tops[GLOBAL_DIRECTIONS][GLOBAL_PERIODS] = {};
global_entry global_leaders[GLOBAL_DIRECTIONS][GLOBAL_ENDING_PERIODS] = {};
global_entry global_screen[GLOBAL_DIRECTIONS][GLOBAL_SCREEN_VALUES][GLOBAL_ENDING_PERIODS] = {};
