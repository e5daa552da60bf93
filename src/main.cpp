// Start-up, command line, signals and the main loop.
#include "main.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <ctime>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "check.h"
#include "conf.h"
#include "data.h"
#include "dirlist.h"
#include "export.h"
#include "file.h"
#include "global.h"
#include "groups.h"
#include "ident.h"
#include "irc.h"
#include "list_access.h"
#include "remote.h"
#include "local.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "section.h"
#include "socket.h"
#include "user.h"
#include "file_path.h"
#include "weft_path.h"
#include "weft.h"

int main_daemon = 1;
char *irc_send = nullptr;
unsigned long main_passiveIP = 0;
volatile int io_exit = 0;
int max_open_files_safe = 0;
unsigned long localhost = 0;
char localhost_a[80];
int data_global_rate_cap_group = -1;
volatile sig_atomic_t server_rehash = 0;
time_t server_uptime = 0;

namespace {

// Console modes selected on the command line.
int mode_listuser = 0;  // each -l adds one
int mode_top = 0, mode_export = 0, mode_import = 0, mode_add = 0, mode_delete = 0, mode_edit = 0;

volatile sig_atomic_t rehash_from_signal = 0;
time_t last_housekeeping = 0;

// Test hooks: DAVADEZU_TEST_TIME starts the clock at the given epoch second
// (it then runs on), DAVADEZU_TEST_MINUTE shortens the housekeeping interval.
int housekeeping_interval = 60;

void main_test_hooks() {
  if (const char *t = getenv("DAVADEZU_TEST_TIME")) {
    long v = strtol(t, nullptr, 10);
    if (v > 0) global_clock_set(static_cast<time_t>(v));
  }
  if (const char *m = getenv("DAVADEZU_TEST_MINUTE")) {
    int v = atoi(m);
    if (v > 0) housekeeping_interval = v;
  }
}

void sig_term(int sig) { sig_int(sig); }

// The library's reports: lines to standard output, trace lines and failed
// calls to standard error in perror's words; no memory ends the process.
void main_weft_report(const weft_log_entry *e) {
  switch (e->kind) {
    case WEFT_LOG_LINE: fputs(e->text, stdout); break;
    case WEFT_LOG_TRACE: fputs(e->text, stderr); break;
    default:
      errno = e->err;
      perror(e->text);
      if (e->kind == WEFT_LOG_FATAL) exit(e->status);
      break;
  }
}

void dirlist_notice_console(const char *text) { consolef("%s", text); }

}  // namespace

int weft_userinput(weft_t node, void *user_data, int event, int size, char *) {
  consolef("weft_userinput called for %p status %d (size %d) with user_data %p\n", static_cast<void *>(node), event,
           size, user_data);
  return 0;
}

void display_usage() {
  static const char *const lines[] = {
      "Usage:\r\n",
      "\t -h        - Display this text \r\n",
      "\t -a        - Adduser \r\n",
      "\t -d        - Deleteuser \r\n",
      "\t -e        - Edituser \r\n",
      "\t -f <file> - Load alternative config file \r\n",
      "\t -l        - Listuser(s) \r\n",
      "\t -ll       - Listuser(s) long format \r\n",
      "\t -F        - Top files top lists\r\n",
      "\t -x        - Export davadezu database to text file\r\n",
      "\t -i        - Import text file to davadezu database\r\n",
      "\t -v        - Verbose (don't go daemon) \r\n",
      "\t -r <ip>   - Specify real external IP for passive \r\n",
      "\t -b <str>  - Send IRCBOT string\r\n",
      "Configuration file: davadezu.conf in the working directory, or the one -f names;\r\n",
      "file names in it are relative to the working directory.\r\n",
  };
  for (const char *l : lines) fputs(l, stderr);
  exit(1);
}

void args_load(int argc, char **argv) {
  int c;
  while ((c = getopt(argc, argv, "hvdaeilxFf:p:r:P:b:")) != -1) {
    switch (c) {
      case 'h': display_usage(); break;
      case 'v': main_daemon = 0; break;
      case 'f':
        free(server_configfile);
        server_configfile = mystrcpy(optarg);
        break;
      case 'r': {
        in_addr a;
        main_passiveIP = inet_aton(optarg, &a) ? ntohl(a.s_addr) : 0;
        break;
      }
      case 'b':
        free(irc_send);
        irc_send = mystrcpy(optarg);
        break;
      case 'p':
      case 'P': break;
      case 'a':
        mode_add = 1;
        main_daemon = 0;
        break;
      case 'd':
        mode_delete = 1;
        main_daemon = 0;
        break;
      case 'e':
        mode_edit = 1;
        main_daemon = 0;
        break;
      case 'l':
        mode_listuser++;
        main_daemon = 0;
        break;
      case 'F':
        mode_top = 1;
        main_daemon = 0;
        break;
      case 'x':
        mode_export = 1;
        main_daemon = 0;
        break;
      case 'i':
        mode_import = 1;
        main_daemon = 0;
        break;
      default: break;  // getopt has complained already
    }
  }
}

