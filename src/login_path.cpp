// FTP command handlers for paths, listings and transfers.
#include "login_path.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "data.h"
#include "dirlist.h"
#include "file.h"
#include "global.h"
#include "help.h"
#include "log.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "quota.h"
#include "section.h"
#include "socket.h"
#include "weft.h"

#include "remote.h"

namespace {

// Whether the relay takes a command: by the held PRET, or by the section of the path.
bool relay_cwd(login_node *t, remote_enum_t command) { return remote_wants(t, command, t->cwd) != 0; }
bool relay_path(login_node *t, remote_enum_t command, const char *path) { return remote_wants(t, command, path) != 0; }
// Looks at the section of the directory alone, so a held PRET plays no part here, unlike in the
// two helpers above.
bool remote_dir(const char *dir) { return section_remote(dir) != nullptr; }

// The option words at the head of a LIST or NLST argument, as sent, and the rest.
void split_options(const char *args, std::string &options, std::string &rest) {
  // For " -la  -R dir" the options become "-la  -R" and the rest "dir". The blanks between option
  // words stay as sent.
  const char *p = args;
  while (*p == ' ') p++;
  const char *start = p, *end = p;
  while (*p == '-') {
    while (*p && *p != ' ') p++;
    // Set before the blanks are skipped, so the options never end in spaces.
    end = p;
    while (*p == ' ') p++;
  }
  options.assign(start, static_cast<size_t>(end - start));
  rest = p;
}

// A relayed command the section's rules refuse here, since the remote server cannot tell: true after the reply.
bool relay_refused(login_node *t, remote_enum_t command, const char *path) {
  bool refused = false;
  switch (command) {
    case REMOTE_CMD_DELE:
    case REMOTE_CMD_RMD: refused = !login_hasright(t, UF_DELETE); break;  // no owner to ask
    case REMOTE_CMD_RNFR:
    case REMOTE_CMD_RNTO: refused = !login_hasright(t, UF_MOVE); break;
    case REMOTE_CMD_MKD:
    case REMOTE_CMD_STOR:
    case REMOTE_CMD_APPE:
      // This refusal has its own text, so it replies and returns at once; falling through to the
      // common 550 would answer the command twice.
      if (section_denyfile(path)) {
        socket_print(t, "550 '%s' is denied from being uploaded.\r\n", path2file(path));
        return true;
      }
      break;
    // Commands without a case above, such as RETR, SIZE and MDTM, are not refused here.
    default: break;
  }
  if (refused) socket_print(t, "550 Permission denied.\r\n");
  return refused;
}

constexpr int kCwdSteps = 8;  // expansions and smart paths followed by one CWD

// Argument buffers of LIST, STAT and NLST.
char list_options[FILE_PATH_MAX], list_path[FILE_PATH_MAX];
char nlst_options[FILE_PATH_MAX], nlst_path[FILE_PATH_MAX];

// Copies the argument into buf and resolves it; false when refused.
bool resolve(login_node *t, const char *args, char *buf) {
  if (snprintf(buf, FILE_PATH_MAX, "%s", args) >= FILE_PATH_MAX) return false;  // never cut
  // The check works on buf in place, so args stays as the client sent it. Callers name args in a
  // refusal, and may use buf as a path only after true.
  return file_pathchecklogin(t, buf) != 0;
}

// RETR, STOR and APPE: the checks, the relay and the hand-over to the data connections.
int transfer(login_node *t, char *args, const char *verb, remote_enum_t code, int append) {
  if (!*args) return help_commands(t, verb);
  char path[FILE_PATH_MAX];
  // The path is resolved before the relay decision, so the section lookup, the deny rule and the
  // log line all see the same resolved path.
  if (!resolve(t, args, path)) return socket_number(t, 550, path2file(args));
  if (relay_path(t, code, path)) {
    if (relay_refused(t, code, path)) return 0;
    log_xfer("%s %s %s (remote)\n", verb, t->account.user, path);
    remote_relay(t, code, path);
    return 0;
  }
  // append reaches only data_stor; the 0 that RETR passes is not used.
  if (code == REMOTE_CMD_RETR)
    data_retr(t, path);
  else
    data_stor(t, path, append);
  return 0;
}

// MKD, RMD, DELE, RNFR and RNTO: a refused path gets 550 with the empty text.
bool checked_path(login_node *t, char *args, const char *verb, char *path) {
  // False means that the reply is already out, so the callers just return 0. path must have room
  // for FILE_PATH_MAX bytes, because resolve writes up to that size.
  if (!*args) {
    help_commands(t, verb);
    return false;
  }
  if (!resolve(t, args, path)) {
    socket_number(t, 550, "");
    return false;
  }
  return true;
}

// A directory that the session may enter: the path check first, so that group directories stay private.
bool session_dir(login_node *t, const char *virt) {
  // A copy, because file_pathchecklogin changes its buffer and cwd_step still needs the virtual
  // path for the group check, the expansion and the new cwd.
  char real[FILE_PATH_MAX];
  snprintf(real, sizeof real, "%s", virt);
  return file_pathchecklogin(t, real) && file_isdir(t, real);
}

// True means that 581 has been sent and the caller must stop without another reply. A section that
// is not grouped is open to everyone here.
bool group_closed(login_node *t, const char *dir) {
  if (section_grouped(dir) && !section_group_ismember(dir, t)) {
    socket_number(t, 581, "required for this section");
    return true;
  }
  return false;
}

// Tries the target in a fixed order: a remote section, a directory under exactly that name, a
// match found by file_parsedir, a smart path, and at last 550. An expansion, a match or a smart
// path runs the whole sequence again with step + 1, so the new target passes the same checks as a
// typed one.
void cwd_step(login_node *t, const char *arg, int step) {
  if (!*arg) {
    socket_number(t, 550, "");
    return;
  }
  // Steps 0 to 7 do the work and step 8 is refused. Without this limit, two paths that expand into
  // each other would recurse without end.
  if (step >= kCwdSteps) {
    socket_print(t, "550 %s: Not a directory.\r\n", path2file(arg));
    return;
  }
  char dir[FILE_PATH_MAX];
  // With cwd "/a", the argument "b" gives "/a/b/" and "/b" gives "/b/". The ".." of CDUP gives
  // "/a/../", which is why file_undot has to run before any lookup.
  int n = arg[0] == '/' ? snprintf(dir, sizeof dir, "%s/", arg) : snprintf(dir, sizeof dir, "%s/%s/", t->cwd, arg);
  if (n < 0 || n >= static_cast<int>(sizeof dir)) {  // a cut path would land elsewhere
    socket_print(t, "550 Path too long.\r\n");
    return;
  }
  file_undot(dir);
  // Comes before the local directory test, so a path in a remote section is never looked for on
  // the local disk. t->cwd is not changed here.
  if (remote_dir(dir)) {
    remote_relay(t, REMOTE_CMD_CWD, dir);
    return;
  }
  if (session_dir(t, dir)) {
    // Asked after the path check and before t->cwd changes, so a refused session stays where it
    // was.
    if (group_closed(t, dir)) return;
    // Copied before the old string is freed: when memory runs out, the session keeps a valid cwd.
    char *cwd = strdup(dir);
    if (!cwd) {
      socket_number(t, 550, "");
      return;
    }
    free(t->cwd);
    t->cwd = cwd;
    // Null means that this directory is the final one. The file_checkmessage and file_free calls
    // get code 250 and come before the plain 250 that closes the reply.
    const char *expanded = section_expand(dir);
    if (!expanded) {
      file_checkmessage(t, 250);
      file_free(t, dir, 250);
      socket_number(t, 250, nullptr);
      return;
    }
    // Held in a string of its own, so the next step does not depend on the storage behind the
    // returned pointer. t->cwd is already the unexpanded directory, so a relative expansion starts
    // from there.
    std::string next = expanded;
    socket_print(t, "250-Path expanded to '%s'\r\n", next.c_str());
    cwd_step(t, next.c_str(), step + 1);
    return;
  }
  // Searches with the argument as typed, not with dir, and ignores case. The result is copied at
  // once, before further lookups are made.
  if (const char *found = file_parsedir(t, arg, 0, 2, FNM_CASEFOLD)) {
    std::string text = found;
    char target[FILE_PATH_MAX];
    // The leading slash makes the target absolute, so the next step does not put the cwd in front
    // of it again. A target that is too long or may not be entered falls through to the smart
    // path.
    int len = snprintf(target, sizeof target, "/%s/%s/", t->cwd, text.c_str());
    if (len > 0 && len < static_cast<int>(sizeof target) && session_dir(t, target)) {
      file_undot(target);
      if (group_closed(t, target)) return;
      socket_print(t, "250-Path expanded to '%s'\r\n", text.c_str());
      cwd_step(t, target, step + 1);
      return;
    }
  }
  if (const char *smart = section_find_smartpath(dir)) {
    std::string next = smart;
    cwd_step(t, next.c_str(), step + 1);
    return;
  }
  socket_print(t, "550 %s: Not a directory.\r\n", path2file(arg));
}

void stat_status(login_node *t) {
  time_t now = global_clock();
  const char *greeting = server_greeting;
  bool anon = strcmp(t->account.user, "ftp") == 0;
  // The text from ctime ends in its own newline, so the format has none after the build line.
  // Without a configured greeting, the local host name and address stand in.
  socket_print(t,
               "211-%s FTP server status:\r\n    Version %s build %u %s    Connected to %s (%s)\r\n"
               "    Logged in %s%s\r\n    TYPE: %s, FORM: notimp; STRUcture: File; transfer MODE: Stream\r\n"
               "    %d active data connection%s\r\n",
               greeting ? greeting : localhost_a, "DavaDEZU 3.17", 512u, ctime(&now), greeting ? greeting : localhost_a,
               greeting ? greeting : weft_ntoa(localhost), anon ? "" : "as ", anon ? "anonymously" : t->account.user,
               (t->mode & MODE_BINARY) ? "BINARY" : "ASCII", t->data_active, t->data_active == 1 ? "" : "s");
  // Runs between the "211-" line and the closing "211 ", so what it sends belongs to the same
  // reply.
  quota_status(t);
  socket_print(t, "211 End of status\r\n");
}

}  // namespace

