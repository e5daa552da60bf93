// Paths under the served root, identity switches and file operations.
// Until the path layer lands the process keeps the identity it started
// with and serves nothing, so these have nothing to switch.
#include "file.h"

#include <cstring>

void file_load() {}
void file_goroot() {}
void file_gononroot() {}
void file_readwall() {}

// Folds "//", "/./" and "/../" out of a path, in place.
void file_undot(char *path) {
  auto cut = [path](size_t from, size_t to) { memmove(path + from, path + to, strlen(path + to) + 1); };
  auto slash_before = [path](size_t at) -> size_t {  // last "/" before index at, or 0
    while (at > 0 && path[--at] != '/') {
    }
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
