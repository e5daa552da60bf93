// Messages between users, the message wall and request directories.
#include "site_msg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "file.h"
#include "global.h"
#include "io.h"
#include "irc.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "race.h"
#include "section.h"
#include "sfv.h"
#include "site.h"
#include "socket.h"
#include "user.h"
#include "weft_own.h"

namespace {

// The wall fills from slot 0, the oldest entry, without gaps, so a text in the last slot means
// that all slots are taken.
constexpr int WALL_SLOTS = 12;
constexpr size_t WALL_TEXT_MAX = 70;
constexpr char REQUEST_PREFIX[] = "REQUEST-";
// sizeof counts the terminator too: 9 bytes for "REQUEST-", hence a length of 8.
constexpr size_t REQUEST_PREFIX_LEN = sizeof REQUEST_PREFIX - 1;
// A wildcard pattern, not a plain name: it matches "-x_INCOMPLETE_3_OF_9_FILES_x-", for example.
constexpr char INCOMPLETE_MARKER[] = "-*_*INCOMPLETE_*_OF_*_FILES_*-";

int msg_send(login_node *t, const char *word, char *text) {
  consolef("[sitemsg] Sending message to %s\n", word);
  user_record *found = user_findbyname(word);
  if (!found) return socket_number(t, 530, word);
  // The file is named from the stored name only, never from the word typed.
  std::string name = found->user;
  std::string path;
  if (!file_msgfile(name.c_str(), &path)) return socket_number(t, 553, word);
  weft_file_owner f;
  {
    // Root is held for the open alone; the writes below go through the stream already opened.
    file_asroot root;
    f.reset(fopen(path.c_str(), "a"));
  }
  if (!f) return socket_number(t, 553, word);
  time_t sent = t->account.idle;
  const char *when = ctime(&sent);
  misc_printable(text);
  // The format has no line end because ctime's text brings its own. The replacement for a null
  // result therefore carries one too.
  fprintf(f.get(), "Message from %s at %s", t->account.user, when ? when : "?\n");
  fprintf(f.get(), ">>> %s\n", text);
  // Closing writes out the buffered text, so the message is in the file before the recipient's
  // session is flagged as having mail.
  f.reset();
  socket_number(t, 200, "Message");
  if (login_node *live = login_isloggedin(name.c_str())) live->status |= LOGIN_ST_NEWMSG;
  return 0;
}

int msg_read(login_node *t) {
  t->status &= ~LOGIN_ST_NEWMSG;
  std::string path;
  weft_file_owner f;
  if (file_msgfile(t->account.user, &path)) {
    file_asroot root;
    f.reset(fopen(path.c_str(), "r"));
  }
  if (!f) return socket_number(t, 4200, nullptr);
  // A stored line longer than 255 characters is sent as several reply lines, each with its own
  // code.
  char line[256];
  while (fgets(line, sizeof line, f.get())) {
    chop(line);
    socket_print(t, "200-%s\r\n", misc_printable(line));
  }
  f.reset();
  int gone;
  {
    file_asroot root;
    gone = unlink(path.c_str());
  }
  // The messages have been shown by now, so a failed delete still answers 200, with the reason.
  // The file stays, and the next MSG shows the same messages again.
  if (gone < 0) return socket_print(t, "200 MSG (Messages kept: %s) command successful.\r\n", strerror(errno));
  return socket_number(t, 200, "MSG (Messages Purged)");
}

// A request name is one path component.
bool request_name_ok(const char *name) { return !strchr(name, '/'); }

int request_bad_name(login_node *t, const char *word) {
  return socket_print(t, "550 %s: A request is named by one directory name.\r\n", word);
}

}  // namespace

int login_site_msg(login_node *t, char *args) {
  // Without a configured message path neither sending nor reading is tried.
  if (!server_msgpath || !*server_msgpath) return socket_number(t, 560, nullptr);
  char *word = digtoken(&args, " ");
  if (word) return msg_send(t, word, args ? args : const_cast<char *>(""));
  return msg_read(t);
}

int login_site_wall(login_node *t, char *args) {
  // Fewer than two characters count as no text, so "WALL x" shows the wall just as WALL alone
  // does.
  if (strlen(args) < 2) {
    socket_number(t, 240, nullptr);
    return socket_number(t, 200, "WALL");
  }
  while (*args == ' ') args++;
  if (!*args) return site_usage(t, "WALL");
  // Cut before storing and announcing, so the wall and the IRC announcement carry the same text of
  // at most 70 characters.
  if (strlen(args) > WALL_TEXT_MAX) args[WALL_TEXT_MAX] = 0;
  misc_printable(args);
  int slot = 0;
  if (global_mwm[WALL_SLOTS - 1]) {
    // Just the oldest text is freed. The others change slots with their pointers, and the last
    // slot, which then still points to the text moved to the slot before it, is overwritten below.
    free(global_mwm[0]);
    for (int i = 1; i < WALL_SLOTS; i++) {
      memcpy(global_mwu[i - 1], global_mwu[i], sizeof global_mwu[i]);
      global_mwm[i - 1] = global_mwm[i];
      global_mwd[i - 1] = global_mwd[i];
    }
    slot = WALL_SLOTS - 1;
  } else {
    while (global_mwm[slot]) slot++;
  }
  snprintf(global_mwu[slot], sizeof global_mwu[slot], "%.12s", t->account.user);
  global_mwm[slot] = mystrcpy(args);
  global_mwd[slot] = global_clock();
  irc_announce_wall(t->account.user, args);
  file_writewall();
  return socket_number(t, 200, "WALL");
}

