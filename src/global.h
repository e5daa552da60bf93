// Global settings (server_ plus the configuration key) and statistics counters (global_).
#pragma once
#include <cstdint>
#include <ctime>

struct misc_patt;

// Values of the process (not configuration keys).
extern char *server_configfile;  // configuration file name (malloc'd)
extern int server_rehash;        // rehash requested, taken up by the main loop
extern int server_hasroot;       // root rights can be taken for identity switches
extern time_t server_uptime;     // clock when the listener opened
extern int server_dupecheck;     // some section has dupecheck on (read by nothing else)
extern time_t global_time_now;   // the loop's clock, time() at the top of every pass
extern misc_patt *global_patts;  // nocapip and globalmatch patterns

// Settings of the key table. Strings are malloc'd copies owned by conf, null when unset;
// on/off keys are ints (0 off, anything else on).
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
extern int server_irccmds;                 // irccmds
extern int server_irc_src_port;            // irc_src_port
extern char *server_autoextract_diz;       // autoextract_diz (no effect)
extern int server_allow_only_secure;       // allow_only_secure
extern int server_allow_only_secure_data;  // allow_only_secure_data
extern char *server_tls_rsafile;           // tls_rsafile
extern char *server_tls_ciphers;           // tls_ciphers
extern char *server_egdsocket;             // egdsocket

void global_set_default();  // configuration file name and nobody to their defaults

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

// Totals of all users: direction, bytes/files/seconds, period (nothing = all time).
extern uint64_t global_ub;
extern uint64_t global_ubd;
extern uint64_t global_ubw;
extern uint64_t global_ubm;
extern uint32_t global_uf;
extern uint32_t global_ufd;
extern uint32_t global_ufw;
extern uint32_t global_ufm;
extern uint32_t global_us;
extern uint32_t global_usd;
extern uint32_t global_usw;
extern uint32_t global_usm;
extern uint64_t global_db;
extern uint64_t global_dbd;
extern uint64_t global_dbw;
extern uint64_t global_dbm;
extern uint32_t global_df;
extern uint32_t global_dfd;
extern uint32_t global_dfw;
extern uint32_t global_dfm;
extern uint32_t global_ds;
extern uint32_t global_dsd;
extern uint32_t global_dsw;
extern uint32_t global_dsm;
extern uint64_t global_total_bytes_up;
extern uint64_t global_total_bytes_down;

// Top-ten tables: t, direction, column, period; entry 0 is rank #1.
extern char global_tuud[10][14];
extern char global_tugd[10][14];
extern uint64_t global_tubd[10];
extern uint32_t global_tufd[10];
extern uint32_t global_tusd[10];
extern char global_tutd[10][34];
extern char global_tuuw[10][14];
extern char global_tugw[10][14];
extern uint64_t global_tubw[10];
extern uint32_t global_tufw[10];
extern uint32_t global_tusw[10];
extern char global_tutw[10][34];
extern char global_tuum[10][14];
extern char global_tugm[10][14];
extern uint64_t global_tubm[10];
extern uint32_t global_tufm[10];
extern uint32_t global_tusm[10];
extern char global_tutm[10][34];
extern char global_tuu[10][14];
extern char global_tug[10][14];
extern uint64_t global_tub[10];
extern uint32_t global_tuf[10];
extern uint32_t global_tus[10];
extern char global_tut[10][34];
extern char global_tdud[10][14];
extern char global_tdgd[10][14];
extern uint64_t global_tdbd[10];
extern uint32_t global_tdfd[10];
extern uint32_t global_tdsd[10];
extern char global_tdtd[10][34];
extern char global_tduw[10][14];
extern char global_tdgw[10][14];
extern uint64_t global_tdbw[10];
extern uint32_t global_tdfw[10];
extern uint32_t global_tdsw[10];
extern char global_tdtw[10][34];
extern char global_tdum[10][14];
extern char global_tdgm[10][14];
extern uint64_t global_tdbm[10];
extern uint32_t global_tdfm[10];
extern uint32_t global_tdsm[10];
extern char global_tdtm[10][34];
extern char global_tdu[10][14];
extern char global_tdg[10][14];
extern uint64_t global_tdb[10];
extern uint32_t global_tdf[10];
extern uint32_t global_tds[10];
extern char global_tdt[10][34];

