// Global settings (server_ plus the configuration key), the clock and the statistics counters (global_).
// Results: global_clock gives the time; the rest return nothing.
#pragma once
#include <cstdint>
#include <ctime>

struct misc_patt;

// The one clock: the time of the current cycle, that is the event library's clock
// of its last poll (time() while it has not run), moved by the test clock.
time_t global_clock();
void global_clock_set(time_t now);  // test clock: the clock reads now from here on, and runs on

// Values of the process (not configuration keys).
extern char *server_configfile;  // configuration file name (malloc'd)
extern int server_dupecheck;     // some section has dupecheck on (read by nothing else)
extern time_t global_time_now;   // global_clock() at the top of every pass of the loop
extern misc_patt *global_patts;  // nocapip and globalmatch patterns

// Settings of the key table, with their defaults there (conf.cpp). Strings are malloc'd
// copies owned by conf, null when unset; on/off keys are ints (0 off, anything else on).
extern int server_port;                    // port
extern char *server_bindif;                // bindif
extern int server_useident;                // useident
extern int server_data_buffer_size;        // data_buffer_size
extern int server_data_bind_port;          // data_bind_port
extern int server_capping;                 // capping
extern int server_cap_download;            // cap_download, KB/s
extern int server_cap_upload;              // cap_upload, KB/s
extern int server_cap_user_download;       // cap_user_download, KB/s
extern int server_cap_user_upload;         // cap_user_upload, KB/s
extern int server_cap_total_download;      // cap_total_download, KB/s
extern int server_cap_total_upload;        // cap_total_upload, KB/s
extern int server_data_pasv_start;         // data_pasv_start
extern int server_data_pasv_end;           // data_pasv_end
extern char *server_userfile;              // userfile (mandatory)
extern char *server_msgpath;               // msgpath
extern char *server_wallpath;              // wallpath
extern char *server_quotafile;             // quotafile
extern char *server_dupedbfile;            // dupedbfile
extern char *server_logxfer;               // logxfer
extern char *server_loguser;               // loguser
extern char *server_logadmin;              // logadmin
extern char *server_usechroot;             // usechroot: root of the served tree
extern int server_logrotate;               // logrotate
extern int server_dupemaxdays;             // dupemaxdays (no effect)
extern int server_usesoftchroot;           // usesoftchroot
extern int server_permfile;                // permfile, mode of created files
extern int server_goodfile;                // goodfile, mode of tested uploads
extern int server_permdir;                 // permdir, mode of created directories
extern char *server_mkdirstring;           // mkdirstring
extern int server_num_list_helpers;        // num_list_helpers
extern char *server_greeting;              // greeting
extern char *server_rawgreeting;           // rawgreeting
extern char *server_email;                 // email
extern int server_walllogin;               // walllogin
extern int server_maximumlogins;           // maximumlogins
extern int server_userquotadaily;          // userquotadaily
extern int server_userquotaratio;          // userquotaratio
extern int server_userquotatime;           // userquotatime
extern int server_anonymous;               // anonymous
extern int server_usesetuid;               // usesetuid
extern int server_useridstart;             // useridstart
extern int server_lookupuid;               // lookupuid
extern char *server_nobody;                // nobody
extern int server_useridle;                // useridle, seconds
extern int server_usermatch;               // usermatch
extern int server_forceglobalonly;         // forceglobalonly
extern int server_showlastlogin;           // showlastlogin
extern int server_forcetagline;            // forcetagline (no effect)
extern char *server_extractmp3format;      // extractmp3format (no effect)
extern int server_unnuke;                  // unnuke
extern int server_loginlimit;              // loginlimit
extern int server_uploadlimit;             // uploadlimit
extern int server_downloadlimit;           // downloadlimit
extern int server_usercredits;             // usercredits (no effect)
extern char *server_defaulttagline;        // defaulttagline (no effect)
extern int server_defaultflags;            // defaultflags, UF_ bits
extern char *server_groupfile;             // groupfile
extern char *server_grouppath;             // grouppath
extern int server_groupmaxlogins;          // groupmaxlogins
extern int server_groupmaxidle;            // groupmaxidle
extern int server_groupmaxratio;           // groupmaxratio
extern int server_grouptotalslots;         // grouptotalslots
extern int server_groupleechslots;         // groupleechslots
extern char *server_nogroupname;           // nogroupname
extern int server_group_pattern_limit;     // group_pattern_limit (no effect)
extern int server_maxsizecheck;            // maxsizecheck, MB
extern int server_backgroundtest;          // backgroundtest
extern int server_sitecusttimeout;         // sitecusttimeout, seconds a custom SITE program may run
extern int server_checktimeout;            // checktimeout, seconds a check program may run
extern int server_irccmds;                 // irccmds
extern int server_irc_src_port;            // irc_src_port
extern char *server_autoextract_diz;       // autoextract_diz (no effect)
extern int server_allow_only_secure;       // allow_only_secure
extern int server_allow_only_secure_data;  // allow_only_secure_data
extern int server_remote_timeout;          // remote_timeout, seconds the relay's login may take
extern int server_allow_fxp;               // allow_fxp: data connections with other hosts
extern char *server_tls_rsafile;           // tls_rsafile
extern char *server_tls_ciphers;           // tls_ciphers
extern char *server_egdsocket;             // egdsocket