namespace {

// LIST and NLST in a remote section: the option words as sent, the path checked and translated.
bool relay_listing(login_node *t, remote_enum_t command, const char *args) {
  std::string options, rest;
  split_options(args, options, rest);
  char path[FILE_PATH_MAX];
  // False means that nothing was sent and the caller goes on with the local listing, which then
  // also answers for a path that did not resolve. args is unchanged at that point.
  if (!resolve(t, rest.c_str(), path) || !relay_path(t, command, path)) return false;
  remote_relay_list(t, command, options.c_str(), path);
  return true;
}

}  // namespace

// ---- data connections ----

int login_port(login_node *t, char *args) {
  if (data_secure_refused(t, 1)) return 0;
  if (relay_cwd(t, REMOTE_CMD_PORT)) {
    // addr and port only receive the result of the check. What is relayed is the client's own
    // text, and only when the check gives 0.
    unsigned long addr = 0;
    int port = 0;
    if (data_port_check(t, args, &addr, &port) == 0) remote_relay(t, REMOTE_CMD_PORT, args);
    return 0;
  }
  data_port(t, args);
  return 0;
}

int login_pasv(login_node *t, char *) {
  if (data_secure_refused(t, 0)) return 0;
  // PASV and EPSV share this handler and are told apart by last_command, which must therefore be
  // set before the handler runs.
  bool epsv = strcmp(login_verb_name(t->last_command), "EPSV") == 0;
  if (relay_cwd(t, REMOTE_CMD_PASV)) {
    // The remote server's passive address goes to the client only in a PASV reply.
    if (epsv)
      socket_print(t, "502 EPSV not available in this section, use PASV.\r\n");
    else
      remote_relay(t, REMOTE_CMD_PASV, nullptr);
    return 0;
  }
  data_passive(t, epsv);
  return 0;
}

