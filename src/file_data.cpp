// Opening the files of transfers: the path check of a data connection's
// name, downloads and uploads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "data.h"
#include "file.h"
#include "global.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "race.h"
#include "section.h"
#include "sfv.h"
#include "socket.h"
#include "weft.h"

int file_pathcheck(data_node *node) {
  if (!node || !node->name) return 0;
  char buf[FILE_PATH_MAX];
  if (snprintf(buf, sizeof buf, "%s", node->name) >= FILE_PATH_MAX) return 0;
  if (!file_pathchecklogin(node->login, buf)) return 0;
  if (strcmp(buf, node->name) != 0) {
    char *copy = strdup(buf);
    if (!copy) return 0;
    free(node->name);
    node->name = copy;
  }
  return 1;
}

// Moves an opened transfer file to the REST offset. An offset that cannot be
// set refuses the transfer (the file is closed) rather than sending from 0.
static bool file_seek_rest(login_node *t, weft_t f, const char *who, uint64_t limit = UINT64_MAX) {
  if (!t->data_restart) return true;
  if (t->data_restart <= limit && t->data_restart <= static_cast<uint64_t>(INT64_MAX) &&
      lseek(weft_fileno(f), static_cast<off_t>(t->data_restart), SEEK_SET) >= 0)
    return true;
  fprintf(stderr, "%s: lseek to %llu failed: %s\n", who, static_cast<unsigned long long>(t->data_restart),
          strerror(errno));
  weft_disconnect(f);
  socket_print(t, "554 Restart position %llu cannot be set.\r\n", static_cast<unsigned long long>(t->data_restart));
  t->data_restart = 0;
  return false;
}

int file_retr(data_node *d) {
  login_node *t = d->login;
  d->althandle = nullptr;
  struct stat st;
  // Only regular files are sent: a directory or a device is no download.
  if (!file_pathcheck(d) || stat(d->name, &st) != 0 || !S_ISREG(st.st_mode)) {
    t->data_restart = 0;
    socket_number(t, 550, path2file(d->name ? d->name : ""));
    return -1;
  }
  d->bytes = static_cast<weft64u_t>(st.st_size);
  if (!quota_retr(d, &st)) {
    t->data_restart = 0;
    return -1;
  }
  weft_t f;
  {
    file_asuser as(t);
    f = weft_open(d->name, O_RDONLY, 0, 0, d);
  }
  if (!f) {
    t->data_restart = 0;
    socket_number(t, 550, path2file(d->name));
    return -1;
  }
  if (!file_seek_rest(t, f, "file_retr()", d->bytes)) return -1;
  d->rest_value = t->data_restart;
  t->data_restart = 0;
  d->althandle = f;
  return 0;
}

// Without REST or APPE the data connection cuts the file once the transfer
// starts, so an upload that never gets its connection leaves the old contents.
int file_stor(data_node *d, int append) {
  login_node *t = d->login;
  d->althandle = nullptr;
  if (!file_pathcheck(d)) {
    t->data_restart = 0;
    socket_number(t, 550, path2file(d->name ? d->name : ""));
    return -1;
  }
  if (sfv_reserved_name(path2file(static_cast<const char *>(d->name)))) {
    t->data_restart = 0;
    socket_print(t, "553 %s: File name not allowed.\r\n", path2file(d->name));
    return -1;
  }
  if (section_denyfile(d->name)) {
    t->data_restart = 0;
    socket_print(t, "550 File '%s' is denied from being uploaded.\r\n", path2file(d->name));
    return -1;
  }
  // A restart resumes a file that holds at least the offset; nothing is made for it.
  uint64_t rest = t->data_restart;
  weft_t f;
  {
    file_asuser as(t);
    int flags = O_WRONLY | (rest ? 0 : O_CREAT) | (append ? O_APPEND : 0);
    f = weft_open(d->name, flags, server_permfile, WEFT_FLAG_EXCLUSIVE, d);
  }
  struct stat st;
  bool past_end = f && (fstat(weft_fileno(f), &st) != 0 || static_cast<uint64_t>(st.st_size) < rest);
  if (!f && rest) {
    file_asuser as(t);
    past_end = stat(d->name, &st) != 0 && errno == ENOENT;
  }
  if (past_end) {
    if (f) weft_disconnect(f);
    t->data_restart = 0;
    socket_print(t, "554 Restart position %llu lies past the end of %s.\r\n", static_cast<unsigned long long>(rest),
                 path2file(d->name));
    return -1;
  }
  if (!f) {
    perror("file_stor(x): ");
    t->data_restart = 0;
    if (t->account.options & (OPTION_XDUPE2 | OPTION_XDUPE3)) race_xdupe(nullptr, t, 553, d->name);
    d->status = 0;
    socket_number(t, 553, path2file(d->name));
    return -1;
  }
  if (!file_seek_rest(t, f, "file_stor()")) return -1;
  d->rest_value = t->data_restart;
  t->data_restart = 0;
  file_chown(t, d->name);
  d->althandle = f;
  return 0;
}