// Every setting back to its default from the key table (lists stay), and the
// configuration file name to "davadezu.conf".
void global_set_default();

// Calendar values and period reset requests.
extern int global_hourofday;    // 0..23
extern int global_dayofweek;    // 1 Sunday .. 7 Saturday
extern int global_dayofmonth;   // 1..31
extern int global_daysinmonth;  // 28..31
extern int global_resync_day;
extern int global_resync_week;
extern int global_resync_month;
extern int global_resync_total;
extern int global_init;  // 1 while the start-up priming runs

// Message wall and newest entries.
extern char global_mwu[12][14];   // wall: user names
extern char *global_mwm[12];      // wall: texts
extern time_t global_mwd[12];     // wall: times
extern char global_newu[30][14];  // newest: names
extern char *global_newn[30];     // newest: texts
extern time_t global_newd[30];    // newest: times

// Statistics, held as tables indexed by direction and period. The names of the
// scheme (global_, family, direction, measure, period: nothing for all time, d,
// w, m) are references into them: totals global_ubd, top-ten tables
// global_tuud (entry 0 is rank #1), leaders of the period that ended
// global_yuud, screen values (previous #1 l, record m) global_tulud.
// The day totals count from midnight: summed from the quota records' day
// counters at start-up, added to by the accounting, zeroed by the day reset.
enum global_direction { GLOBAL_UP = 0, GLOBAL_DOWN = 1 };
enum global_period { GLOBAL_DAY = 0, GLOBAL_WEEK = 1, GLOBAL_MONTH = 2, GLOBAL_ALLTIME = 3 };
enum global_screen_value { GLOBAL_LAST = 0, GLOBAL_RECORD = 1 };
inline constexpr int GLOBAL_DIRECTIONS = 2;
inline constexpr int GLOBAL_PERIODS = 4;         // with all time
inline constexpr int GLOBAL_ENDING_PERIODS = 3;  // day, week and month: leaders and screen values
inline constexpr int GLOBAL_SCREEN_VALUES = 2;
inline constexpr int GLOBAL_TOP_SIZE = 10;
inline constexpr int GLOBAL_NAME_SIZE = 14;
inline constexpr int GLOBAL_TAGLINE_SIZE = 34;

struct global_total {
  uint64_t bytes;
  uint32_t files;
  uint32_t seconds;
};

struct global_top {  // six parallel columns; entry i of each describes one user
  char user[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE];
  char group[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE];
  uint64_t bytes[GLOBAL_TOP_SIZE];
  uint32_t files[GLOBAL_TOP_SIZE];
  uint32_t seconds[GLOBAL_TOP_SIZE];
  char tagline[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE];
};

struct global_entry {  // one user's line, as in one entry of a top table
  char user[GLOBAL_NAME_SIZE];
  char group[GLOBAL_NAME_SIZE];
  uint64_t bytes;
  uint32_t files;
  uint32_t seconds;
  char tagline[GLOBAL_TAGLINE_SIZE];
};

extern global_total global_totals[GLOBAL_DIRECTIONS][GLOBAL_PERIODS];
extern uint64_t global_total_bytes[GLOBAL_DIRECTIONS];  // all time, recounted from the quota records
extern global_top global_tops[GLOBAL_DIRECTIONS][GLOBAL_PERIODS];
extern global_entry global_leaders[GLOBAL_DIRECTIONS][GLOBAL_ENDING_PERIODS];
extern global_entry global_screen[GLOBAL_DIRECTIONS][GLOBAL_SCREEN_VALUES][GLOBAL_ENDING_PERIODS];

