// File operations behind the FTP commands, the wall and the release walk.
#include "file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "global.h"
#include "groups.h"
#include "irc.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "race.h"
#include "section.h"
#include "sfv.h"
#include "socket.h"
#include "user.h"
#include "weft_own.h"
#include "weft_path.h"

namespace {

// Reads one directory, calling fn(name) for each entry but "." and "..".
template <typename F>
bool each_entry(const char *dir, F fn) {
  // False means the directory could not be opened. An empty directory, or an fn that stops the
  // loop by returning false, still gives true.
  weft_dir_owner d(opendir(dir));
  if (!d) return false;
  while (struct dirent *e = readdir(d.get())) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    if (!fn(e->d_name)) break;
  }
  return true;
}

// Directory part of a real path with its final "/", at most 254 characters.
std::string dir_of(const char *path) {
  // "/site/rel/a.rar" gives "/site/rel/", and a path without any "/" gives an empty string.
  const char *slash = strrchr(path, '/');
  std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string();
  if (dir.size() > 254) dir.resize(254);
  return dir;
}

}  // namespace
// ---- MKD, RMD, DELE, SIZE ----

int file_mkdir(login_node *login, char *path) {
  // The spaces are replaced in the buffer itself and before the path check, so that the check,
  // mkdir(), the log and the announcement all work on the same name.
  if (section_convertmkdspace(path))
    for (char *p = path; *p; p++)
      if (*p == ' ') *p = '_';
  // On success file_pathchecklogin has also rewritten path to the real, folded path, which the
  // rest of the function relies on.
  if (file_root() && !file_pathchecklogin(login, path)) {
    socket_number(login, 550, path2file(path));
    return -1;
  }
  {
    // Both the directory and the marker file are made under the user's identity. The block ends
    // before file_chown, which does its own switch to root.
    file_asuser as(login);
    if (!*path || mkdir(path, static_cast<mode_t>(server_permdir)) < 0) {
      // errno is saved before the reply is sent, because sending may change it, and is put back
      // for perror. An empty path never reaches mkdir() and is reported as ENOENT.
      int err = *path ? errno : ENOENT;
      socket_print(login, "550 %s.\r\n", strerror(err));
      errno = err;
      perror("mkdir()");
      return -1;
    }
    socket_print(login, "250 MKD command successful.\r\n");
    if (server_mkdirstring && *server_mkdirstring) {
      std::string marker;
      // The setting is expanded by hand and not used as a printf format: "by_%s" for user joe
      // becomes "by_joe", while any other "%" is copied as it stands.
      for (const char *m = server_mkdirstring; *m; m++) {
        if (m[0] == '%' && m[1] == 's') {
          marker += login->account.user;
          m++;
        } else {
          marker += *m;
        }
      }
      std::string file = std::string(path) + "/" + marker;
      // The success reply is already out at this point, so a marker that cannot be made is only
      // reported on stderr.
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(server_permfile));
      if (fd >= 0)
        close(fd);
      else
        perror("mkdirstring");
    }
  }
  file_chown(login, path);
  log_xfer("MKD %s %s\n", login->account.user, hide_path(path));
  if (section_announce(path)) irc_announce_mkd(section_name(path), login->account.user, section_rlsfind(path));
  return 0;
}

// Only "." , ".." and race state files are left in the directory.
static bool only_race_state(const char *path) {
  bool only = true;
  // The scan stops at the first foreign entry. An empty directory passes, one that cannot be read
  // does not.
  bool readable = each_entry(path, [&](const char *name) {
    if (fnmatch(".racestats-*", name, FNM_CASEFOLD) != 0) only = false;
    return only;
  });
  return readable && only;
}

