// The path layer: the served root, path checks and identity switches.
#include "file_path.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "global.h"
#include "groups.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "user.h"
#include "weft_path.h"

int server_hasroot = 0;

namespace {

bool real_chroot = false;   // the process sits in a chroot: the root text is "/"
bool switches_off = false;  // usesetuid is on but the process was not root: no switches

// Another group's private directory under grouppath.
bool group_refused(const login_node *login, const char *real, const char *grouppath) {
  if (!login || !grouppath || !*grouppath || !weft_path_under(real, grouppath, true)) return false;
  const char *p = real + strlen(grouppath);
  while (*p == '/') p++;
  if (!*p) return false;
  std::string name(p, strcspn(p, "/"));
  return !group_hasuser_byname(name.c_str(), login->account.user);
}

bool canonical(const char *path, std::string &out) {
  char buf[PATH_MAX];
  if (!realpath(path, buf)) return false;
  out = buf;
  return true;
}

// The resolved form of the root, which every path check needs: kept while
// the configured text stays the same.
struct canonical_cache {
  std::string text, resolved;
  bool get(const char *path, std::string &out) {
    if (resolved.empty() || text != path) {
      std::string r;
      if (!canonical(path, r)) return false;
      text = path;
      resolved = r;
    }
    out = resolved;
    return true;
  }
};
canonical_cache root_cache;

canonical_cache grouppath_cache;

// The common case costs one lstat a component: when no component below the
// root is a symbolic link, the resolved path is the resolved root followed by
// the same components (the path is already folded). False when a link or an
// unexpected error needs the full resolution.
bool resolve_plain(const char *real, const char *root, const std::string &croot, std::string &resolved) {
  char buf[FILE_PATH_MAX];
  size_t len = strlen(real);
  if (len >= sizeof buf) return false;
  memcpy(buf, real, len + 1);
  size_t i = strlen(root);
  while (i < len) {
    while (buf[i] == '/') i++;
    if (!buf[i]) break;
    char *end = strchr(buf + i, '/');
    char keep = end ? *end : 0;
    if (end) *end = 0;
    struct stat st;
    int r = lstat(buf, &st);
    int err = errno;
    if (end) *end = keep;
    if (r != 0) {
      if (err == ENOENT || err == ENOTDIR) break;  // nothing below exists: no link to follow
      return false;
    }
    if (S_ISLNK(st.st_mode)) return false;
    if (!end) break;
    i = static_cast<size_t>(end - buf);
  }
  const char *rest = real + strlen(root);
  while (*rest == '/') rest++;
  resolved = croot;
  if (*rest) {
    if (resolved.back() != '/') resolved += '/';
    resolved += rest;
  }
  return true;
}

// The path resolved as far as it exists, the rest added as it is; false for
// a dangling link on the way.
bool resolve_existing(const char *real, std::string &resolved) {
  std::string head = real, tail;
  while (!canonical(head.c_str(), resolved)) {
    struct stat st;
    if (lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    size_t slash = head.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      resolved = "/";
      tail = head.substr(slash == std::string::npos ? 0 : 1) + (tail.empty() ? "" : "/" + tail);
      break;
    }
    tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
    head.resize(slash);
  }
  if (!tail.empty()) resolved += (resolved.back() == '/' ? "" : "/") + tail;
  return true;
}

// Without a real chroot a symbolic link in the tree could lead out of it:
// the path is resolved as far as it exists and checked again.
bool resolved_refused(const login_node *login, const char *real, const char *root) {
  if (real_chroot) return false;
  std::string croot;
  if (!root_cache.get(root, croot)) return false;  // no root on disk: nothing below it exists
  std::string resolved;
  if (!resolve_plain(real, root, croot, resolved) && !resolve_existing(real, resolved)) return true;
  if (!weft_path_under(resolved.c_str(), croot.c_str())) return true;
  std::string cgroups;
  if (server_grouppath && *server_grouppath && grouppath_cache.get(server_grouppath, cgroups))
    return group_refused(login, resolved.c_str(), cgroups.c_str());
  return false;
}

bool switching() { return server_usesetuid && server_hasroot && !switches_off; }

}  // namespace

// ---- the root ----

const char *file_root() {
  if (real_chroot) return "/";
  return server_usechroot && *server_usechroot ? server_usechroot : nullptr;
}

void file_load() {
  real_chroot = false;
  server_hasroot = 0;
  if (!server_usechroot || !*server_usechroot) {
    consolef("No usechroot set: no files are served\n");
  } else if (!server_usesoftchroot) {
    bool done = false;
    if (geteuid() == 0) {
      if (chroot(server_usechroot) == 0 && chdir("/") == 0)
        done = true;
      else
        perror("chroot()");
    }
    if (done) {
      real_chroot = true;
      server_hasroot = 1;
    } else {
      consolef("Enabling software chroot(%s)\n", server_usechroot);
    }
  } else {
    server_hasroot = geteuid() == 0;
  }
  file_gononroot();
}