// Totals of all users.
inline uint64_t &global_ub = global_totals[GLOBAL_UP][GLOBAL_ALLTIME].bytes;
inline uint64_t &global_ubd = global_totals[GLOBAL_UP][GLOBAL_DAY].bytes;
inline uint64_t &global_ubw = global_totals[GLOBAL_UP][GLOBAL_WEEK].bytes;
inline uint64_t &global_ubm = global_totals[GLOBAL_UP][GLOBAL_MONTH].bytes;
inline uint32_t &global_uf = global_totals[GLOBAL_UP][GLOBAL_ALLTIME].files;
inline uint32_t &global_ufd = global_totals[GLOBAL_UP][GLOBAL_DAY].files;
inline uint32_t &global_ufw = global_totals[GLOBAL_UP][GLOBAL_WEEK].files;
inline uint32_t &global_ufm = global_totals[GLOBAL_UP][GLOBAL_MONTH].files;
inline uint32_t &global_us = global_totals[GLOBAL_UP][GLOBAL_ALLTIME].seconds;
inline uint32_t &global_usd = global_totals[GLOBAL_UP][GLOBAL_DAY].seconds;
inline uint32_t &global_usw = global_totals[GLOBAL_UP][GLOBAL_WEEK].seconds;
inline uint32_t &global_usm = global_totals[GLOBAL_UP][GLOBAL_MONTH].seconds;
inline uint64_t &global_db = global_totals[GLOBAL_DOWN][GLOBAL_ALLTIME].bytes;
inline uint64_t &global_dbd = global_totals[GLOBAL_DOWN][GLOBAL_DAY].bytes;
inline uint64_t &global_dbw = global_totals[GLOBAL_DOWN][GLOBAL_WEEK].bytes;
inline uint64_t &global_dbm = global_totals[GLOBAL_DOWN][GLOBAL_MONTH].bytes;
inline uint32_t &global_df = global_totals[GLOBAL_DOWN][GLOBAL_ALLTIME].files;
inline uint32_t &global_dfd = global_totals[GLOBAL_DOWN][GLOBAL_DAY].files;
inline uint32_t &global_dfw = global_totals[GLOBAL_DOWN][GLOBAL_WEEK].files;
inline uint32_t &global_dfm = global_totals[GLOBAL_DOWN][GLOBAL_MONTH].files;
inline uint32_t &global_ds = global_totals[GLOBAL_DOWN][GLOBAL_ALLTIME].seconds;
inline uint32_t &global_dsd = global_totals[GLOBAL_DOWN][GLOBAL_DAY].seconds;
inline uint32_t &global_dsw = global_totals[GLOBAL_DOWN][GLOBAL_WEEK].seconds;
inline uint32_t &global_dsm = global_totals[GLOBAL_DOWN][GLOBAL_MONTH].seconds;
inline uint64_t &global_total_bytes_up = global_total_bytes[GLOBAL_UP];
inline uint64_t &global_total_bytes_down = global_total_bytes[GLOBAL_DOWN];

