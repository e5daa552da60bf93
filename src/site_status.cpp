// SITE TCPSTAT, UPTIME, RESCAN and REHASH.
#include "site_status.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "check.h"
#include "data_record.h"
#include "file_path.h"
#include "global.h"
#include "io.h"
#include "irc.h"
#include "log.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "section.h"
#include "site.h"
#include "socket.h"
#include "weft.h"

namespace {

// Answers four SITE commands about the running server. The session table and the uptime counts
// come from login_find, which runs a callback per session and hands it the two pointers given by
// the handler. A rescan works in two stages: matching paths are first gathered into a rescan_walk,
// and only then goes each one to check_filebad. A rehash is merely requested here, by setting
// server_rehash once main_rehash_check has agreed.
struct bit_text {
  int bit;
  const char *text;
};

// Texts are joined in table order with no separator, so 0x22 through data_type's table gives
// "RETRp"; bits without an entry are dropped. The buffer is taken by reference to keep its size
// known, which bounds each strncat.
const char *bits_text(int value, const bit_text *table, size_t count, char (&buf)[128]) {
  buf[0] = 0;
  for (size_t i = 0; i < count; i++)
    if (value & table[i].bit) strncat(buf, table[i].text, sizeof buf - strlen(buf) - 1);
  return buf;
}

// ctime's text with its line feed as CR LF.
std::string ctime_crlf(time_t when) {
  const char *c = ctime(&when);
  // ctime gives null for a time it cannot express; the line then still ends in CR LF.
  std::string s = c ? c : "\n";
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s + "\r\n";
}

int handle_fd(weft_t h) { return h ? weft_fileno(h) : -1; }

int site_tcpstat_sub(login_node *s, void *asker, void *) {
  login_node *t = static_cast<login_node *>(asker);
  // Tested again for each session, so nothing is printed to an asker that has no handle.
  if (!t->handle) return 0;
  socket_print(t, "200-%-8s  %16s:%-5d  %8s %2d %s", s->account.user, weft_ntoa(s->account.host), s->port,
               s->account.ident, s->data_active, ctime_crlf(s->account.time).c_str());
  for (data_node *d = s->data; d; d = d->next) {
    std::string type = data_type(d->type);
    socket_print(t, "200-        %-8s (%3d<->%-3d = %-8s) %llu bytes : %s\r\n", type.c_str(), handle_fd(d->handle),
                 handle_fd(d->althandle), data_status(d->status), static_cast<unsigned long long>(d->bytes),
                 d->name && *d->name ? d->name : "N/A");
  }
  return 1;
}

// Only logged-in sessions count as users, but the transfers of any visited session are counted.
int site_uptime_sub(login_node *s, void *users, void *xfers) {
  if (s->status & LOGIN_ST_LOGGEDIN) ++*static_cast<int *>(users);
  for (data_node *d = s->data; d; d = d->next) ++*static_cast<int *>(xfers);
  return 1;
}

// The regular files the pattern matches; links and other kinds are left alone.
struct rescan_walk {
  std::string dir;  // ends in "/"
  std::vector<std::string> files;
};

int site_rescan_collect(const char *name, void *arg) {
  auto *walk = static_cast<rescan_walk *>(arg);
  std::string path = walk->dir + name;
  struct stat st;
  // lstat looks at the link itself, so a link to a regular file fails the S_ISREG test.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  walk->files.push_back(std::move(path));
  return 1;
}

// One file to the tests as a finished upload without a session.
int site_rescan_sub(const char *path, void *) {
  // The tests take a writable name, so they get a copy that lives until check_filebad returns.
  std::string name = path;
  data_node d{};
  d.name = name.data();
  check_filebad(&d);
  return 1;
}

}  // namespace

const char *data_type(int type) {
  static const bit_text table[] = {{0x1, "LIST"}, {0x2, "RETR"}, {0x4, "STOR"},  {0x8, "CHEK"}, {0x10, "NLST"},
                                   {0x20, "p"},   {0x40, "f"},   {0x80, "RENA"}, {0x8000, "q"}};
  static char buf[128];
  return bits_text(type, table, sizeof table / sizeof table[0], buf);
}

