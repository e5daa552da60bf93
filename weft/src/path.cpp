// Plain path rules over texts.
#include "weft_path.h"

#include <strings.h>

#include <cstring>

// True for dir itself and what lies below it; the match must end at a slash, so "/ab" is not under
// "/a".
bool weft_path_under(std::string_view path, std::string_view dir, bool nocase) {
  size_t n = dir.size();
  if (n == 0 || path.size() < n) return false;
  if ((nocase ? strncasecmp(path.data(), dir.data(), n) : memcmp(path.data(), dir.data(), n)) != 0) return false;
  return dir[n - 1] == '/' || path.size() == n || path[n] == '/';
}
