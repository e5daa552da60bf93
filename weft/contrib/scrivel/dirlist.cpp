// Listing helpers, parent side: settings, starting and stopping the helpers,
// the choice of helper and the request line.
#include "connections.h"
#include "dirlist.h"
#include "dirlist_child.h"
#include "queue.h"
#include "weft_own.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>
#include <unordered_map>

dirlist_child_t *dirlist_child_head = nullptr;
std::vector<std::string> dirlist_hide_patterns;
std::vector<std::string> dirlist_norecurse_patterns;
dirlist_lookup_t dirlist_uid_lookup = nullptr;
dirlist_lookup_t dirlist_gid_lookup = nullptr;
std::string dirlist_confine_root;
std::string dirlist_confine_groups;
dirlist_groups_t dirlist_groups_lookup = nullptr;
int dirlist_helper_count = 0;

namespace {

void add_pattern(std::vector<std::string> &list, const char *pattern) {
  if (!pattern) return;
  try {
    if (list.size() == list.capacity()) list.reserve(list.size() + 10);
    list.emplace_back(pattern);
  } catch (const std::bad_alloc &) {
    // the list stays as it is
  }
}

int helper_start(weft_t node, void *user_data, void *) {
  int result = dirlist_child(node);
  // The channel ended (the server stopped or died): listing files still
  // here will never be taken.
  dirlist_remove_files(static_cast<dirlist_child_t *>(user_data));
  return result;
}

// The first idle helper, else the least busy one, the first winning a tie.
dirlist_child_t *choose_helper() {
  dirlist_child_t *best = nullptr;
  for (dirlist_child_t *c = dirlist_child_head; c; c = c->next) {
    if (!c->handle) continue;
    if (c->requests == 0) return c;
    if (!best || c->requests < best->requests) best = c;
  }
  return best;
}

bool has_line_break(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// "G name name ...\n": the requester's groups, names that could not be
// matched (blanks, control characters) left out.
std::string groups_line(const char *groups) {
  std::string line = "G";
  const char *p = groups;
  while (*p) {
    while (*p == ' ') p++;
    const char *w = p;
    bool usable = true;
    while (*p && *p != ' ') {
      if (static_cast<unsigned char>(*p) < 0x21 || *p == 0x7f) usable = false;
      p++;
    }
    if (p > w && usable) line.append(" ").append(w, static_cast<size_t>(p - w));
  }
  return line + "\n";
}

// Eight random letters and digits in the helper's directory of listing
// files (each helper has its own, so that making and removing them does not
// wait on the others), or DIRLIST_FILE_PREFIX and eight of them.
std::string listing_name(const dirlist_child_t *c) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[8];
  arc4random_buf(r, sizeof r);
  // Requests alternate between two subdirectories: the server removes the
  // name of one listing while the helper makes the file of the next.
  std::string name = c->files.empty() ? std::string(DIRLIST_FILE_PREFIX) : c->files + ((c->unique & 1) ? "/1/" : "/0/");
  for (unsigned char b : r) name += chars[b % (sizeof chars - 1)];
  return name;
}

// Requesters with requests queued: their own handler, and how many.
struct watched {
  weft_handler_t handler;
  int requests;
};
std::unordered_map<weft_t, watched> watched_handles;

bool ending(int event) {
  switch (event) {
    case WEFT_CONNECTION_CLOSED:
    case WEFT_CONNECTION_LOST:
    case WEFT_FILE_CLOSED:
    case WEFT_FILE_FAILED:
    case WEFT_PIPE_EXIT:
    case WEFT_PIPE_FAILED: return true;
    default: return false;
  }
}

// Stands in for a requester's handler while it waits: every event goes on to
// that handler, and the end of the handle first cancels its requests, so that
// no answer ever reaches a handle that is gone.
int requester_shim(weft_t node, void *user_data, int event, int size, char *line) {
  auto it = watched_handles.find(node);
  if (it == watched_handles.end()) return 0;
  weft_handler_t handler = it->second.handler;
  if (ending(event)) {
    watched_handles.erase(it);
    weft_set_handler(node, handler);
    dirlist_cancel(node);
  }
  return handler ? handler(node, user_data, event, size, line) : 0;
}

void watch(weft_t handle) {
  try {
    watched &w = watched_handles[handle];
    weft_handler_t current = weft_get_handler(handle);
    if (current != requester_shim) {
      w.handler = current;
      weft_set_handler(handle, requester_shim);
    }
    w.requests++;
  } catch (const std::bad_alloc &) {
    // unwatched: the requester's own dirlist_cancel is all there is
  }
}

void unwatch_all(weft_t handle) {
  auto it = watched_handles.find(handle);
  if (it == watched_handles.end()) return;
  weft_handler_t handler = it->second.handler;
  watched_handles.erase(it);
  if (weft_get_handler(handle) == requester_shim) weft_set_handler(handle, handler);
}

// Ends a helper at once and waits (briefly) until it is gone, so that it
// makes no listing file after the files are removed.
void stop_helper(weft_t h) {
  pid_t pid = h->pid;
  if (pid <= 0 || h->return_code != -1 || kill(pid, SIGKILL) < 0) return;
  for (int i = 0; i < 200; i++) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      h->return_code = status;  // reaped here: the handle must not kill the pid again
      return;
    }
    if (r < 0 && errno != EINTR) return;  // the reaper has it
    usleep(1000);
  }
}

}  // namespace