// Folds "//", "/./" and "/../" out of a path, in place.
void file_undot(char *path) {
  auto cut = [path](size_t from, size_t to) { memmove(path + from, path + to, strlen(path + to) + 1); };
  auto slash_before = [path](size_t at) -> size_t {  // last "/" before index at, or 0
    while (at > 0 && path[--at] != '/') {}
    return at;
  };
  char *q;
  while ((q = strstr(path, "//"))) cut(q - path, q - path + 1);
  while ((q = strstr(path, "/./"))) cut(q - path, q - path + 2);
  while ((q = strstr(path, "/../"))) {
    size_t at = q - path;
    cut(at == 0 ? 0 : slash_before(at), at + 3);
  }
  size_t len = strlen(path);
  if (len >= 3 && !strcmp(path + len - 3, "/..")) {
    size_t at = len - 3;
    path[at == 0 ? 1 : slash_before(at) + 1] = 0;
  } else if (len >= 2 && !strcmp(path + len - 2, "/.")) {
    path[len - 1] = 0;
  }
  if (!*path) strcpy(path, "/");
}

int file_pathchecklogin(login_node *login, char *path) {
  const char *root = file_root();
  if (!root || !path) return 0;
  std::string real;
  if (weft_path_under(path, root)) {
    real = path;
  } else {
    real = root;
    real += '/';
    if (path[0] != '/' && login && login->cwd) {
      real += login->cwd;
      real += '/';
    }
    real += path;
  }
  if (real.size() >= static_cast<size_t>(FILE_PATH_MAX)) return 0;
  char buf[FILE_PATH_MAX];
  memcpy(buf, real.c_str(), real.size() + 1);
  file_undot(buf);
  if (!weft_path_under(buf, root)) return 0;
  if (group_refused(login, buf, server_grouppath)) return 0;
  if (resolved_refused(login, buf, root)) return 0;
  strcpy(path, buf);
  return 1;
}

int file_isdir(login_node *, const char *path) {
  const char *root = file_root();
  if (!root || !path) return 0;
  std::string p = weft_path_under(path, root) ? std::string(path) : std::string(root) + "/" + path + "/.";
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// ---- identity ----

// The effective uid as last set here, so that a switch to the identity the
// process already has costs no system call. Only this module changes it.
namespace {
uid_t current_euid = static_cast<uid_t>(-1);  // -1: not read yet

uid_t effective() {
  if (current_euid == static_cast<uid_t>(-1)) current_euid = geteuid();
  return current_euid;
}

uid_t real_uid() {
  static uid_t uid = getuid();  // the real uid never changes in this process
  return uid;
}

int set_effective(uid_t uid) {
  if (effective() == uid) return 0;
  if (seteuid(uid) < 0) {
    current_euid = geteuid();
    return -1;
  }
  current_euid = uid;
  return 0;
}
}  // namespace

void file_goroot() {
  if (!switching()) return;
  if (set_effective(0) < 0) perror("seteuid");
}

void file_gononroot() {
  if (!switching()) return;
  if (effective() != 0) {
    consolef("usesetuid is set, but we aren't running as root? chown disabled.\n");
    switches_off = true;
    return;
  }
  if (set_effective(real_uid()) < 0) perror("seteuid");
}

void file_gouser(login_node *login) {
  if (!switching()) return;
  int uid = login ? user_getuid(&login->account) : -1;
  if (uid >= 0 && effective() == static_cast<uid_t>(uid)) return;
  file_goroot();
  if (uid < 0) errno = EINVAL;
  if (uid < 0 || set_effective(static_cast<uid_t>(uid)) < 0) {
    // Without the user's uid the operation runs unprivileged, never as root.
    perror("seteuid");
    if (set_effective(real_uid()) < 0) perror("seteuid");
  }
  if (static_cast<int>(effective()) != uid) consolef("WARNING! user_getuid %d != geteuid %d\n", uid, effective());
}

void file_gononuser() {
  if (!switching()) return;
  file_goroot();
  file_gononroot();
}

// Back to an identity that a guard started from: the unprivileged one
// through the switch back of the guard's kind, root, or a user's uid
// when guards nest.
static void file_restore(uid_t before, void (*back)()) {
  if (!switching()) return;
  if (before == real_uid()) {
    back();
  } else if (effective() != before) {
    file_goroot();
    if (before != 0 && set_effective(before) < 0) perror("seteuid");
  }
}

file_asroot::file_asroot() : before(effective()) { file_goroot(); }

file_asroot::~file_asroot() { file_restore(before, file_gononroot); }

file_asowner::file_asowner(unsigned uid) : before(effective()) {
  if (!switching()) return;
  file_goroot();
  if (uid == 0 || set_effective(static_cast<uid_t>(uid)) < 0) {
    if (uid != 0) perror("seteuid");
    if (set_effective(real_uid()) < 0) perror("seteuid");
  }
}

file_asowner::~file_asowner() { file_restore(before, file_gononuser); }

file_asuser::file_asuser(login_node *login) : before(effective()) { file_gouser(login); }

file_asuser::~file_asuser() { file_restore(before, file_gononuser); }

static void chown_ids(const char *path, int uid, int gid) {
  if (!server_hasroot || !path) return;
  file_asroot root;
  if (chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) < 0) perror("chown");
}

void file_chown(login_node *login, const char *path) {
  if (!login) return;
  int gid = login->current_group ? login->current_group->gid + server_useridstart : -1;
  chown_ids(path, user_getuid(&login->account), gid);
}

void file_chown_byname(const char *user, const char *path) {
  if (!user) return;
  chown_ids(path, user_getuidbyname(user), user_getgidbyname(user));
}

int file_isowner(login_node *login, const char *path) {
  struct stat st;
  if (!login || !path || stat(path, &st) != 0) return 0;
  int uid = user_getuid(&login->account);
  return uid >= 0 && st.st_uid == static_cast<uid_t>(uid) ? 1 : 0;
}