// Users with UF_DELETE remove the directory as root, others only one they own and under their own
// uid.
int file_rmdir(login_node *login, char *path) {
  if (file_root() && !file_pathchecklogin(login, path)) {
    socket_number(login, 550, path2file(path));
    return -1;
  }
  bool may_delete = login_hasright(login, UF_DELETE);
  if (!may_delete && !file_isowner(login, path)) {
    socket_print(login, "550 Permission denied.\r\n");
    return -1;
  }
  // The identity is chosen at run time, so the guards sit in optionals. They live until the
  // function returns, so the log and the forget calls below also run under the chosen identity.
  std::optional<file_asroot> as_root;
  std::optional<file_asuser> as_user;
  if (may_delete)
    as_root.emplace();
  else
    as_user.emplace(login);
  // rmdir() fails on a directory that still has entries, so race state goes first, and only when
  // nothing else is in there.
  if (*path && only_race_state(path)) race_state_clean(path);
  if (!*path || rmdir(path) < 0) {
    int err = *path ? errno : ENOENT;
    socket_print(login, "550 FAILED: %s\r\n", strerror(err));
    errno = err;
    perror("rmdir()");
    return -1;
  }
  socket_print(login, "250 RMD command successful.\r\n");
  if (section_announce(path)) irc_announce_rmd(section_name(path), login->account.user, section_rlsfind(path));
  log_xfer("RMD %s %s\n", login->account.user, hide_path(path));
  sfv_release_forget(path);  // a removed release keeps nothing in memory
  race_release_forget(path);
  return 0;
}

// Everything that depends on the file itself (size, type, ownership, earned credit) is collected
// before unlink(), since none of it can be read afterwards. State and quota are corrected only
// once the delete has succeeded.
int file_delete(login_node *login, char *path) {
  struct stat st;
  if ((file_root() && !file_pathchecklogin(login, path)) || stat(path, &st) != 0) {
    socket_number(login, 550, path2file(path));
    return -1;
  }
  bool may_delete = login_hasright(login, UF_DELETE);
  bool own = file_isowner(login, path) != 0;
  if (!may_delete && !own) {
    socket_print(login, "550 Permission denied.\r\n");
    return -1;
  }
  // Before the delete changes the release state: what the upload earned.
  int64_t earned = own && S_ISREG(st.st_mode) ? check_earned(login, path, static_cast<uint64_t>(st.st_size)) : 0;
  {
    // These guards end with the block, so the reply and all the bookkeeping below run under the
    // identity the caller had.
    std::optional<file_asroot> as_root;
    std::optional<file_asuser> as_user;
    if (may_delete)
      as_root.emplace();
    else
      as_user.emplace(login);
    if (!*path || unlink(path) < 0) {
      int err = *path ? errno : ENOENT;
      socket_print(login, "550 %s.\r\n", strerror(err));
      errno = err;
      perror("unlink()");
      return -1;
    }
  }
  socket_print(login, "250 DELE command successful.\r\n");
  log_xfer("DELE %s %s\n", login->account.user, hide_path(path));

  std::string dir = dir_of(path);
  const char *name = path2file(path);
  if (sfv_is_list(path)) sfv_state_clean(path);
  if (check_find_exe(path) == CHECK_EXE_INTERNAL) sfv_state_update(name, dir.c_str(), 0);
  // When check_isfree holds, the race and the quota are left as they are.
  if (check_isfree(path)) return 0;
  race_file_deleted(dir.c_str(), name);
  // Only a user who deletes a file of his own is charged. For someone else's file own is false and
  // earned stays 0.
  if (own) quota_upload_removed(login, static_cast<uint64_t>(st.st_size));
  if (earned) quota_stor_takeback(login, earned);
  return 0;
}

int file_size(login_node *login, char *path) {
  struct stat st;
  if ((file_root() && !file_pathchecklogin(login, path)) || stat(path, &st) != 0) {
    socket_number(login, 550, path2file(path));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    socket_print(login, "550 Not a plain file.\r\n");
    return -1;
  }
  socket_print(login, "213 %llu\r\n", static_cast<unsigned long long>(st.st_size));
  return 0;
}

// ---- messages, free space, smart CWD ----

int file_checkmessage(login_node *login, int code) {
  const char *root = file_root();
  if (!login || !root) return 0;
  char path[FILE_PATH_MAX];
  // Doubled slashes do no harm here: root "/srv" and cwd "/a/" give "/srv//a//.message", which the
  // path check below folds to "/srv/a/.message".
  snprintf(path, sizeof path, "%s/%s/.message", root, login->cwd ? login->cwd : "/");
  if (!file_pathchecklogin(login, path)) return 0;
  weft_file_owner f(fopen(path, "r"));
  if (!f) return 0;
  char line[256];
  // A line longer than 255 characters arrives in pieces, and each piece is sent as a reply line of
  // its own.
  while (fgets(line, sizeof line, f.get())) {
    chop2(line);
    socket_print(login, "%d-%s\r\n", code, line);
  }
  return 1;
}

