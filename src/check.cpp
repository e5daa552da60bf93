// Upload-check rules and the hand-over of finished uploads.
#include "check.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <string>

#include "conf.h"
#include "data_record.h"
#include "file_path.h"
#include "global.h"
#include "log.h"
#include "quota.h"
#include "section.h"
#include "socket.h"
#include "weft_misc.h"
#include "weft_wfnmatch.h"

check_node *check_node_head = nullptr;

// The tester child comes with upload verification; until then nothing is tested.
void check_init() {}

static bool check_special(const char *exe) { return reinterpret_cast<uintptr_t>(exe) <= 2; }

void check_add(char *ext, char *prog, int ret) {
  check_node *rule = static_cast<check_node *>(calloc(1, sizeof(check_node)));
  if (!rule) {
    perror("Failed to get memory for new entry");
    exit(-1);
  }
  rule->ext = ext;
  rule->exe = prog;
  if (prog && !mystrccmp(prog, "FREE")) {
    free(prog);
    rule->exe = CHECK_EXE_FREE;
  } else if (prog && !mystrccmp(prog, "NOCHECK")) {
    free(prog);
    rule->exe = CHECK_EXE_NOCHECK;
  } else if (prog && !mystrccmp(prog, "INTERNAL")) {
    free(prog);
    rule->exe = CHECK_EXE_INTERNAL;
  }
  rule->ret = ret;
  rule->next = check_node_head;
  check_node_head = rule;
}

void check_free() {
  consolef("[check] releasing check_node's\n");
  while (check_node_head) {
    check_node *rule = check_node_head;
    check_node_head = rule->next;
    if (!check_special(rule->exe)) free(rule->exe);
    free(rule->ext);
    free(rule);
  }
}

namespace {

// The first rule whose pattern matches the whole path, ignoring case.
check_node *check_match(const char *path) {
  if (!path) return nullptr;
  for (check_node *r = check_node_head; r; r = r->next)
    if (r->ext && wfnmatch(r->ext, path, FNM_CASEFOLD) == 0) return r;
  return nullptr;
}

bool is_list(const char *path) {
  return wfnmatch("*.sfv", path, FNM_CASEFOLD) == 0 || wfnmatch("*.md5", path, FNM_CASEFOLD) == 0;
}

// The verdict of a test decided here: credits for good and unknown, the TEST line.
void check_verdict(check_filetest_struct *item, int status) {
  item->computed_status = status;
  consolef("[check_action] '%s' status %d.\n", item->name, status);
  if (status == 1) {
    consolef("[check] GOOD    => %s:'%s'\n", item->user, item->disk_name);
    quota_stor_award(item);
    log_xfer("TEST %s GOOD %s\n", item->user, item->file_name);
  } else if (status == 0) {
    consolef("[check] UNKNOWN => %s:'%s'\n", item->user, item->disk_name);
    quota_stor_award(item);
    log_xfer("TEST %s unknown %s\n", item->user, item->file_name);
  }
}

}  // namespace

int check_isfree(const char *path) {
  consolef("check_isfree(): checking file '%s'\n", path ? path : "");
  check_node *r = check_match(path);
  return r && r->exe == CHECK_EXE_FREE ? 1 : 0;
}

char *check_find_exe(const char *path) {
  check_node *r = check_match(path);
  return r ? r->exe : nullptr;
}

// Until the tester child lands, a test is decided here at once: a rule that
// would need the tester gives the verdict unknown, as a failed tester does.
int check_filebad(data_node *data) {
  if (!data || !data->name) return 0;
  if (is_list(data->name)) return 1;  // release states come with the tester
  login_node *t = data->login;
  std::string name = data->name;
  size_t slash = name.rfind('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string dir = slash == std::string::npos
                        ? std::string(file_root() ? file_root() : "") + "/" + (t && t->cwd ? t->cwd : "") + "/"
                        : name.substr(0, slash) + "/";
  std::string disk = dir + file;

  check_filetest_struct item{};
  login_node holder{};
  if (t) {
    snprintf(item.user, sizeof(item.user), "%.12s", t->account.user);
    item.current_group = t->current_group;
    item.offset = t->account.offset;
    holder.account.offset = t->account.offset;
    if (quota_new(&holder) == 0) item.quota = holder.quota;
  } else {
    snprintf(item.user, sizeof(item.user), "<rescan>");
  }
  item.name = const_cast<char *>(name.c_str());
  item.disk_name = const_cast<char *>(disk.c_str());
  item.dir_name = const_cast<char *>(dir.c_str());
  item.file_name = const_cast<char *>(file.c_str());
  item.bytes = data->bytes;
  int section = section_ratio(dir.c_str());
  item.ratio = section ? section : item.quota ? item.quota->ratio : 0;

  int result = 0;
  consolef("check_filebad(%s): checking file '%s' %llu bytes\n", item.user, item.name,
           static_cast<unsigned long long>(item.bytes));
  check_node *rule = check_match(item.name);
  if (server_maxsizecheck > 0 && item.bytes >= static_cast<weft64u_t>(server_maxsizecheck) * 1048576) {
    if (t && t->handle) socket_print(t, "226-Archive greater than %dMB, skipping tests\r\n", server_maxsizecheck);
    check_verdict(&item, 0);
  } else if (!rule) {
    if (t && t->handle) socket_print(t, "226-Unkown archive extension, skipping tests.\r\n");
    result = 2;
  } else if (rule->exe == CHECK_EXE_FREE) {
    // free: neither tested nor credited
  } else if (rule->exe == CHECK_EXE_NOCHECK) {
    check_verdict(&item, 1);
  } else {
    check_verdict(&item, 0);
  }
  if (item.quota) quota_exit(&holder);
  return result;
}

// The filecheck blocks of the configuration come here.
namespace {
const bool filecheck_blocks_known = [] {
  conf_blocks.filecheck = check_add;
  return true;
}();
}  // namespace