const char *data_status(int status) {
  static const bit_text table[] = {{0x1, "LOGN"}, {0x2, "NEWL"}, {0x4, "+m"}, {0x80, "ACTV"}, {0x100, "+a"}};
  // Separate from data_type's buffer, so both texts can stand in one print call.
  static char buf[128];
  return bits_text(status, table, sizeof table / sizeof table[0], buf);
}

int login_site_tcpstat(login_node *t, char *) {
  if (!login_hasright(t, UF_STAT)) return site_deny(t, "TCPSTAT");
  socket_print(t, "200-Users currently logged on at %s", ctime_crlf(global_clock()).c_str());
  socket_print(t, "200-%-8s  %16s:%-5s  %8s %2s %s", "Usercode", "Internet IP", "port", "ident", "#D", "on since\r\n");
  socket_print(t, "200-        datatype (fd1<->fd2 = status) bytes : dataname\r\n");
  login_find(site_tcpstat_sub, t, nullptr);
  return socket_print(t, "200  (end of 'tcpstat')\r\n");
}

int login_site_uptime(login_node *t, char *) {
  int users = 0, xfers = 0;
  login_find(site_uptime_sub, &users, &xfers);
  return socket_print(t, "200 Uptime: %s  Users: %d  Xfers: %d\r\n", idletime(global_clock() - server_uptime), users,
                      xfers);
}

int login_site_rescan(login_node *t, char *args) {
  char dir[FILE_PATH_MAX];
  // A missing root is put in as empty text here and refused on the next line.
  snprintf(dir, sizeof dir, "%s/%s", file_root() ? file_root() : "", t->cwd ? t->cwd : "");
  if (!file_root() || !file_pathchecklogin(t, dir)) return socket_number(t, 550, "");
  // Measured after the path check, which had the writable buffer. "/data/up//" is trimmed to
  // "/data/up" and walk.dir becomes "/data/up/"; a lone "/" stays as it is and gets no second
  // slash.
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = 0;
  rescan_walk walk;
  walk.dir = std::string(dir) + (len > 1 ? "/" : "");
  if (!section_filecheck(walk.dir.c_str())) return socket_print(t, "550 No file checks in this section.\r\n");
  char *pattern = digtoken(&args, " \r\n");
  int opened = 0;
  if (pattern) {
    // The object lives only inside these braces, so its destructor has run before any file is
    // tested.
    file_asuser as(t);
    opened = fnmatch_func(pattern, dir, site_rescan_collect, FNMATCH_FUNC_FILES | FNMATCH_FUNC_NAME, &walk) >= 0;
  }
  // Decided before the "200-" block opens and before any test runs, so a refusal is one plain
  // reply and no file is half done. Exactly 1000 files still pass.
  if (walk.files.size() > static_cast<size_t>(SITE_RESCAN_MAX))
    return socket_print(t, "550 Too many files to rescan, %d at most.\r\n", SITE_RESCAN_MAX);
  socket_print(t, "200-SITE ReScan\r\n");
  check_stats(t);
  if (pattern) {
    consolef("[site] rescan '%s'\n", pattern);
    int count = 0;
    for (const std::string &f : walk.files) count += site_rescan_sub(f.c_str(), nullptr);
    // A pattern that matched nothing reports 0 items; a failed directory walk leaves this line
    // out.
    if (opened) socket_print(t, " Re-added %d item%s to be re-checked.\r\n", count, count == 1 ? "" : "s");
  }
  return socket_print(t, "200 SITE ReScan\r\n");
}

int login_site_rehash(login_node *t, char *) {
  // The level must equal UF_ALL; holding some of its bits is not enough.
  if (t->account.level != UF_ALL) return site_deny(t, "rehash");
  std::string why;
  // A refused check returns before server_rehash is touched and before anything is announced.
  if (main_rehash_check(&why) != 0) return socket_print(t, "550 REHASH refused: %s.\r\n", why.c_str());
  server_rehash = 1;
  irc_announce_rehash(t->account.user);
  return socket_number(t, 200, "REHASH initiated (Its use is discouraged as it is not fully implemented)");
}