int login_list(login_node *t, char *args) {
  if (relay_listing(t, REMOTE_CMD_LIST, args)) return 0;
  misc_getargs(args, list_options, list_path);
  data_list(t, list_options, list_path);
  return 0;
}

int login_nlst(login_node *t, char *args) {
  if (relay_listing(t, REMOTE_CMD_NLST, args)) return 0;
  misc_getargs(args, nlst_options, nlst_path);
  data_nlst(t, nlst_options, nlst_path);
  return 0;
}

int login_stat(login_node *t, char *args) {
  if (!*args) {
    stat_status(t);
    return 0;
  }
  if (relay_cwd(t, REMOTE_CMD_LIST)) {  // no status listing of the other server: an answer all the same
    socket_print(t, "502 STAT of a path is not available in this section, use LIST.\r\n");
    return 0;
  }
  misc_getargs(args, list_options, list_path);
  t->status |= LOGIN_ST_STATLIST;
  t->port_host = 0x7F000001;
  t->port_port = 20;
  data_node *d = data_list(t, list_options, list_path);
  t->port_host = 0;
  t->port_port = 0;
  if (!d) {  // refused with its own reply: one reply per command
    t->status &= ~LOGIN_ST_STATLIST;
    return 0;
  }
  socket_print(t, "213-Status of %s:\r\n", d->list_precat ? d->list_precat : list_path);
  // Has to come before the listing is queued, since from here on the control connection relays it.
  // On success the session is still in that state when this handler returns; only a failed
  // queueing ends it here.
  login_statlist_begin(t);
  // Into a file, sent as the client reads: a client that does not read holds no listing in memory.
  int queued = dirlist_list(t->handle, d->name, "", d->sort_by | DIRLIST_FILE, t);
  // The node was needed only for its name, heading and sort order, and d must not be used after
  // this. LOGIN_ST_STATLIST stays set until the close has run.
  data_close(d);
  t->status &= ~LOGIN_ST_STATLIST;
  if (queued < 0) {
    login_statlist_end(t);
    socket_print(t, "213 No status of %s possible.\r\n", list_path);
  }
  return 0;
}