int file_free(login_node *login, const char *path, int code) {
  const char *root = file_root();
  if (!login || !root || !path) return 0;
  // Accepts a real path or one relative to the root. For the latter the added "/." makes stat()
  // fail unless it names a directory.
  std::string dir = weft_path_under(path, root) ? std::string(path) : std::string(root) + "/" + path + "/.";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return 0;
  // cwd_devid remembers the file system last reported, so moving about within it stays silent. It
  // is set only after statvfs() worked, so a failure is tried again on the next call.
  if (static_cast<uint64_t>(st.st_dev) == login->cwd_devid) return 0;
  struct statvfs vfs;
  if (statvfs(dir.c_str(), &vfs) != 0) return 0;
  login->cwd_devid = static_cast<uint64_t>(st.st_dev);
  // The space users can fill: blocks free to unprivileged users, in fragment units.
  double mb = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / 1048576.0;
  // 262144 free blocks with a fragment size of 4096 bytes are shown as 1024.00 MB.
  socket_print(login, "%3d-Available space: %.2f MB.\r\n", code, mb);
  return 1;
}

const char *file_parsedir(login_node *login, const char *arg, time_t, int, int flags) {
  // The result points into this static string and holds only until the next successful call.
  static std::string answer;
  if (!login || !arg) return nullptr;
  const char *slash = strrchr(arg, '/');
  // "foo/ba*" is split into the directory part "foo/" and the pattern "ba*". Wildcards work only
  // in the last component.
  std::string argdir = slash ? std::string(arg, static_cast<size_t>(slash - arg) + 1) : std::string();
  std::string pattern = slash ? std::string(slash + 1) : std::string(arg);
  char dir[FILE_PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s%s", login->cwd ? login->cwd : "/", argdir.c_str()) >= FILE_PATH_MAX) return nullptr;
  if (!file_pathchecklogin(login, dir)) return nullptr;
  bool all = pattern.empty() || pattern == ".";
  std::string found;
  // The first match in directory order wins, with no sorting. An empty pattern or "." takes the
  // first entry that is not ".message".
  each_entry(dir, [&](const char *name) {
    if (!strcmp(name, ".message")) return true;
    if (all || fnmatch(pattern.c_str(), name, flags) == 0) {
      found = name;
      return false;
    }
    return true;
  });
  if (found.empty()) return nullptr;
  // With the entry "bar" found, "foo/ba*" answers "foo/bar/" and "ba*" answers "/bar".
  answer = slash ? argdir + found + "/" : "/" + found;
  return answer.c_str();
}

int file_msgfile(const char *user, std::string *path) {
  // The name becomes a component of a path, so it has to pass user_name_valid first. On 0 the
  // caller's string is left untouched.
  if (!server_msgpath || !*server_msgpath || !user_name_valid(user)) return 0;
  *path = std::string(server_msgpath) + "/" + user;
  return 1;
}

int file_hasmsgfile(const char *user) {
  std::string path;
  if (!file_msgfile(user, &path)) return 0;
  struct stat st;
  file_asroot root;
  return stat(path.c_str(), &st) == 0;
}

int file_hasmessages(login_node *login) {
  if (!login || !file_hasmsgfile(login->account.user)) return 0;
  socket_number(login, 1230, login->account.user);
  return 1;
}

// ---- the wall ----

void file_readwall() {
  if (!server_wallpath || !*server_wallpath) return;
  weft_file_owner f;
  {
    // Root is needed only to open the file. The reading goes through the open handle after the
    // identity is back.
    file_asroot root;
    f.reset(fopen(server_wallpath, "r"));
  }
  if (f) {
    int slot = 0;
    char *line = nullptr;
    size_t cap = 0;
    // getline allocates the buffer and grows it as needed, so one free after the loop is enough.
    while (slot < 12 && getline(&line, &cap, f.get()) >= 0) {
      line[strcspn(line, "\r\n")] = 0;
      // "joe hello all" is split into the name "joe" and the text "hello all". Lines that start
      // with a space or have no text are skipped without using up a slot.
      size_t word = strcspn(line, " ");
      if (word == 0 || !line[word]) continue;
      const char *msg = line + word;
      while (*msg == ' ') msg++;
      if (!*msg) continue;
      snprintf(global_mwu[slot], sizeof global_mwu[slot], "%.*s", static_cast<int>(word < 12 ? word : 12), line);
      // Each slot owns its text on the heap, so the old one is released before it is replaced.
      free(global_mwm[slot]);
      global_mwm[slot] = misc_printable(strdup(msg));
      slot++;
    }
    free(line);
  }
  irc_wall();
}

void file_writewall() {
  if (!server_wallpath || !*server_wallpath) return;
  weft_file_owner f;
  {
    file_asroot root;
    f.reset(fopen(server_wallpath, "w"));
  }
  if (!f) {
    perror("");
    consolef("Failed to create message wall file %s\r\n", server_wallpath);
  } else {
    // Empty slots are not written, so a later read closes the gaps: messages in slots 0 and 3 come
    // back in slots 0 and 1.
    for (int i = 0; i < 12; i++)
      if (global_mwm[i]) fprintf(f.get(), "%s %s\n", global_mwu[i], global_mwm[i]);
  }
  // Closing flushes the text to the file before irc_wall runs.
  f.reset();
  irc_wall();
}

// ---- release walk ----

int file_num_dir_entries(const char *dir, const char *name, uint64_t *bytes) {
  std::string path = std::string(dir) + "/" + name + "/";
  if (bytes) *bytes = 0;
  int count = 0;
  each_entry(path.c_str(), [&](const char *entry) {
    // Subdirectories count as entries too, but only regular files directly in this directory add
    // to the bytes. A directory that cannot be opened gives 0.
    count++;
    struct stat st;
    if (bytes && stat((path + entry).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      *bytes += static_cast<uint64_t>(st.st_size);
    return true;
  });
  return count;
}

int file_wipe_recursive(const char *path, wipedata **list, int del) {
  weft_dir_owner d(opendir(path));
  if (!d) return 0;
  while (struct dirent *e = readdir(d.get())) {
    char entry[FILE_PATH_MAX];
    // A cut name could be another file: entries whose path does not fit are left alone.
    if (snprintf(entry, sizeof entry, "%s/%s", path, e->d_name) >= FILE_PATH_MAX) continue;
    // lst describes the entry itself and decides whether to walk it. st follows links and supplies
    // the owner and the size.
    struct stat lst, st;
    if (lstat(entry, &lst) != 0) continue;
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    bool is_dir = S_ISDIR(lst.st_mode);  // a link is counted, never walked
    // The nuke record never enters the totals. With del it is still removed, or the final rmdir()
    // would find the directory not empty.
    if (!strcmp(e->d_name, FILE_NUKE_RECORD)) {
      if (del) {
        file_asroot root;
        unlink(entry);
      }
      continue;
    }
    // Contents go before the directory. With del the inner call also removes the directory itself,
    // so the stat() below then fails and the entry is skipped. Without del the directory is
    // counted like a file.
    if (is_dir) file_wipe_recursive(entry, list, del);
    if (stat(entry, &st) != 0) continue;
    // Ids on disk are shifted by server_useridstart: with a start of 1000, uid 1005 is looked up
    // as user 5.
    const char *user = user_get_name_by_uid(static_cast<int>(st.st_uid) - server_useridstart);
    if (!user || !*user) user = "Unknown";
    const char *grp = group_findname_bygid(static_cast<int>(st.st_gid) - server_useridstart);
    if (!grp) grp = "Unknown";
    // Entries are matched by user name alone, so the group shown is that of the first file found
    // for the user.
    wipedata *w = *list;
    while (w && strcmp(w->user, user) != 0) w = w->next;
    if (!w) {
      w = static_cast<wipedata *>(calloc(1, sizeof(wipedata)));
      if (!w) {
        perror("file_wipe_recursive");
        return 1;
      }
      snprintf(w->user, sizeof w->user, "%s", user);
      snprintf(w->group, sizeof w->group, "%s", grp);
      w->next = *list;
      *list = w;
    }
    w->bytes += static_cast<uint64_t>(st.st_size);
    w->files++;
    if (del) {
      // Root is held for this one removal only, and the walk goes on under the caller's identity.
      file_asroot root;
      if (is_dir)
        rmdir(entry);
      else
        unlink(entry);
    }
  }
  // The directory itself goes last. If something in it was left behind, rmdir() fails and it
  // stays, while the result is still 1.
  if (del) {
    file_asroot root;
    rmdir(path);
  }
  return 1;
}

void file_wipe_free(wipedata **list) {
  // The next pointer is read before its node is freed. The caller's pointer ends as null, so a
  // second call does nothing.
  while (list && *list) {
    wipedata *next = (*list)->next;
    free(*list);
    *list = next;
  }
}