namespace {

constexpr char kLockName[] = "lock";
constexpr char kNewLockName[] = "lock.new";  // the lock before it is held
constexpr size_t kUniqueLen = 8;             // the letters mkdtemp() puts after the prefix

// Empties and removes a directory of listing files below the open directory top.
void remove_files_at(int top, const char *name) {
  weft_fd_owner dir(openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  for (const char *sub : {"0", "1"}) {
    int fd = openat(dir.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (weft_dir_owner d(fdopendir(fd)); d) {
      while (struct dirent *de = readdir(d.get()))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) unlinkat(fd, de->d_name, 0);
    } else {
      close(fd);
    }
    unlinkat(dir.get(), sub, AT_REMOVEDIR);
  }
  unlinkat(dir.get(), kLockName, 0);
  unlinkat(dir.get(), kNewLockName, 0);
  unlinkat(top, name, AT_REMOVEDIR);
}

// A helper directory of ours whose server and helpers all ended: nobody holds
// its lock (or it never got one and is older than any start takes).
bool left_behind(int top, const char *name) {
  struct stat st;
  if (fstatat(top, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  weft_fd_owner dir(openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  weft_fd_owner lock(openat(dir.get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return errno == ENOENT && st.st_mtime + 60 < time(nullptr);
  return flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

// Removes the helper directories that servers which no longer run left behind.
void remove_left_behind() {
  std::string prefix = DIRLIST_FILE_PREFIX;
  size_t slash = prefix.rfind('/');
  std::string parent = prefix.substr(0, slash), stem = prefix.substr(slash + 1);
  weft_dir_owner top(opendir(parent.c_str()));
  if (!top) return;
  std::vector<std::string> gone;
  while (struct dirent *de = readdir(top.get())) {
    if (strlen(de->d_name) != stem.size() + kUniqueLen || strncmp(de->d_name, stem.c_str(), stem.size()) != 0) continue;
    if (left_behind(dirfd(top.get()), de->d_name)) gone.emplace_back(de->d_name);
  }
  for (const std::string &name : gone) remove_files_at(dirfd(top.get()), name.c_str());
}

// The lock that tells other servers this directory is in use. It is made and
// held under another name first: a lock file that appears is always held, so a
// server starting at the same moment never takes it for one left behind.
weft_fd_owner take_lock(const std::string &dir) {
  std::string held = dir + "/" + kNewLockName;
  weft_fd_owner fd(open(held.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid() &&
      (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || rename(held.c_str(), (dir + "/" + kLockName).c_str()) != 0)) {
    unlink(held.c_str());
    fd.reset();
  }
  return fd;
}

}  // namespace

void dirlist_remove_files(dirlist_child_t *c) {
  if (c->files.empty()) return;
  for (const char *sub : {"/0", "/1"}) {
    std::string dir = c->files + sub;
    if (weft_dir_owner d(opendir(dir.c_str())); d) {
      while (struct dirent *de = readdir(d.get()))
        if (de->d_name[0] != '.') unlinkat(dirfd(d.get()), de->d_name, 0);
    }
    rmdir(dir.c_str());
  }
  unlink((c->files + "/" + kLockName).c_str());
  rmdir(c->files.c_str());
  c->files.clear();
  c->lock.reset();
}

void dirlist_unwatch(weft_t handle) {
  if (!handle) return;
  auto it = watched_handles.find(handle);
  if (it == watched_handles.end()) return;
  if (--it->second.requests <= 0) {
    unwatch_all(handle);
    return;
  }
  weft_handler_t current = weft_get_handler(handle);
  if (current != requester_shim) {  // it went on to another handler with requests still due
    it->second.handler = current;
    weft_set_handler(handle, requester_shim);
  }
}

weft_handler_t dirlist_requester_handler(weft_t handle) {
  weft_handler_t current = weft_get_handler(handle);
  if (current == requester_shim) {
    auto it = watched_handles.find(handle);
    if (it != watched_handles.end()) return it->second.handler;
  }
  return current;
}

void dirlist_hide_file(const char *pattern) { add_pattern(dirlist_hide_patterns, pattern); }

void dirlist_no_recursion(const char *pattern) { add_pattern(dirlist_norecurse_patterns, pattern); }

void dirlist_set_uidlookup(dirlist_lookup_t f) { dirlist_uid_lookup = f; }

void dirlist_set_gidlookup(dirlist_lookup_t f) { dirlist_gid_lookup = f; }

void dirlist_set_confine(const char *root, const char *grouppath) {
  dirlist_confine_root = root ? root : "";
  dirlist_confine_groups = grouppath ? grouppath : "";
}

void dirlist_set_groupslookup(dirlist_groups_t f) { dirlist_groups_lookup = f; }

namespace {

// Its directory of listing files and its process; both ends of the channel
// hold lines of DIRLIST_CHANNEL_BUFFER bytes.
void helper_spawn(dirlist_child_t *c) {
  int saved = weft_get_buffersize(nullptr);
  weft_buffersize(DIRLIST_CHANNEL_BUFFER);
  std::string dir = std::string(DIRLIST_FILE_PREFIX) + "XXXXXXXX";
  if (mkdtemp(dir.data())) {
    c->files = dir;
    c->lock = take_lock(dir);
    if (!c->lock.valid() || mkdir((c->files + "/0").c_str(), 0700) < 0 || mkdir((c->files + "/1").c_str(), 0700) < 0)
      dirlist_remove_files(c);  // then the files go to /tmp itself
  }
  c->handle = weft_fork(helper_start, WEFT_FLAG_FULFILL, c, nullptr);
  weft_set_handler(c->handle, dirlist_userinput);
  weft_buffersize(static_cast<unsigned>(saved));
}

dirlist_notice_t dirlist_notice = nullptr;
time_t restart_window = 0;  // start of the current minute of restarts
int restarts_in_window = 0;

}  // namespace

void dirlist_set_notice(dirlist_notice_t f) { dirlist_notice = f; }

void dirlist_replace(dirlist_child_t *c) {
  time_t now = time(nullptr);
  if (now - restart_window >= 60) {
    restart_window = now;
    restarts_in_window = 0;
  }
  if (restarts_in_window >= DIRLIST_RESTARTS_PER_MINUTE) {
    if (restarts_in_window++ == DIRLIST_RESTARTS_PER_MINUTE && dirlist_notice)
      dirlist_notice("[dirlist] a listing helper ended: too many restarts this minute, not replaced\n");
    return;
  }
  restarts_in_window++;
  helper_spawn(c);
  if (dirlist_notice) dirlist_notice("[dirlist] a listing helper ended: a new one started\n");
}

int dirlist_init(int helpers) {
  remove_left_behind();
  int result = 0;
  dirlist_helper_count = helpers;
  for (int i = 0; i < helpers; i++) {
    auto *c = new (std::nothrow) dirlist_child_t();
    if (!c) {
      result = -1;
      break;
    }
    c->unique = 1;
    helper_spawn(c);
    c->next = dirlist_child_head;
    dirlist_child_head = c;
  }
  return result;
}

int dirlist_list(weft_t handle, const char *path, const char *precat, int flags, void *user_data) {
  dirlist_child_t *c = choose_helper();
  if (!c) return -1;
  dirlist_queue_t *q = queue_new();
  if (!q) return -2;
  std::string lines;
  try {
    q->path = path ? path : "";
    q->precat = precat ? precat : "";
    if (has_line_break(q->path) || has_line_break(q->precat)) {
      delete q;
      return -3;  // it would split the request line
    }
    std::string request = std::to_string(static_cast<unsigned>(c->unique)) + " " +
                          std::to_string(static_cast<unsigned>(flags)) + " " + std::to_string(q->precat.size()) + " " +
                          q->precat + " " + q->path + "\n";
    if (dirlist_groups_lookup) {
      const char *groups = dirlist_groups_lookup(handle, user_data);
      if (groups) lines = groups_line(groups);
    }
    if (request.size() > static_cast<size_t>(DIRLIST_CHANNEL_BUFFER) ||
        lines.size() > static_cast<size_t>(DIRLIST_CHANNEL_BUFFER)) {
      delete q;
      return -3;  // longer than the helper reads
    }
    if (!(flags & DIRLIST_PIPE)) {
      // The listing file's name is chosen here, so that whatever becomes
      // of the helper, this side knows what to remove; the helper makes
      // the file (exclusively), which keeps the file system's work off
      // this process.
      q->tmpfile = listing_name(c);
      lines += "F " + q->tmpfile + "\n";
    }
    lines += request;
  } catch (const std::bad_alloc &) {
    delete q;
    return -2;
  }
  q->id = c->unique++;
  q->flags = flags;
  q->user_handle = handle;
  q->user_data = user_data;
  queue_append(c, q);
  if (handle) watch(handle);
  weft_disable_read(handle);  // the requester's handler switches it on again with the answer
  weft_output(c->handle, lines.data(), static_cast<int>(lines.size()));
  return 0;
}

void dirlist_cancel(weft_t handle) {
  if (!handle) return;
  for (dirlist_child_t *c = dirlist_child_head; c; c = c->next)
    for (dirlist_queue_t *q = c->queue_head; q; q = q->next)
      if (q->user_handle == handle) q->user_handle = nullptr;
  unwatch_all(handle);
}

void dirlist_free() {
  while (dirlist_child_t *c = dirlist_child_head) {
    dirlist_child_head = c->next;
    if (weft_t h = c->handle) {
      c->handle = nullptr;
      stop_helper(h);
      weft_set_userdata(h, nullptr);
      weft_disconnect(h);
    }
    dirlist_fail_all(c);
    dirlist_remove_files(c);
    delete c;
  }
  dirlist_hide_patterns.clear();
  dirlist_norecurse_patterns.clear();
  dirlist_uid_lookup = nullptr;
  dirlist_gid_lookup = nullptr;
  dirlist_confine_root.clear();
  dirlist_confine_groups.clear();
  dirlist_groups_lookup = nullptr;
  restart_window = 0;
  restarts_in_window = 0;
}

int dirlist_a2f(const char *letters) {
  int f = DIRLIST_LONG | DIRLIST_PIPE;
  for (const char *p = letters ? letters : ""; *p; p++) {
    switch (*p) {
      case 'l': f = (f & ~(DIRLIST_LONG | DIRLIST_SHORT | DIRLIST_XML)) | DIRLIST_LONG; break;
      case '1': f = (f & ~(DIRLIST_LONG | DIRLIST_SHORT)) | DIRLIST_SHORT; break;
      case 'X': f = (f & ~(DIRLIST_LONG | DIRLIST_XML)) | DIRLIST_XML; break;
      case 'T': f = (f & ~(DIRLIST_FILE | DIRLIST_PIPE)) | DIRLIST_FILE; break;
      case 'P': f = (f & ~(DIRLIST_FILE | DIRLIST_PIPE)) | DIRLIST_PIPE; break;
      case 'N': f |= DIRLIST_SORT_NAME; break;
      case 't': f |= DIRLIST_SORT_DATE; break;
      case 's': f |= DIRLIST_SORT_SIZE; break;
      case 'C': f |= DIRLIST_SORT_CASE; break;
      case 'r': f |= DIRLIST_SORT_REVERSE; break;
      case 'D': f |= DIRLIST_SORT_DIRFIRST; break;
      case 'R': f |= DIRLIST_RECURSIVE; break;
      case 'a': f |= DIRLIST_SHOW_DOT; break;
      case 'W': f |= DIRLIST_DIRSIZE; break;
      default: break;
    }
  }
  return f;
}