int login_type(login_node *t, char *args) {
  if (!*args) return help_commands(t, "TYPE");
  if (relay_cwd(t, REMOTE_CMD_TYPE)) {
    remote_relay(t, REMOTE_CMD_TYPE, args);
    return 0;
  }
  // Only the first letter counts, so "A N" selects ASCII, while "L 8" gets 500 and leaves the mode
  // as it was.
  switch (args[0]) {
    case 'I':
    case 'i': t->mode |= MODE_BINARY; break;
    case 'A':
    case 'a': t->mode &= ~MODE_BINARY; break;
    default: return socket_number(t, 500, "TYPE");
  }
  socket_print(t, "200 Type set to %c.\r\n", (t->mode & MODE_BINARY) ? 'I' : 'A');
  return 0;
}

int login_rest(login_node *t, char *args) {
  if (relay_cwd(t, REMOTE_CMD_REST)) {
    remote_relay(t, REMOTE_CMD_REST, args);
    return 0;
  }
  // Only a decimal offset that a file can have: no sign, no junk, no wrap.
  const char *p = args;
  while (*p == ' ') p++;
  uint64_t value = 0;
  // An empty argument or one that starts with a sign fails here, the loop is skipped and 501
  // follows.
  bool ok = isdigit(static_cast<unsigned char>(*p));
  for (; ok && isdigit(static_cast<unsigned char>(*p)); p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying that value * 10 + digit stays within INT64_MAX,
    // 9223372036854775807. After 922337203685477580 a 7 still passes and gives exactly that
    // maximum; an 8 lowers the bound to 922337203685477579 and is refused.
    ok = value <= (static_cast<uint64_t>(INT64_MAX) - digit) / 10;
    value = value * 10 + digit;
  }
  // Whatever follows the digits is refused too, even a trailing blank. data_restart then keeps its
  // former value.
  if (!ok || *p) {
    socket_print(t, "501 Syntax error in REST: a decimal offset of 0 to %lld expected.\r\n",
                 static_cast<long long>(INT64_MAX));
    return 0;
  }
  t->data_restart = value;
  socket_print(t, "350 Restarting at %llu. Send STORE or RETRIEVE to initiate transfer.\r\n",
               static_cast<unsigned long long>(value));
  return 0;
}