int site_request_sub(const char *path, void *login) {
  login_node *t = static_cast<login_node *>(login);
  const char *name = path2file(path);
  if (!strncmp(name, REQUEST_PREFIX, REQUEST_PREFIX_LEN)) name += REQUEST_PREFIX_LEN;
  struct stat st;
  // An entry that cannot be examined is still listed, by name alone, and still counts as one.
  if (stat(path, &st) != 0) {
    socket_print(t, " '%s'\r\n", name);
    return 1;
  }
  std::string owner = user_get_username(static_cast<int>(st.st_uid));
  socket_print(t, " '%s' by %s created %s ago.\r\n", name, owner.c_str(), idletime(global_clock() - st.st_mtime));
  return 1;
}

int login_site_request(login_node *t, char *args) {
  consolef("[request] %s: %s\n", t->account.user, args);
  const char *dir = section_request(t->cwd);
  if (!dir) return socket_print(t, "500 No REQUEST section defined on this site.\r\n");
  char *word = digtoken(&args, " \r\n");
  char path[FILE_PATH_MAX];
  if (word) {
    if (!request_name_ok(word)) return request_bad_name(t, word);
    // Resolved under the root first, as MKD does: without a root nothing is made.
    if (snprintf(path, sizeof path, "/%s/%s%s", dir, REQUEST_PREFIX, word) >= FILE_PATH_MAX ||
        !file_pathchecklogin(t, path))
      return socket_number(t, 550, word);
    file_mkdir(t, path);
    return 0;
  }
  if (snprintf(path, sizeof path, "%s/", dir) >= FILE_PATH_MAX || !file_pathchecklogin(t, path))
    return socket_number(t, 550, dir);
  socket_print(t, "200-Currently active requests in '%s'...\r\n", dir);
  fnmatch_func("REQUEST-*", path, site_request_sub, FNMATCH_FUNC_DIRS, t);
  return socket_number(t, 200, "REQUEST");
}

int site_fillrequest_sub(const char *, void *) { return 1; }

// Goes down level by level and stops at the first one with markers. Two markers at the top return
// 2 without visiting the subdirectories. Failures are also counted in the walk structure, so the
// caller learns of them whatever becomes of the returned numbers.
int site_fillrequest_dirs(const char *path, void *arg) {
  site_fill_walk *walk = static_cast<site_fill_walk *>(arg);
  // A path at the walk's length limit may have been cut: it counts as one that cannot be opened.
  if (strlen(path) >= static_cast<size_t>(FILE_PATH_MAX) - 1) {
    walk->unreadable++;
    return -1;
  }
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;  // a link is never walked
  int markers = fnmatch_func(INCOMPLETE_MARKER, path, site_fillrequest_sub, FNMATCH_FUNC_FILES, arg);
  if (markers < 0) {
    walk->unreadable++;
    return -1;
  }
  if (markers > 0) return markers;
  return fnmatch_func("*", path, site_fillrequest_dirs, FNMATCH_FUNC_DIRS, arg);
}

int login_site_fillrequest(login_node *t, char *args) {
  consolef("[reqfilled] %s: %s\n", t->account.user, args);
  char *word = digtoken(&args, " \r\n");
  if (!word) return site_usage(t, "FILL");
  const char *dir = section_request(t->cwd);
  if (!dir) return socket_print(t, "500 No REQUEST section defined on this site.\r\n");
  if (!request_name_ok(word)) return request_bad_name(t, word);

  // The prefix is recognised in any letter case and then kept as typed: "foo" leads to
  // "REQUEST-foo", while "request-foo" is used unchanged.
  bool prefixed = !strncasecmp(word, REQUEST_PREFIX, REQUEST_PREFIX_LEN);
  char path[FILE_PATH_MAX];
  if (snprintf(path, sizeof path, "/%s/%s%s", dir, prefixed ? "" : REQUEST_PREFIX, word) >= FILE_PATH_MAX ||
      !file_pathchecklogin(t, path))
    return socket_number(t, 550, word);
  struct stat st;
  std::string parent(path, static_cast<size_t>(path2file(path) - path));
  if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode) ||
      file_num_dir_entries(parent.c_str(), path2file(path), nullptr) <= 0)
    return socket_number(t, 550, word);

  site_fill_walk walk{};
  int markers = site_fillrequest_dirs(path, &walk);
  // Tested before the marker count, because a directory that could not be read may hide markers
  // and a count of zero would prove nothing.
  if (walk.unreadable)
    return socket_print(t, "550 Request '%s' holds a directory that cannot be read, not filled.\r\n", word);
  if (markers > 0) return socket_print(t, "500 Request '%s' is listed as incomplete. (%d)\r\n", word, markers);

  // Drops the prefix so that "REQUEST-foo" becomes "FILLED-foo" and not "FILLED-REQUEST-foo".
  const char *name = prefixed ? word + REQUEST_PREFIX_LEN : word;
  char target[FILE_PATH_MAX];
  if (snprintf(target, sizeof target, "/%s/FILLED-%s", dir, name) >= FILE_PATH_MAX || !file_pathchecklogin(t, target))
    return socket_number(t, 550, name);
  int moved;
  {
    file_asroot root;
    // RENAME_NOREPLACE makes the move fail when the FILLED- name is already taken, instead of
    // replacing what is there.
    moved = renameat2(AT_FDCWD, path, AT_FDCWD, target, RENAME_NOREPLACE);
  }
  if (moved < 0) return socket_number(t, 550, name);
  // What is remembered under the old path is dropped once the move has succeeded; a failed move
  // has returned before this.
  sfv_release_forget(path);
  race_release_forget(path);
  // The whole reply is known once the move is done: its lines end with their own code.
  socket_print(t, "200-Request appears to be complete.\r\n");
  if (section_announce(target)) irc_announce_filled(section_name(target), t->account.user, section_rlsfind(target));
  return socket_number(t, 200, "REQFILLED");
}
