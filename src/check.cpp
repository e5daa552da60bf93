// Upload-check rules and the queue of upload tests on the server's side.
#include "check.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conf.h"
#include "data_record.h"
#include "file_path.h"
#include "global.h"
#include "groups.h"
#include "irc.h"
#include "log.h"
#include "quota.h"
#include "section.h"
#include "sfv.h"
#include "socket.h"
#include "user.h"
#include "weft_misc.h"
#include "weft_own.h"
#include "weft_wfnmatch.h"

check_node *check_node_head = nullptr;
checker_t *checker_head = nullptr;
weft_t check_helper_handle = nullptr;

namespace {

constexpr const char *kRescanFile = ".check-rescan.txt";
constexpr size_t kPathMax = 1023;          // longest queued path
constexpr int kLostLimit = 3;              // testers lost on one request before it ends unknown
constexpr unsigned kChannelBuffer = 4096;  // a request line with a path of kPathMax fits

uint32_t check_next_id = 0;
weft_fd_owner start_dir;  // the directory the server started in, outside the served tree

bool check_special(const char *exe) { return reinterpret_cast<uintptr_t>(exe) <= 2; }

size_t queue_length() {
  size_t n = 0;
  for (checker_t *c = checker_head; c; c = c->next) n++;
  return n;
}

// Opens a tested file without following a link; an empty owner unless it is a regular file.
weft_fd_owner open_regular(const char *path) {
  weft_fd_owner fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.valid() && (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

void send_request(checker_t *item);

void start_tester() {
  unsigned saved = static_cast<unsigned>(weft_get_buffersize(nullptr));
  weft_buffersize(kChannelBuffer);
  check_helper_handle = weft_fork(checkchild_init, WEFT_FLAG_FULFILL, nullptr, nullptr);
  weft_buffersize(saved);
  if (check_helper_handle) weft_set_handler(check_helper_handle, check_handler);
}

void send_request(checker_t *item) {
  if (!check_helper_handle) start_tester();
  if (!check_helper_handle) return;  // sent again when a tester runs
  unsigned type = item->expected_value && strlen(item->expected_value) == 32 ? 1 : 0;
  consolef("[check] sending request to %p '%u:%u:%s'\n", static_cast<void *>(check_helper_handle), item->id, type,
           item->disk_name);
  weft_printf(check_helper_handle, "%u:%u:%d:%d:%s\n", item->id, type, item->uid, item->gid, item->disk_name);
  item->sent = 1;
}

// The tester went: its oldest open request counts the loss, one lost three
// times ends unknown, and every other open request goes to a new tester.
void tester_lost() {
  check_helper_handle = nullptr;
  std::vector<checker_t *> open;  // oldest first
  for (checker_t *c = checker_head; c; c = c->next)
    if (c->sent) open.insert(open.begin(), c);
  if (open.empty()) return;
  checker_t *oldest = open.front();
  if (++oldest->lost >= kLostLimit) {
    consolef("[check] test %u lost %d testers, no verdict can be had\n", oldest->id, oldest->lost);
    open.erase(open.begin());
    oldest->computed_status = 0;
    check_action(oldest);
  }
  for (checker_t *c : open) c->sent = 0;
  for (checker_t *c : open) send_request(c);
}

// The ids a check program of this uploader runs with: the uploader's in the tree, else nobody's.
void set_ids(checker_t *item, const user_record *account, const group *g) {
  user_program_ids(account, g, &item->uid, &item->gid);
}

// A path the rescan file may name: a plain path under the served root.
bool rescan_path_ok(const std::string &path) {
  const char *root = file_root();
  if (!root || path.empty() || path.find('\0') != std::string::npos) return false;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r != "/" && (path.compare(0, r.size(), r) != 0 || path.size() <= r.size() || path[r.size()] != '/')) return false;
  if (r == "/" && path[0] != '/') return false;
  std::string folded = path;
  file_undot(folded.data());
  return strcmp(folded.c_str(), path.c_str()) == 0 && path.find("/..") == std::string::npos;
}

}  // namespace

// ---- rules ----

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
  consolef("[check] releasing free_helper\n");
  check_free_helper();
}

check_node *check_match(const char *path) {
  if (!path) return nullptr;
  for (check_node *r = check_node_head; r; r = r->next)
    if (r->ext && wfnmatch(r->ext, path, FNM_CASEFOLD) == 0) return r;
  return nullptr;
}

int check_isfree(const char *path) {
  consolef("check_isfree(): checking file '%s'\n", path ? path : "");
  check_node *r = check_match(path);
  return r && r->exe == CHECK_EXE_FREE ? 1 : 0;
}

