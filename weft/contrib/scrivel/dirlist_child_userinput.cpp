// Reading one request line in the helper: "id flags n precat path", with
// the lines before it that add to it: "F <listing file>" and "G <groups>".
#include "dirlist_child.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "weft_misc.h"

namespace {

dirlist_request_extra pending;  // what the lines before the next request said

// One decimal word after any blanks; false when there is none.
bool word(char **p, unsigned long *value) {
  while (**p == ' ') (*p)++;
  if (!isdigit(static_cast<unsigned char>(**p))) return false;
  *value = strtoul(*p, p, 10);
  return true;
}

void read_groups(char *p) {
  pending.check_groups = true;
  pending.groups.clear();
  while (char *w = misc_token_cut(&p, " ", false, nullptr)) pending.groups.emplace_back(w);
}

}  // namespace

void dirlist_child_groups_unknown() {
  pending.check_groups = true;  // a groups line that did not arrive whole: no group is the requester's
  pending.groups.clear();
}

void dirlist_child_request(weft_t channel, char *line) {
  if (line[0] == 'F' && line[1] == ' ') {
    pending.file = line + 2;
    return;
  }
  if (line[0] == 'G' && (line[1] == ' ' || line[1] == 0)) {
    read_groups(line + 1);
    return;
  }
  dirlist_request_extra extra;
  std::swap(extra, pending);
  char *p = line;
  unsigned long id, flags, n;
  if (!word(&p, &id)) {
    weft_printf(channel, "0 -0 Parse Error: no id field\n");
    return;
  }
  if (!word(&p, &flags)) {
    weft_printf(channel, "%u -0 Parse Error: no flags field\n", static_cast<unsigned>(id));
    return;
  }
  if (!word(&p, &n)) {
    weft_printf(channel, "%u -0 Parse Error: no precat field\n", static_cast<unsigned>(id));
    return;
  }
  std::string precat;
  const char *path;
  if (n == 0) {
    while (*p == ' ') p++;
    path = p;
  } else {
    if (*p == ' ') p++;
    size_t have = strlen(p);
    size_t take = n < have ? n : have;
    precat.assign(p, take);
    path = take < have ? p + take + 1 : p + take;
  }
  dirlist_child_process(channel, static_cast<unsigned>(id), static_cast<int>(flags), precat.c_str(), path, &extra);
}