int login_retr(login_node *t, char *args) { return transfer(t, args, "RETR", REMOTE_CMD_RETR, 0); }
int login_stor(login_node *t, char *args) { return transfer(t, args, "STOR", REMOTE_CMD_STOR, 0); }
int login_appe(login_node *t, char *args) { return transfer(t, args, "APPE", REMOTE_CMD_APPE, DATA_APPE); }

namespace {

// A transfer that ABOR cuts answers 426 (its bytes are accounted, an upload
// is not tested); the reply of ABOR itself follows.
bool abort_node(data_node *d) {
  // Read before data_close, since the node may not be used afterwards. aborted is also set first,
  // so that the close can see it.
  bool running = (d->status & DATA_ST_ANNOUNCED) != 0;
  if (running) d->aborted = 1;
  data_close(d);
  return running;
}

}  // namespace

int login_abor(login_node *t, char *args) {
  if (t->data_active <= 0) {
    socket_print(t, "225 ABOR command successful. Ofcourse there was nothing to abort.\r\n");
    return 0;
  }
  // With a single connection there is nothing to choose, so an argument is ignored.
  if (t->data_active == 1 && t->data) {
    if (abort_node(t->data))
      socket_print(t, "226 ABOR command successful.\r\n");
    else
      socket_print(t, "225 ABOR command successful.\r\n");
    return 0;
  }
  if (!*args) {
    socket_print(t, "500 Ambiguous ABORT command, please specify file to abort with ABOR <file>\r\n");
    return 0;
  }
  // Goes from the newest connection to the oldest and aborts only the first match. Name and byte
  // count are copied before the close, and the return keeps the loop from reading d->next of a
  // closed node.
  for (data_node *d = t->data; d; d = d->next) {
    if (d->name && cmptail(d->name, args)) {
      std::string name = d->name;
      long at = static_cast<long>(d->bytes);
      abort_node(d);
      socket_print(t, "225 ABOR command successful. Aborting file %s at %ld bytes\r\n", name.c_str(), at);
      return 0;
    }
  }
  socket_print(t, "500 ABOR command failed, could not find file %s\r\n", args);
  return 0;
}

// ---- paths ----

int login_size(login_node *t, char *args) {
  if (!*args) return help_commands(t, "SIZE");
  char path[FILE_PATH_MAX];
  if (!resolve(t, args, path)) return socket_number(t, 550, path2file(args));
  if (remote_dir(path)) {
    // relay_refused has no rule for SIZE, so the path is passed on; the call keeps the same form
    // as in the other path handlers.
    if (!relay_refused(t, REMOTE_CMD_SIZE, path)) remote_relay(t, REMOTE_CMD_SIZE, path);
    return 0;
  }
  file_size(t, path);
  return 0;
}

