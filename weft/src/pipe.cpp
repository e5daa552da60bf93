// Child processes joined to this process by one socket pair: forked
// functions with their own poll loop, and programs that get the channel as
// standard input and output. A SIGCHLD handler reaps every ended child.
#include "weft_core.h"
#include "weft_pipe.h"
#include "weft_timers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// First bytes a child writes when its program could not be started.
constexpr unsigned char kMarker[4] = {0x9B, 0x47, 0x07, 0x57};

// Children reaped while no handle carried their pid (a child may end before
// its parent has stored the pid): claimed by pid later.
struct reaped_child {
  volatile pid_t pid;
  volatile int status;
};
constexpr int kUnclaimed = 32;
reaped_child unclaimed[kUnclaimed];
volatile int unclaimed_next = 0;

// Word list of weft_system.
char system_line[1024];
char *system_words[100];

// Blocks SIGCHLD for as long as it lives.
class sigchld_block {
 public:
  sigchld_block() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    sigprocmask(SIG_BLOCK, &s, &old_);
  }
  ~sigchld_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  sigchld_block(const sigchld_block &) = delete;
  sigchld_block &operator=(const sigchld_block &) = delete;

 private:
  sigset_t old_;
};

void reaper(int) {
  int saved = errno;
  int status;
  pid_t pid;
  while ((pid = wait3(&status, WNOHANG, nullptr)) > 0) {
    bool found = false;
    for (connection_t *c = weft_handles; c; c = c->next) {
      if (c->pid == pid) {
        c->return_code = status;
        found = true;
      }
    }
    if (found) continue;
    int slot = unclaimed_next;
    for (int i = 0; i < kUnclaimed; i++) {
      if (unclaimed[i].pid == 0) {
        slot = i;
        break;
      }
    }
    unclaimed[slot].status = status;
    unclaimed[slot].pid = pid;
    unclaimed_next = (slot + 1) % kUnclaimed;
  }
  errno = saved;
}

void install_reaper() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = reaper;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);
}

// Moves a status reaped before the handle knew its pid onto the handle.
void claim_status(connection_t *c) {
  if (c->return_code != -1 || c->pid <= 0) return;
  sigchld_block guard;
  for (auto &u : unclaimed) {
    if (u.pid == c->pid) {
      c->return_code = u.status;
      u.pid = 0;
      return;
    }
  }
}

bool own_child(const connection_t *c) { return c->pid > 0 && c->pid_owner == getpid() && c->pid != getpid(); }

// Runs in the forked child of weft_execve: the channel becomes standard
// input and output, every other descriptor above standard error is closed,
// and the program replaces this process.
int exec_child(weft_t node, void *, void *arg) {
  auto *args = static_cast<weft_child_struct *>(arg);
  int fd = node->socket;
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  dup2(fd, 0);
  dup2(fd, 1);
  if (args->with_stderr) {
    dup2(fd, 2);
  } else if (args->uid >= 0) {
    // A program run as a user inherits nothing of this process but its channel.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 2);
      if (null_fd > 2) close(null_fd);
    } else {
      close(2);
    }
  }
  if (fd > 2) close(fd);
  close_range(3, ~0U, 0);
  int err = 0;
  if (args->uid >= 0) {
    setpgid(0, 0);  // its own process group, so that weft_killgroup reaches what it starts
    if (seteuid(0) == 0) {
      if (setgroups(0, nullptr) < 0 ||
          setresgid(static_cast<gid_t>(args->gid), static_cast<gid_t>(args->gid), static_cast<gid_t>(args->gid)) < 0 ||
          setresuid(static_cast<uid_t>(args->uid), static_cast<uid_t>(args->uid), static_cast<uid_t>(args->uid)) < 0)
        err = errno;
    } else {
      uid_t r = getuid();
      gid_t g = getgid();
      if (setresgid(g, g, g) < 0 || setresuid(r, r, r) < 0) err = errno;
    }
    if (!err && (getuid() == 0 || geteuid() == 0)) err = EPERM;
    if (!err) prctl(PR_SET_PDEATHSIG, SIGKILL);  // set after the switch, which clears it
    if (!err && getppid() == 1) err = ECHILD;    // the parent went before it was set
  }
  if (err)
    errno = err;
  else if (args->envp)
    execve(args->argv[0], args->argv, args->envp);
  else
    execv(args->argv[0], args->argv);
  err = errno;
  char msg[32];
  memcpy(msg, kMarker, sizeof kMarker);
  int n = snprintf(msg + 4, sizeof msg - 4, "%d\n", err);
  ssize_t w = write(1, msg, static_cast<size_t>(4 + n));
  (void)w;
  _exit(-1);
}

// Whether argv[0] can be started: 0, or the errno that a start would meet.
int runnable(const char *path) {
  struct stat st;
  if (!path || !*path) return ENOENT;
  if (stat(path, &st) < 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return EACCES;
  return 0;
}

}  // namespace

// ---- hooks of the cycle ----

int pipe_first_read(connection_t *c, char *buf, int n) {
  if (n <= 4 || memcmp(buf, kMarker, sizeof kMarker) != 0) return n;
  int err = atoi(buf + 4);
  c->error_code = err > 0 ? err : ENOEXEC;
  weft_trace(c, "exec failed in the child: %d\n", c->error_code);
  char *end = static_cast<char *>(memchr(buf, '\n', static_cast<size_t>(n)));
  int used = end ? static_cast<int>(end - buf) + 1 : n;
  if (used < n) memmove(buf, buf + used, static_cast<size_t>(n - used));
  return n - used;
}

