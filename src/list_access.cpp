// What listings may enter. A recursive listing is read by a helper process,
// which cannot ask the path check about each subdirectory it meets; it is
// told the root, grouppath and, with each request, the requester's groups.
#include "list_access.h"

#include <string>

#include "data.h"
#include "dirlist.h"
#include "file.h"
#include "global.h"
#include "groups.h"
#include "login.h"

namespace {

// The session behind a listing request: LIST and NLST ask for the data
// socket (user data: the data node), STAT for the control connection.
login_node *requester(weft_t handle, void *user_data) {
  if (!handle || !user_data) return nullptr;
  weft_handler_t h = dirlist_requester_handler(handle);
  if (h == data_list_handler) return static_cast<data_node *>(user_data)->login;
  if (h == login_statlist_handler) return static_cast<login_node *>(user_data);
  return nullptr;
}

}  // namespace

void list_access_setup() {
  dirlist_set_confine(file_root(), server_grouppath);
  dirlist_set_groupslookup(list_access_groups);
}

const char *list_access_groups(weft_t handle, void *user_data) {
  static std::string names;
  names.clear();
  login_node *t = requester(handle, user_data);
  if (!t || !(t->status & LOGIN_ST_LOGGEDIN)) return "";  // nobody known: no group's directory
  for (group *g = groups_head; g; g = g->next) {
    if (!group_hasuser(g, t->account.user)) continue;
    if (!names.empty()) names += ' ';
    names += g->name;
  }
  return names.c_str();
}