char *check_find_exe(const char *path) {
  check_node *r = check_match(path);
  return r ? r->exe : nullptr;
}

// ---- the tester ----

void check_load() {
  start_dir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  user_nobody_load();
}

int check_init() {
  if (!check_helper_handle) start_tester();
  return 1;
}

void check_free_helper() {
  if (weft_t h = check_helper_handle) {
    check_helper_handle = nullptr;
    weft_set_handler(h, nullptr);
    weft_disconnect(h);
  }
  if (!checker_head) return;
  weft_file_owner out;
  {
    file_asroot root;
    int dir = start_dir.valid() ? start_dir.get() : AT_FDCWD;
    weft_fd_owner fd(openat(dir, kRescanFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) fchmod(fd.get(), 0600);
    out = weft_fdopen(std::move(fd), "w");
  }
  while (checker_t *item = checker_head) {
    consolef("[check] file left untested '%s'\n", item->disk_name);
    if (strpbrk(item->disk_name, "\r\n"))
      consolef("[check] '%s' holds a line break, not kept for a rescan\n", item->disk_name);
    else if (out)
      fprintf(out.get(), "%s,%" PRIu64 ",%d,%s\n", item->user, static_cast<uint64_t>(item->bytes), item->ratio,
              item->disk_name);
    check_releasenode(item);
  }
}

checker_t *check_makenode(data_node *data) {
  login_node *t = data->login;
  std::string name = data->name ? data->name : "";
  size_t slash = name.rfind('/');
  std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string dir = slash == std::string::npos
                        ? std::string(file_root() ? file_root() : "") + "/" + (t && t->cwd ? t->cwd : "") + "/"
                        : name.substr(0, slash) + "/";
  if (dir.size() + file.size() > kPathMax) {
    consolef("[check] path too long, not tested: '%s'\n", name.c_str());
    return nullptr;
  }
  auto *item = static_cast<checker_t *>(calloc(1, sizeof(checker_t)));
  if (!item) return nullptr;
  consolef("[check] makenode '%s' : %u\n", data->name ? data->name : "(null)", check_next_id);
  item->offset = -1;
  if (t) {
    snprintf(item->user, sizeof(item->user), "%.12s", t->account.user);
    // By name: a group deleted while the test waits leaves nothing dangling.
    if (t->current_group) snprintf(item->group, sizeof(item->group), "%s", t->current_group->name);
    item->offset = t->account.offset;
    login_node holder{};
    holder.account.offset = t->account.offset;
    if (quota_new(&holder) == 0) item->quota = holder.quota;
    set_ids(item, &t->account, t->current_group);
  } else {
    snprintf(item->user, sizeof(item->user), "<rescan>");
    set_ids(item, nullptr, nullptr);
  }
  item->name = strdup(name.c_str());
  item->file_name = strdup(file.c_str());
  item->dir_name = strdup(dir.c_str());
  item->disk_name = strdup((dir + file).c_str());
  if (!item->name || !item->file_name || !item->dir_name || !item->disk_name) {
    item->next = checker_head;
    checker_head = item;
    check_releasenode(item);
    return nullptr;
  }
  item->bytes = data->bytes;
  int section = section_ratio(item->dir_name);
  item->ratio = section ? section : item->quota ? item->quota->ratio : 0;
  item->id = check_next_id++;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  item->timesec = static_cast<int32_t>(tv.tv_sec);
  item->timeusec = static_cast<int32_t>(tv.tv_usec);
  item->next = checker_head;
  checker_head = item;
  return item;
}

void check_releasenode(checker_t *item) {
  if (!item) return;
  consolef("[check] free on %p id %u\n", static_cast<void *>(item), item->id);
  if (item->quota) {
    login_node holder{};
    holder.account.offset = item->offset;
    holder.quota = item->quota;
    quota_exit(&holder);
  }
  for (checker_t **pp = &checker_head; *pp; pp = &(*pp)->next) {
    if (*pp == item) {
      *pp = item->next;
      break;
    }
  }
  free(item->name);
  free(item->disk_name);
  free(item->dir_name);
  free(item->file_name);
  free(item->expected_value);
  free(item->computed_value);
  free(item);
}

checker_t *check_find(uint32_t id) {
  for (checker_t *c = checker_head; c; c = c->next)
    if (c->id == id) return c;
  consolef("[check] find - no id %u\n", id);
  return nullptr;
}

void check_return(checker_t *item, const char *value) {
  consolef("[check_return]: '%s' value '%s'\n", item->name, value);
  free(item->computed_value);
  item->computed_value = strdup(value ? value : "");
  item->computed_status =
      item->expected_value && item->computed_value && mystrccmp(item->expected_value, item->computed_value) == 0 ? 1
                                                                                                                 : 2;
  check_action(item);
}

int check_handler(weft_t handle, void *, int event, int size, char *line) {
  consolef("[check] %p (%d)\n", static_cast<void *>(handle), event);
  if (handle != check_helper_handle && event != WEFT_INPUT) return 0;  // a tester already replaced
  switch (event) {
    case WEFT_PIPE_FAILED:
      consolef("[check] child lost: %s\n", line ? line : "");
      tester_lost();
      break;
    case WEFT_PIPE_RUNNING:
      consolef("[check] helper is alive.\n");
      check_resume();
      break;
    case WEFT_PIPE_EXIT:
      consolef("[check] child has exited.\n");
      tester_lost();
      break;
    case WEFT_INPUT: {
      consolef("[check] %p input '%s'\n", static_cast<void *>(handle), line ? line : "");
      char *p = line;
      char *tok = p ? misc_digtoken(&p, ":!\r\n") : nullptr;
      if (!tok) {
        consolef("[check] parse error from child '%s'.\n", line ? line : "");
        break;
      }
      char failed = misc_digtoken_optchar;
      const char *rest = p ? p : "";
      while (*rest == ':' || *rest == '!') rest++;
      uint32_t id = static_cast<uint32_t>(strtoul(tok, nullptr, 10));
      checker_t *item = nullptr;
      for (checker_t *c = checker_head; c; c = c->next)
        if (c->id == id && c->sent) item = c;
      if (!item) {
        consolef("[check] warning, failed to match %u:%s\n", id, rest);
        break;
      }
      if (failed == '!') {
        consolef("[check] tester failed. Admin, check path and permissions => %d:%s\n", size, rest);
        item->computed_status = 0;
        check_action(item);
      } else {
        check_return(item, rest);
      }
      size_t left = queue_length();
      consolef("[check] processing complete: %zu item%s remaining.\n", left, left == 1 ? "" : "s");
      break;
    }
    default: consolef("[check] unhandled event %d for %p\n", event, static_cast<void *>(handle)); break;
  }
  return 0;
}

void check_stats(login_node *session) {
  if (!session || !session->handle) return;
  size_t n = queue_length();
  weft_printf(session->handle, " There are %zu item%s in the check queue\r\n", n, n == 1 ? "" : "s");
  checker_t *oldest = checker_head;
  while (oldest && oldest->next) oldest = oldest->next;
  if (oldest)
    weft_printf(session->handle, " current test item is '%s' (%s) at %7.2f Mbytes\r\n", oldest->file_name, oldest->user,
                oldest->bytes / 1048576.0);
}

// ---- check_filebad ----

namespace {

// A checksum list: its state, the SFV announcement and the back-checks of files already there.
int list_upload(data_node *data) {
  login_node *t = data->login;
  std::string path = data->name;
  std::string dir = path.substr(0, path.rfind('/'));
  std::string fname = path.substr(path.rfind('/') + 1);
  sfv_state *state = sfv_file_load(path.c_str());
  if (!state) return 1;
  std::string rdir = dir + "/";
  if (t && section_racestats(rdir.c_str()) && section_announce(rdir.c_str()))
    irc_announce_sfv(section_name(rdir.c_str()), section_rlsfind(dir.c_str()), fname.c_str(), t->account.user,
                     state->count);
  std::vector<std::string> missing;  // a back-check's verdict may save and free the state
  for (const sfv_state_entry &e : state->entries)
    if (e.status == SFV_MISSING) missing.emplace_back(e.filename);
  for (const std::string &name : missing) {
    std::string file = dir + "/" + name;
    struct stat st;
    if (lstat(file.c_str(), &st) != 0) continue;
    consolef("[check] Backchecking %s...\n", name.c_str());
    data_node back{};
    back.name = file.data();
    back.login = t;
    back.bytes = 0;
    check_filebad(&back);
  }
  return 1;
}

}  // namespace

int check_filebad(data_node *data) {
  if (!data || !data->name) return 0;
  if (sfv_is_list(data->name)) return list_upload(data);
  login_node *t = data->login;
  bool connected = t && t->handle;
  checker_t *item = check_makenode(data);
  if (!item) return 0;
  for (checker_t *c = item->next; c; c = c->next) {
    if (strcmp(c->disk_name, item->disk_name) == 0) {
      consolef("File '%s':%u already pending, dropping this test.\n", c->disk_name, c->id);
      check_releasenode(item);
      return 0;
    }
  }
  consolef("check_filebad(%s): checking file '%s' %" PRIu64 " bytes\n", item->user, item->name,
           static_cast<uint64_t>(item->bytes));
  check_node *rule = check_match(item->name);
  bool tested = rule && (rule->exe == CHECK_EXE_INTERNAL || !check_special(rule->exe));
  if (tested && server_maxsizecheck > 0 && item->bytes >= static_cast<weft64u_t>(server_maxsizecheck) * 1048576) {
    if (connected) socket_print(t, "226-Archive greater than %dMB, skipping tests\r\n", server_maxsizecheck);
    item->computed_status = 0;
    check_action(item);
    return 0;
  }
  if (section_extractimdb(item->dir_name) &&
      (wfnmatch("*.nfo", item->name, FNM_CASEFOLD) == 0 || wfnmatch("*.url", item->name, FNM_CASEFOLD) == 0))
    check_extractimdb(item);
  if (!rule) {
    if (connected) socket_print(t, "226-Unkown archive extension, skipping tests.\r\n");
    check_releasenode(item);
    return 2;
  }
  if (rule->exe == CHECK_EXE_FREE) {
    check_releasenode(item);
    return 0;
  }
  if (rule->exe == CHECK_EXE_NOCHECK) {
    item->computed_status = 1;
    check_action(item);
    return 0;
  }
  std::string expected;
  if (rule->exe == CHECK_EXE_INTERNAL) {
    const char *crc = sfv_state_crc(item->file_name, item->dir_name);
    if (!crc) {
      item->computed_status = 0;
      check_action(item);
      return 0;
    }
    expected = crc;
  } else {
    expected = std::to_string(rule->ret);
  }
  item->expected_value = strdup(expected.c_str());
  {
    file_asroot root;
    weft_fd_owner fd = open_regular(item->disk_name);
    if (!fd.valid()) {
      consolef("[check] '%s' is no regular file, not tested\n", item->disk_name);
      item->computed_status = 0;
      check_action(item);
      return 0;
    }
    if (server_goodfile) fchmod(fd.get(), static_cast<mode_t>(server_goodfile));
  }
  send_request(item);
  if (connected)
    socket_print(t, server_backgroundtest ? "226-Background archive testing started.\r\n"
                                          : "226-Testing archive, please wait...\r\n");
  return 0;
}

// ---- the rescan file ----

int check_resume() {
  int dir = start_dir.valid() ? start_dir.get() : AT_FDCWD;
  weft_file_owner in;
  {
    file_asroot root;
    in = weft_fdopen(weft_fd_owner(openat(dir, kRescanFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)), "r");
  }
  if (!in) return 0;
  int taken = 0;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, in.get())) > 0) {
    std::string line(buf, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // user,bytes,ratio,path: the path runs to the end of the line
    size_t a = line.find(','), b = a == std::string::npos ? a : line.find(',', a + 1),
           c = b == std::string::npos ? b : line.find(',', b + 1);
    if (c == std::string::npos) {
      consolef("[check] malformed rescan line '%s' skipped\n", line.c_str());
      continue;
    }
    std::string user = line.substr(0, a), size = line.substr(a + 1, b - a - 1), ratio = line.substr(b + 1, c - b - 1),
                path = line.substr(c + 1);
    consolef("[check] re-queuing %s,%s,%s,%s\n", user.c_str(), size.c_str(), ratio.c_str(), path.c_str());
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos || !rescan_path_ok(path)) {
      consolef("[check] rescan line for '%s' refused\n", path.c_str());
      continue;
    }
    uint64_t bytes = strtoull(size.c_str(), nullptr, 10);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      bytes = 0;
    else if (bytes > static_cast<uint64_t>(st.st_size))
      bytes = static_cast<uint64_t>(st.st_size);
    login_node holder{};
    login_node *uploader = nullptr;
    if (!user.empty()) {
      if (user_record *rec = user_findbyname(user.c_str())) {
        holder.account = *rec;
        holder.current_group = group_findcurr_byname(holder.account.user);
        uploader = &holder;
      }
    }
    data_node d{};
    d.name = path.data();
    d.login = uploader;
    d.bytes = uploader ? bytes : 0;
    check_filebad(&d);
    taken++;
  }
  free(buf);
  in.reset();
  file_asroot root;
  unlinkat(dir, kRescanFile, 0);
  return taken ? taken : 1;
}

// The filecheck blocks of the configuration come here.
namespace {
const bool filecheck_blocks_known = [] {
  conf_blocks.filecheck = check_add;
  return true;
}();
}  // namespace