void display_settings() {
  consolef("DavaDEZU 3.17\n\n");
  if (server_bindif)
    consolef(" - Listening on     : %s:%d\n", server_bindif, server_port);
  else
    consolef(" - Listening on     : *:%d\n", server_port);
  consolef(" - User file        : %s\n", server_userfile ? server_userfile : "(none)");
  consolef(" - Quota file       : %s\n", server_quotafile ? server_quotafile : "(none)");
  if (server_groupfile) consolef(" - Group file       : %s\n", server_groupfile);
  if (server_dupedbfile) consolef(" - Dupedb file      : %s\n", server_dupedbfile);
  if (server_loguser) consolef(" - USER log file    : %s\n", server_loguser);
  if (server_logxfer) consolef(" - XFER log file    : %s\n", server_logxfer);
  consolef(" - Root directory   : %s\n", server_usechroot ? server_usechroot : "(none)");
  consolef(" - User record size : %d bytes\n", USER_RECORD_SIZE);
  consolef(" - Quota record size: %d bytes\n", QUOTA_RECORD_SIZE);
}

namespace {

int start_report_fd = -1;  // the daemon's end of the pipe to the process that launched it

// The launcher waits for the daemon's word: "0" once it listens, "1" and the
// reason when it cannot; a daemon that ends before either passes on its status.
[[noreturn]] void launcher_wait(pid_t daemon, int fd) {
  std::string said;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<size_t>(n));
      // Children forked before the word may hold the pipe: a whole word is enough.
      if (said[0] == '0' || said.back() == '\n') break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (!said.empty() && said[0] == '0') _exit(0);
  if (!said.empty()) {
    fputs(said.c_str() + 1, stderr);
    _exit(1);
  }
  int status = 0;
  while (waitpid(daemon, &status, 0) < 0 && errno == EINTR) {}
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

void main_report_start(bool listening, const std::string &why) {
  if (start_report_fd < 0) return;
  std::string word = (listening ? "0" : "1") + why;
  ssize_t n = write(start_report_fd, word.data(), word.size());
  (void)n;  // a launcher that is gone needs no word
  close(start_report_fd);
  start_report_fd = -1;
}

void log_console(int mode) {
  if (mode) {
    console_on = isatty(STDOUT_FILENO) || fcntl(STDOUT_FILENO, F_GETFL) != -1;
    return;
  }
  FILE *null = fopen("/dev/null", "a");
  if (!null) {
    fputs("Couldn't open /dev/null! (or NUL: on Windows)\n", stderr);
    exit(1);
  }
  fflush(stdout);
  fflush(stderr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) < 0) {
    perror("pipe");
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  if (pid > 0) {
    close(report[1]);
    launcher_wait(pid, report[0]);
  }
  close(report[0]);
  start_report_fd = report[1];
  dup2(fileno(null), STDIN_FILENO);
  dup2(fileno(null), STDOUT_FILENO);
  dup2(fileno(null), STDERR_FILENO);
  fclose(null);
  setsid();
  console_daemon = 1;
}

void sig_int(int sig) {
  signal(sig, sig == SIGTERM ? sig_term : sig_int);
  io_exit = 1;
}

void main_rehash_handler(int sig) {
  signal(sig, main_rehash_handler);
  rehash_from_signal = 1;
  server_rehash = 1;
}

namespace {

// A relay holds its section: it ends before the sections go.
int rehash_release_relay(login_node *t, void *, void *) {
  if (t->remote_slave) remote_release(t);
  return 1;
}

// The account files stay the ones opened at start, whatever the new file names.
void rehash_keep_name(char **slot, const std::string &was, bool was_set, const char *key) {
  bool same = was_set ? *slot && was == *slot : !*slot;
  if (same) return;
  consolef("[main] %s stays \"%s\" until the next start\n", key, was_set ? was.c_str() : "(none)");
  free(*slot);
  *slot = was_set ? mystrcpy(was.c_str()) : nullptr;
}

// Two seconds without events; a stop asked for cuts it short.
void rehash_pause() {
  struct timespec left = {2, 0};
  while (!io_exit && nanosleep(&left, &left) < 0 && errno == EINTR) {}
}

// A rehash can run: the root is no real chroot and the file reads and checks; 0 and its items.
int rehash_prepare(conf_item **items, std::string *why) {
  *items = nullptr;
  if (server_usechroot && !server_usesoftchroot) {
    consolef("[main] rehashing not possible without softchroot\n");
    if (why) *why = "rehashing not possible without softchroot";
    return -1;
  }
  if (conf_check(server_configfile, items) != 0) {
    consolef("[main] rehash refused: the server keeps the settings it has\n");
    if (why) *why = "the configuration file cannot be used, the settings stay";
    return -1;
  }
  return 0;
}

}  // namespace

int main_rehash_check(std::string *why) {
  conf_item *items;
  if (rehash_prepare(&items, why) != 0) return -1;
  conf_items_free(items);
  return 0;
}

void main_rehash() {
  bool from_signal = rehash_from_signal;
  rehash_from_signal = 0;
  if (io_exit) return;  // a stop is due: nothing to build again
  // The new file is read and checked before anything of the old settings goes.
  conf_item *items;
  if (rehash_prepare(&items, nullptr) != 0) return;
  if (from_signal) irc_announce_rehash("SIGHUP");
  consolef("[main] server rehash! pray on..\n");
  std::string userfile = server_userfile ? server_userfile : "";
  bool quota_set = server_quotafile != nullptr;
  std::string quotafile = quota_set ? server_quotafile : "";
  {
    file_asroot root;
    // Saved while the names they go to are still set.
    group_save();
    quota_sync();
    login_find(rehash_release_relay, nullptr, nullptr);
    consolef("irc_free\n");
    irc_free();
    // Closed while the settings stand, since its close may run a poll cycle. It
    // raises the stop flag; a stop asked for meanwhile stays asked for.
    int stop = io_exit;
    login_listen_free();
    io_exit = stop;
    // Listings waiting on the helpers get their failure replies while the settings stand.
    dirlist_free();
    check_free();
    consolef("conf_free\n");
    conf_free();
  }
  consolef("[main] rehash, pausing before reload...\n");
  rehash_pause();

  free(server_nobody);
  server_nobody = mystrcpy("nobody");
  conf_apply_items(items);
  rehash_keep_name(&server_userfile, userfile, true, "userfile");
  rehash_keep_name(&server_quotafile, quotafile, quota_set, "quotafile");
  for (group *g = groups_head; g; g = g->next) group_auto_section(g->name);
  if (io_exit) {
    consolef("[main] stop requested during the rehash: nothing more is started\n");
    return;
  }

  // Forked with the identity of start-up, as the first ones were.
  main_dirlist_start();
  check_init();

  {
    file_asroot root;
    irc_init();
    if (server_capping) {
      weft_global_rate_in(server_cap_total_upload);
      weft_global_rate_out(server_cap_total_download);
    }
    if (server_tls_ciphers) weft_ssl_ciphers(server_tls_ciphers);
    int stop = io_exit;
    if (login_listen(nullptr) == 0) io_exit = stop;
  }
  rehash_pause();
  consolef("[main] server rehash! pray off..\n");
}

void main_dirlist_start() {
  if (section_node *root = section_find("/"))
    for (misc_patt *p = root->patts; p; p = p->next)
      if (p->type & PATT_HIDEFILE) dirlist_hide_file(p->patt);
  dirlist_set_uidlookup(user_get_username);
  dirlist_set_gidlookup(login_gid_lookup);
  list_access_setup();
  // grouppath is a real path: one outside the root, or no directory, guards nothing.
  if (server_grouppath && *server_grouppath) {
    struct stat gst;
    const char *root = file_root();
    if (stat(server_grouppath, &gst) < 0 || !S_ISDIR(gst.st_mode) || (root && !weft_path_under(server_grouppath, root)))
      consolef("[main] warning: grouppath \"%s\" is no directory under the root; group directories are not guarded\n",
               server_grouppath);
  }
  dirlist_set_notice(dirlist_notice_console);
  if (dirlist_init(server_num_list_helpers)) {
    consolef("[main] scrivel initialization failed...\n");
    exit(-2);
  }
}

int main_housekeeping_due(time_t now, time_t *last, int interval) {
  if (now < *last) *last = now;  // a clock set back: count from now, never wait for the old time
  if (now - *last < interval) return 0;
  *last = now;
  return 1;
}

int loop() {
  if (!last_housekeeping) last_housekeeping = global_clock();
  for (;;) {
    if (server_rehash) {
      server_rehash = 0;
      main_rehash();  // announces a SIGHUP's rehash once it is known to run
    }
    global_time_now = global_clock();
    if (main_housekeeping_due(global_time_now, &last_housekeeping, housekeeping_interval)) {
      quota_timecheck();
      quota_sync();
      ident_timeout();
      global_update_minute();
    }
    if (io_exit) return io_exit;
    if (weft_poll(0, 1) < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      perror("select");
      consolef("Quitting, because select returned error: %d\n", err);
      return MAIN_LOOP_FAILED;
    }
    ident_timeout();
    login_loop();
    login_free_removed();
  }
}

int main_run(int argc, char **argv) {
  weft_set_log_hook(main_weft_report);
  main_test_hooks();
  log_console(1);
  global_set_default();
  args_load(argc, argv);
  conf_init(server_configfile);
  display_settings();
  log_load();

  // The account files are checked while the console is still there: an upgrade asks on it.
  file_gononroot();
  user_load();
  quota_load();
  if (main_daemon) log_console(0);

  int mode = 0;
  if (mode_listuser == 1)
    mode = LOCAL_CONSOLE_LIST;
  else if (mode_listuser > 1)
    mode = LOCAL_CONSOLE_LIST_LONG;
  else if (mode_top)
    mode = LOCAL_CONSOLE_TOP;
  else if (mode_export)
    mode = LOCAL_CONSOLE_EXPORT;
  else if (mode_import)
    mode = LOCAL_CONSOLE_IMPORT;
  else if (mode_add)
    mode = LOCAL_CONSOLE_ADD;
  else if (mode_delete)
    mode = LOCAL_CONSOLE_DELETE;
  else if (mode_edit)
    mode = LOCAL_CONSOLE_EDIT;
  if (mode) {
    int status = local_console_mode(mode);
    user_close();
    quota_quit();
    return status;
  }

  if (server_tls_rsafile) weft_ssl_rsafile(server_tls_rsafile);
  if (server_tls_ciphers) weft_ssl_ciphers(server_tls_ciphers);
  if (server_egdsocket) weft_ssl_egdfile(server_egdsocket);
  weft_buffersize(server_data_buffer_size);
  if (weft_init()) {
    consolef("Failed to initialise WeFT -- exit\n");
    exit(-1);
  }

  // The tester is forked once the root is entered, so that it sees the paths the server sees.
  check_load();
  ident_init();
  socket_load();
  file_load();
  check_init();
  if (group_load() == GROUP_LOAD_STOP) exit(-1);

  if (irc_send) {
    irc_init(0);  // any port: a running server may hold irc_src_port
    irc_announce("%s\n", irc_send);
    free(irc_send);
    irc_send = nullptr;
    irc_free();
    weft_free();
    return 0;
  }

  // A stop that comes once the listener is up is taken in order, not by the
  // default action, however early it comes.
  signal(SIGINT, sig_int);
  signal(SIGTERM, sig_term);
  irc_init();
  std::string why;
  int listening = login_listen(&why);
  main_report_start(listening == 0, why);
  max_open_files_safe = getdtablesize() - 4;
  consolef("Max open fd's is: %d\n", max_open_files_safe);
  server_uptime = global_clock();

  global_update_all();

  main_dirlist_start();
  consolef("[main] scrivel initialised. %d helpers.\n", server_num_list_helpers);

  int pasv_start, pasv_end;
  if (data_pasv_range(&pasv_start, &pasv_end))
    consolef("[conf] PASV port range set to [%d-%d] (%d connections)\n", pasv_start, pasv_end,
             pasv_end - pasv_start + 1);
  else if (server_data_pasv_start || server_data_pasv_end)
    consolef("[conf] silly data_pasv_start and end values. Clearing.\n");  // data_passive takes any port

  if (server_capping) {
    data_global_rate_cap_group = weft_group_new();
    consolef("[main] New total capping group is: %d\n", data_global_rate_cap_group);
    weft_group_rate_in(data_global_rate_cap_group, server_cap_total_upload);
    weft_group_rate_out(data_global_rate_cap_group, server_cap_total_download);
  }

  signal(SIGHUP, main_rehash_handler);
  if (loop() == MAIN_LOOP_FAILED) exit(-1);

  signal(SIGHUP, SIG_DFL);
  login_listen_free();
  user_close();
  quota_quit();
  group_save();
  irc_free();
  check_free();
  conf_free();
  dirlist_free();
  login_free_all();
  weft_free();
  log_free();
  return listening == 0 ? 0 : 1;  // a server that never listened did not start
}