int pipe_exit_code(connection_t *c) {
  claim_status(c);
  int st = c->return_code;
  if (st == -1) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

int pipe_status_known(connection_t *c) { return pipe_exit_code(c) != -1; }

void pipe_release(connection_t *c) {
  if (own_child(c) && pipe_exit_code(c) == -1) kill(c->pid, SIGKILL);
}

// ---- starting children ----

weft_t weft_fork(weft_child_t start_address, int weft_flags, void *user_data, void *arg) {
  connection_t *parent = connections_new(WEFT_TYPE_PIPE, user_data, weft_flags);
  if (!parent) return nullptr;
  connection_t *child = connections_new(WEFT_TYPE_PIPE, user_data, weft_flags);
  if (!child) {
    connections_release(parent);
    return nullptr;
  }
  weft_force_loop = 1;
  int sv[2];
  if (!start_address || socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) {
    connections_release(child);
    return parent;  // the next cycle reports "fork failed"
  }
  parent->socket = sv[0];
  child->socket = sv[1];
  install_reaper();
  fflush(nullptr);  // nothing buffered is written twice
  pid_t pid;
  {
    sigchld_block guard;
    pid = fork();
    if (pid > 0) {
      parent->pid = pid;
      parent->pid_owner = getpid();
    }
  }
  if (pid < 0) {
    weft_log_syscall("fork()");
    close(sv[0]);
    close(sv[1]);
    parent->socket = -1;
    child->socket = -1;
    connections_release(child);
    return parent;
  }
  if (pid > 0) {
    close(sv[1]);
    child->socket = -1;
    connections_release(child);
    weft_trace(parent, "forked child %d\n", static_cast<int>(pid));
    return parent;
  }

  // The child: default signals, only its own channel, no inherited timers.
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  for (auto &u : unclaimed) u.pid = 0;
  child->pid = getpid();
  child->pid_owner = 0;
  weft_drop_all(child);
  timers_init();
  child->status = ST_PENDING;
  weft_force_loop = 1;
  _exit(start_address(child, user_data, arg));
}

weft_t weft_execve(const char *, char *const argv[], char *const envp[], int with_stderr, int weft_flags,
                   void *user_data) {
  int err = runnable(argv ? argv[0] : nullptr);
  if (err) {
    if (!(weft_flags & WEFT_FLAG_FULFILL)) return nullptr;
    connection_t *c = connections_new(WEFT_TYPE_PIPE, user_data, weft_flags);
    if (!c) return nullptr;
    c->error_code = err;
    weft_force_loop = 1;
    return c;
  }
  weft_child_struct args{argv, envp, with_stderr, -1, -1};
  return weft_fork(exec_child, weft_flags, user_data, &args);
}

weft_t weft_execve_as(char *const argv[], int uid, int gid, int weft_flags, void *user_data) {
  return weft_execve_env_as(argv, nullptr, 1, uid, gid, weft_flags, user_data);
}

weft_t weft_execve_env_as(char *const argv[], char *const envp[], int with_stderr, int uid, int gid, int weft_flags,
                          void *user_data) {
  int err = runnable(argv ? argv[0] : nullptr);
  if (err) {
    if (!(weft_flags & WEFT_FLAG_FULFILL)) return nullptr;
    connection_t *c = connections_new(WEFT_TYPE_PIPE, user_data, weft_flags);
    if (!c) return nullptr;
    c->error_code = err;
    weft_force_loop = 1;
    return c;
  }
  weft_child_struct args{argv, envp, with_stderr, uid < 0 ? -1 : uid, gid < 0 ? -1 : gid};
  return weft_fork(exec_child, weft_flags, user_data, &args);
}

int weft_exit_signal(weft_t node) {
  if (!node || node->type != WEFT_TYPE_PIPE) return -1;
  claim_status(node);
  int st = node->return_code;
  if (st == -1) return -1;
  return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

weft_t weft_system(const char *name_orig, int with_stderr, int weft_flags, void *user_data) {
  if (!name_orig) return nullptr;
  snprintf(system_line, sizeof system_line, "%s", name_orig);
  char *p = system_line;
  int n = 0;
  while (n < 99) {
    char *w = misc_digtoken(&p, " \t\r\n");
    if (!w) break;
    system_words[n++] = w;
  }
  system_words[n] = nullptr;
  return weft_execve(nullptr, system_words, nullptr, with_stderr, weft_flags, user_data);
}

void weft_want_returncode(weft_t node) {
  if (!node || node->type != WEFT_TYPE_PIPE) return;
  node->status = ST_WANTRETURN;
  weft_force_loop = 1;
}

void weft_killprocess(weft_t node) {
  if (!node || !own_child(node)) return;
  weft_log_line("weft_killprocess: kill %p: %d\n", static_cast<void *>(node), node->pid);
  kill(node->pid, SIGKILL);
}

void weft_killgroup(weft_t node) {
  // Only while the child is unreaped: its pid, and so its group, cannot have been reused.
  if (!node || !own_child(node) || pipe_exit_code(node) != -1) return;
  if (kill(-node->pid, SIGKILL) < 0) kill(node->pid, SIGKILL);
}

void weft_exitchild(int retcode) { _exit(retcode); }