// Top-ten tables.
inline char (&global_tuud)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].user;
inline char (&global_tugd)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].group;
inline uint64_t (&global_tubd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].bytes;
inline uint32_t (&global_tufd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].files;
inline uint32_t (&global_tusd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].seconds;
inline char (&global_tutd)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_UP][GLOBAL_DAY].tagline;
inline char (&global_tuuw)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].user;
inline char (&global_tugw)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].group;
inline uint64_t (&global_tubw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].bytes;
inline uint32_t (&global_tufw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].files;
inline uint32_t (&global_tusw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].seconds;
inline char (&global_tutw)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_UP][GLOBAL_WEEK].tagline;
inline char (&global_tuum)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].user;
inline char (&global_tugm)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].group;
inline uint64_t (&global_tubm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].bytes;
inline uint32_t (&global_tufm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].files;
inline uint32_t (&global_tusm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].seconds;
inline char (&global_tutm)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_UP][GLOBAL_MONTH].tagline;
inline char (&global_tuu)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].user;
inline char (&global_tug)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].group;
inline uint64_t (&global_tub)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].bytes;
inline uint32_t (&global_tuf)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].files;
inline uint32_t (&global_tus)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].seconds;
inline char (&global_tut)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_UP][GLOBAL_ALLTIME].tagline;
inline char (&global_tdud)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].user;
inline char (&global_tdgd)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].group;
inline uint64_t (&global_tdbd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].bytes;
inline uint32_t (&global_tdfd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].files;
inline uint32_t (&global_tdsd)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].seconds;
inline char (&global_tdtd)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_DAY].tagline;
inline char (&global_tduw)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].user;
inline char (&global_tdgw)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].group;
inline uint64_t (&global_tdbw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].bytes;
inline uint32_t (&global_tdfw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].files;
inline uint32_t (&global_tdsw)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].seconds;
inline char (&global_tdtw)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_WEEK].tagline;
inline char (&global_tdum)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].user;
inline char (&global_tdgm)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].group;
inline uint64_t (&global_tdbm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].bytes;
inline uint32_t (&global_tdfm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].files;
inline uint32_t (&global_tdsm)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].seconds;
inline char (&global_tdtm)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_MONTH].tagline;
inline char (&global_tdu)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].user;
inline char (&global_tdg)[GLOBAL_TOP_SIZE][GLOBAL_NAME_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].group;
inline uint64_t (&global_tdb)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].bytes;
inline uint32_t (&global_tdf)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].files;
inline uint32_t (&global_tds)[GLOBAL_TOP_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].seconds;
inline char (&global_tdt)[GLOBAL_TOP_SIZE][GLOBAL_TAGLINE_SIZE] = global_tops[GLOBAL_DOWN][GLOBAL_ALLTIME].tagline;

// Leaders of the periods that ended.
inline char (&global_yuud)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_DAY].user;
inline char (&global_yugd)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_DAY].group;
inline uint64_t &global_yubd = global_leaders[GLOBAL_UP][GLOBAL_DAY].bytes;
inline uint32_t &global_yufd = global_leaders[GLOBAL_UP][GLOBAL_DAY].files;
inline uint32_t &global_yusd = global_leaders[GLOBAL_UP][GLOBAL_DAY].seconds;
inline char (&global_yutd)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_DAY].tagline;
inline char (&global_yuuw)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_WEEK].user;
inline char (&global_yugw)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_WEEK].group;
inline uint64_t &global_yubw = global_leaders[GLOBAL_UP][GLOBAL_WEEK].bytes;
inline uint32_t &global_yufw = global_leaders[GLOBAL_UP][GLOBAL_WEEK].files;
inline uint32_t &global_yusw = global_leaders[GLOBAL_UP][GLOBAL_WEEK].seconds;
inline char (&global_yutw)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_WEEK].tagline;
inline char (&global_yuum)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_MONTH].user;
inline char (&global_yugm)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_MONTH].group;
inline uint64_t &global_yubm = global_leaders[GLOBAL_UP][GLOBAL_MONTH].bytes;
inline uint32_t &global_yufm = global_leaders[GLOBAL_UP][GLOBAL_MONTH].files;
inline uint32_t &global_yusm = global_leaders[GLOBAL_UP][GLOBAL_MONTH].seconds;
inline char (&global_yutm)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_UP][GLOBAL_MONTH].tagline;
inline char (&global_ydud)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].user;
inline char (&global_ydgd)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].group;
inline uint64_t &global_ydbd = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].bytes;
inline uint32_t &global_ydfd = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].files;
inline uint32_t &global_ydsd = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].seconds;
inline char (&global_ydtd)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_DAY].tagline;
inline char (&global_yduw)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].user;
inline char (&global_ydgw)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].group;
inline uint64_t &global_ydbw = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].bytes;
inline uint32_t &global_ydfw = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].files;
inline uint32_t &global_ydsw = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].seconds;
inline char (&global_ydtw)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_WEEK].tagline;
inline char (&global_ydum)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].user;
inline char (&global_ydgm)[GLOBAL_NAME_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].group;
inline uint64_t &global_ydbm = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].bytes;
inline uint32_t &global_ydfm = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].files;
inline uint32_t &global_ydsm = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].seconds;
inline char (&global_ydtm)[GLOBAL_TAGLINE_SIZE] = global_leaders[GLOBAL_DOWN][GLOBAL_MONTH].tagline;