int login_mdtm(login_node *t, char *args) {
  if (!*args) return help_commands(t, "MDTM");
  char path[FILE_PATH_MAX];
  if (!resolve(t, args, path)) return socket_number(t, 550, path2file(args));
  if (remote_dir(path)) {
    if (!relay_refused(t, REMOTE_CMD_MDTM, path)) remote_relay(t, REMOTE_CMD_MDTM, path);
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0) return socket_number(t, 550, path2file(path));
  // Directories and special files have a time as well, but only regular files get a 213.
  if (!S_ISREG(st.st_mode)) {
    socket_print(t, "550 %s: not a plain file.\r\n", path2file(path));
    return 0;
  }
  struct tm tm;
  time_t when = st.st_mtime;
  // The reply is in UTC, whatever the server's time zone. A modification time of 0 gives
  // "19700101000000": tm_year 70 + 1900, tm_mon 0 + 1, tm_mday 1.
  gmtime_r(&when, &tm);
  socket_print(t, "213 %04d%02d%02d%02d%02d%02d\r\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec);
  return 0;
}

int login_cwd(login_node *t, char *args) {
  cwd_step(t, args, 0);
  return 0;
}

int login_cdup(login_node *t, char *) {
  cwd_step(t, "..", 0);
  return 0;
}

int login_pwd(login_node *t, char *) { return socket_number(t, 257, t->cwd); }

int login_noop(login_node *t, char *) { return socket_number(t, 200, "NOOP"); }

int login_mkd(login_node *t, char *args) {
  char path[FILE_PATH_MAX];
  if (!checked_path(t, args, "MKD", path)) return 0;
  // Raises only the first letter of the last component, so "/x/demo" becomes "/x/Demo". Done
  // before the branch below, so a remote and a local directory get the same name.
  if (section_uppercasedir(path)) {
    char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    *name = static_cast<char>(toupper(static_cast<unsigned char>(*name)));
  }
  if (remote_dir(path)) {
    if (!relay_refused(t, REMOTE_CMD_MKD, path)) remote_relay(t, REMOTE_CMD_MKD, path);
    return 0;
  }
  file_mkdir(t, path);
  return 0;
}

int login_rmd(login_node *t, char *args) {
  char path[FILE_PATH_MAX];
  if (!checked_path(t, args, "RMD", path)) return 0;
  if (remote_dir(path)) {
    if (!relay_refused(t, REMOTE_CMD_RMD, path)) remote_relay(t, REMOTE_CMD_RMD, path);
    return 0;
  }
  file_rmdir(t, path);
  return 0;
}

int login_dele(login_node *t, char *args) {
  char path[FILE_PATH_MAX];
  if (!checked_path(t, args, "DELE", path)) return 0;
  // A relayed delete needs UF_DELETE, tested in relay_refused. A local one goes to file_delete
  // together with the session.
  if (remote_dir(path)) {
    if (!relay_refused(t, REMOTE_CMD_DELE, path)) remote_relay(t, REMOTE_CMD_DELE, path);
    return 0;
  }
  file_delete(t, path);
  return 0;
}

int login_rnfr(login_node *t, char *args) {
  char path[FILE_PATH_MAX];
  if (!checked_path(t, args, "RNFR", path)) return 0;
  if (remote_dir(path)) {
    if (!relay_refused(t, REMOTE_CMD_RNFR, path)) remote_relay(t, REMOTE_CMD_RNFR, path);
    return 0;
  }
  data_rnfr(t, path);
  return 0;
}

int login_rnto(login_node *t, char *args) {
  char path[FILE_PATH_MAX];
  if (!checked_path(t, args, "RNTO", path)) return 0;
  if (remote_dir(path)) {
    // RNTO is tested for UF_MOVE again, on its own, and is routed by the section of the new name.
    if (!relay_refused(t, REMOTE_CMD_RNTO, path)) remote_relay(t, REMOTE_CMD_RNTO, path);
    return 0;
  }
  data_rnto(t, path);
  return 0;
}