// Leader of the period that ended: y, direction, column, period.
extern char global_yuud[14];
extern char global_yugd[14];
extern uint64_t global_yubd;
extern uint32_t global_yufd;
extern uint32_t global_yusd;
extern char global_yutd[34];
extern char global_yuuw[14];
extern char global_yugw[14];
extern uint64_t global_yubw;
extern uint32_t global_yufw;
extern uint32_t global_yusw;
extern char global_yutw[34];
extern char global_yuum[14];
extern char global_yugm[14];
extern uint64_t global_yubm;
extern uint32_t global_yufm;
extern uint32_t global_yusm;
extern char global_yutm[34];
extern char global_ydud[14];
extern char global_ydgd[14];
extern uint64_t global_ydbd;
extern uint32_t global_ydfd;
extern uint32_t global_ydsd;
extern char global_ydtd[34];
extern char global_yduw[14];
extern char global_ydgw[14];
extern uint64_t global_ydbw;
extern uint32_t global_ydfw;
extern uint32_t global_ydsw;
extern char global_ydtw[34];
extern char global_ydum[14];
extern char global_ydgm[14];
extern uint64_t global_ydbm;
extern uint32_t global_ydfm;
extern uint32_t global_ydsm;
extern char global_ydtm[34];

// Screen values (previous #1 l, record m): t, direction, l/m, column, period.
extern char global_tulud[14];
extern char global_tulgd[14];
extern uint64_t global_tulbd;
extern uint32_t global_tulfd;
extern uint32_t global_tulsd;
extern char global_tultd[34];
extern char global_tuluw[14];
extern char global_tulgw[14];
extern uint64_t global_tulbw;
extern uint32_t global_tulfw;
extern uint32_t global_tulsw;
extern char global_tultw[34];
extern char global_tulum[14];
extern char global_tulgm[14];
extern uint64_t global_tulbm;
extern uint32_t global_tulfm;
extern uint32_t global_tulsm;
extern char global_tultm[34];
extern char global_tumud[14];
extern char global_tumgd[14];
extern uint64_t global_tumbd;
extern uint32_t global_tumfd;
extern uint32_t global_tumsd;
extern char global_tumtd[34];
extern char global_tumuw[14];
extern char global_tumgw[14];
extern uint64_t global_tumbw;
extern uint32_t global_tumfw;
extern uint32_t global_tumsw;
extern char global_tumtw[34];
extern char global_tumum[14];
extern char global_tumgm[14];
extern uint64_t global_tumbm;
extern uint32_t global_tumfm;
extern uint32_t global_tumsm;
extern char global_tumtm[34];
extern char global_tdlud[14];
extern char global_tdlgd[14];
extern uint64_t global_tdlbd;
extern uint32_t global_tdlfd;
extern uint32_t global_tdlsd;
extern char global_tdltd[34];
extern char global_tdluw[14];
extern char global_tdlgw[14];
extern uint64_t global_tdlbw;
extern uint32_t global_tdlfw;
extern uint32_t global_tdlsw;
extern char global_tdltw[34];
extern char global_tdlum[14];
extern char global_tdlgm[14];
extern uint64_t global_tdlbm;
extern uint32_t global_tdlfm;
extern uint32_t global_tdlsm;
extern char global_tdltm[34];
extern char global_tdmud[14];
extern char global_tdmgd[14];
extern uint64_t global_tdmbd;
extern uint32_t global_tdmfd;
extern uint32_t global_tdmsd;
extern char global_tdmtd[34];
extern char global_tdmuw[14];
extern char global_tdmgw[14];
extern uint64_t global_tdmbw;
extern uint32_t global_tdmfw;
extern uint32_t global_tdmsw;
extern char global_tdmtw[34];
extern char global_tdmum[14];
extern char global_tdmgm[14];
extern uint64_t global_tdmbm;
extern uint32_t global_tdmfm;
extern uint32_t global_tdmsm;
extern char global_tdmtm[34];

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
void global_update_all();  // start-up priming without resets
void global_readwall();    // loads the wall file
