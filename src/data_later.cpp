// Weak stand-ins for the file operations and race hooks of the data
// connections; the modules' own definitions replace them at link time.
#include "data_later.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "data.h"
#include "file.h"
#include "global.h"
#include "misc.h"
#include "quota.h"
#include "socket.h"
#include "weft.h"

#define LATER __attribute__((weak))

namespace {

const char *name_of(const data_node *d) { return path2file(d->name ? d->name : ""); }

}  // namespace

// Until the path layer lands: the root joined to the session's path, folded,
// and kept below the root.
LATER int file_pathchecklogin(login_node *login, char *path) {
  const char *root = server_usechroot ? server_usechroot : "";
  size_t rl = strlen(root);
  std::string real;
  if (rl && strncmp(path, root, rl) == 0) {
    real = path;
  } else {
    real = root;
    if (path[0] != '/' && login && login->cwd) real += login->cwd;
    real += path;
  }
  if (real.size() >= 1024) return 0;
  char buf[1024];
  snprintf(buf, sizeof(buf), "%s", real.c_str());
  file_undot(buf);
  if (rl && (strncmp(buf, root, rl) != 0 || (root[rl - 1] != '/' && buf[rl] != 0 && buf[rl] != '/'))) return 0;
  strcpy(path, buf);
  return 1;
}

// Until the path layer lands, names are taken as the real paths they already are.
LATER int file_pathcheck(data_node *node) { return node && node->name && *node->name ? 1 : 0; }

LATER int file_isdir(login_node *, const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// No identity switches without the path layer.
LATER void file_gouser(login_node *) {}
LATER void file_gononuser() {}

LATER int file_retr(data_node *d) {
  login_node *t = d->login;
  d->althandle = nullptr;
  struct stat st;
  if (!file_pathcheck(d) || stat(d->name, &st) < 0) {
    t->data_restart = 0;
    socket_number(t, 550, name_of(d));
    return -1;
  }
  d->bytes = static_cast<weft64u_t>(st.st_size);
  if (!quota_retr(d, &st)) {
    t->data_restart = 0;
    return -1;
  }
  weft_t f = weft_open(d->name, O_RDONLY, 0, 0, d);
  if (!f) {
    t->data_restart = 0;
    socket_number(t, 550, name_of(d));
    return -1;
  }
  if (t->data_restart && lseek(weft_fileno(f), static_cast<off_t>(t->data_restart), SEEK_SET) < 0)
    perror("file_retr(): lseek failed.");
  d->rest_value = t->data_restart;
  t->data_restart = 0;
  d->althandle = f;
  return 0;
}

// The file is not cut here: the data connection cuts it once the transfer starts.
LATER int file_stor(data_node *d, int append) {
  login_node *t = d->login;
  d->althandle = nullptr;
  if (!file_pathcheck(d)) {
    t->data_restart = 0;
    socket_number(t, 550, name_of(d));
    return -1;
  }
  int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : 0);
  weft_t f = weft_open(d->name, flags, server_permfile, WEFT_FLAG_EXCLUSIVE, d);
  if (!f) {
    perror("file_stor(x): ");
    t->data_restart = 0;
    d->status = 0;
    socket_number(t, 553, name_of(d));
    return -1;
  }
  if (t->data_restart && lseek(weft_fileno(f), static_cast<off_t>(t->data_restart), SEEK_SET) < 0)
    perror("file_stor(): lseek failed.");
  d->rest_value = t->data_restart;
  t->data_restart = 0;
  d->althandle = f;
  return 0;
}

// No race statistics yet.
LATER void race_file_start(const char *, const char *) {}
LATER void race_file_deleted(const char *, const char *) {}
