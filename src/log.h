// Console output and the three log files (transfers, users, administration).
// Results: the printf-like functions give the count written (0 when nothing was); the rest return
// nothing.
#pragma once
#include <cstdio>
#include <ctime>

extern int console_on;       // console output wanted (start-up: a standard output exists)
extern int console_daemon;   // set once the process is a daemon: the console is silent
extern FILE *log_filexfer;   // open transfer log, or null
extern FILE *log_fileuser;   // open user log, or null
extern FILE *log_fileadmin;  // open administration log, or null

int consolef(const char *format, ...) __attribute__((format(printf, 1, 2)));   // console line
int log_user(const char *format, ...) __attribute__((format(printf, 1, 2)));   // user log
int log_admin(const char *format, ...) __attribute__((format(printf, 1, 2)));  // admin log
int log_xfer(const char *format, ...) __attribute__((format(printf, 1, 2)));   // stamped xfer line
void log_load();    // opens every configured log, keeping the directory it lies in for rotation
void log_free();    // closes every open log
void log_rotate();  // "Rotating log file...", rename to name-YYYYMMDD, reopen, in the directories kept
