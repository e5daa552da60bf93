// Start-up, command line, signals and the main loop.
// Results: main_run gives the exit status, loop the stop value. Exception: display_usage and the
// start-up steps end the process on failure.
#pragma once

#include <csignal>
#include <ctime>
#include <string>

extern int main_daemon;                      // 1 until -v or a console mode clears it
extern char *irc_send;                       // the -b text, or null
extern unsigned long main_passiveIP;         // -r address (host order), 0 when none
extern volatile int io_exit;                 // stop request: the loop ends when nonzero
extern int max_open_files_safe;              // descriptor table size less 4
extern unsigned long localhost;              // own IPv4 address, host order
extern char localhost_a[80];                 // own address or host name as text
extern int data_global_rate_cap_group;       // rate group of the total caps (with capping)
extern volatile sig_atomic_t server_rehash;  // rehash requested (SIGHUP, SITE REHASH), taken up by the main loop
extern time_t server_uptime;                 // clock when the listener opened

int main_run(int argc, char **argv);      // the whole process; returns its exit status
void args_load(int argc, char **argv);    // reads the options
void display_usage();                     // usage on standard error, exit 1
void display_settings();                  // settings banner on the console
void sig_int(int sig);                    // SIGINT and SIGTERM: record a stop
void main_rehash_handler(int sig);        // SIGHUP: record a rehash
void main_dirlist_start();                // configures and starts the listing helpers
constexpr int MAIN_LOOP_FAILED = -1;      // loop: polling failed; the process ends at once
int loop();                               // the main loop; returns the stop value or MAIN_LOOP_FAILED
void log_console(int mode);               // 1: console on when stdout exists; 0: become a daemon
void main_rehash();                       // carries out a requested rehash
int main_rehash_check(std::string *why);  // 0 when a rehash can run now; -1, the console and why told
// The daemon's word to its launcher: listening, or not and why (a line); once, then nothing.
void main_report_start(bool listening, const std::string &why);

// 1 (and *last = now) when the housekeeping pass is due; a clock set back restarts the count.
int main_housekeeping_due(time_t now, time_t *last, int interval);