// Screen values.
inline char (&global_tulud)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].user;
inline char (&global_tulgd)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].group;
inline uint64_t &global_tulbd = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].bytes;
inline uint32_t &global_tulfd = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].files;
inline uint32_t &global_tulsd = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].seconds;
inline char (&global_tultd)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_DAY].tagline;
inline char (&global_tuluw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].user;
inline char (&global_tulgw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].group;
inline uint64_t &global_tulbw = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].bytes;
inline uint32_t &global_tulfw = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].files;
inline uint32_t &global_tulsw = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].seconds;
inline char (&global_tultw)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_WEEK].tagline;
inline char (&global_tulum)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].user;
inline char (&global_tulgm)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].group;
inline uint64_t &global_tulbm = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].bytes;
inline uint32_t &global_tulfm = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].files;
inline uint32_t &global_tulsm = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].seconds;
inline char (&global_tultm)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_LAST][GLOBAL_MONTH].tagline;
inline char (&global_tumud)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].user;
inline char (&global_tumgd)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].group;
inline uint64_t &global_tumbd = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].bytes;
inline uint32_t &global_tumfd = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].files;
inline uint32_t &global_tumsd = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].seconds;
inline char (&global_tumtd)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_DAY].tagline;
inline char (&global_tumuw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].user;
inline char (&global_tumgw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].group;
inline uint64_t &global_tumbw = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].bytes;
inline uint32_t &global_tumfw = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].files;
inline uint32_t &global_tumsw = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].seconds;
inline char (&global_tumtw)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_WEEK].tagline;
inline char (&global_tumum)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].user;
inline char (&global_tumgm)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].group;
inline uint64_t &global_tumbm = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].bytes;
inline uint32_t &global_tumfm = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].files;
inline uint32_t &global_tumsm = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].seconds;
inline char (&global_tumtm)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_UP][GLOBAL_RECORD][GLOBAL_MONTH].tagline;
inline char (&global_tdlud)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].user;
inline char (&global_tdlgd)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].group;
inline uint64_t &global_tdlbd = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].bytes;
inline uint32_t &global_tdlfd = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].files;
inline uint32_t &global_tdlsd = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].seconds;
inline char (&global_tdltd)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_DAY].tagline;
inline char (&global_tdluw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].user;
inline char (&global_tdlgw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].group;
inline uint64_t &global_tdlbw = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].bytes;
inline uint32_t &global_tdlfw = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].files;
inline uint32_t &global_tdlsw = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].seconds;
inline char (&global_tdltw)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_WEEK].tagline;
inline char (&global_tdlum)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].user;
inline char (&global_tdlgm)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].group;
inline uint64_t &global_tdlbm = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].bytes;
inline uint32_t &global_tdlfm = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].files;
inline uint32_t &global_tdlsm = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].seconds;
inline char (&global_tdltm)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_LAST][GLOBAL_MONTH].tagline;
inline char (&global_tdmud)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].user;
inline char (&global_tdmgd)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].group;
inline uint64_t &global_tdmbd = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].bytes;
inline uint32_t &global_tdmfd = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].files;
inline uint32_t &global_tdmsd = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].seconds;
inline char (&global_tdmtd)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_DAY].tagline;
inline char (&global_tdmuw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].user;
inline char (&global_tdmgw)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].group;
inline uint64_t &global_tdmbw = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].bytes;
inline uint32_t &global_tdmfw = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].files;
inline uint32_t &global_tdmsw = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].seconds;
inline char (&global_tdmtw)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_WEEK].tagline;
inline char (&global_tdmum)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].user;
inline char (&global_tdmgm)[GLOBAL_NAME_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].group;
inline uint64_t &global_tdmbm = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].bytes;
inline uint32_t &global_tdmfm = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].files;
inline uint32_t &global_tdmsm = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].seconds;
inline char (&global_tdmtm)[GLOBAL_TAGLINE_SIZE] = global_screen[GLOBAL_DOWN][GLOBAL_RECORD][GLOBAL_MONTH].tagline;

// The periodic cycle (module global).
void global_update_minute();     // once a minute: due resets, then the time-driven work
void global_update();            // the time-driven cascade on the local time
void global_update_10minutes();  // top-ten rebuild
void global_update_30minutes();
void global_update_hour();
void global_update_12hours();
void global_update_daily();  // NEWDAY and log rotation
void global_update_weekly();
void global_update_monthly();
void global_update_all();   // start-up priming without resets
void global_cycle_prime();  // the cycle counts from now: no boundary before it is worked again
void global_readwall();     // loads the wall file
