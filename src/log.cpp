// Console output and the log files with their daily rotation.
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "misc.h"
#include "weft_own.h"

int console_on = 0;
int console_daemon = 0;
FILE *log_filexfer = nullptr;
FILE *log_fileuser = nullptr;
FILE *log_fileadmin = nullptr;

constexpr int LOG_LINE = 1024;  // bytes of one console or log message, terminator included
constexpr mode_t LOG_MODE = 0640;

// Formats into buf (size bytes); a cut text keeps its line feed as its last byte.
static int log_vformat(char *buf, size_t size, const char *format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(buf, size, format, copy);
  va_end(copy);
  if (n < 0) {
    buf[0] = 0;
    return 0;
  }
  if (static_cast<size_t>(n) < size) return n;
  // Cut: find out whether the whole text ended with a line feed.
  std::string whole(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(whole.data(), whole.size(), format, ap);
  if (whole[n - 1] == '\n') buf[size - 2] = '\n';
  return static_cast<int>(size) - 1;
}

static int log_vwrite(FILE *f, const char *format, va_list ap) {
  char buf[LOG_LINE];
  int n = log_vformat(buf, sizeof buf, format, ap);
  if (n > 0) fwrite(buf, 1, n, f);
  return n;
}

int consolef(const char *format, ...) {
  if (!console_on || console_daemon) return 0;
  va_list ap;
  va_start(ap, format);
  int n = log_vwrite(stdout, format, ap);
  va_end(ap);
  fflush(stdout);
  return n;
}

int log_user(const char *format, ...) {
  if (!log_fileuser) return 0;
  va_list ap;
  va_start(ap, format);
  int n = log_vwrite(log_fileuser, format, ap);
  va_end(ap);
  return n;
}

int log_admin(const char *format, ...) {
  if (!log_fileadmin) return 0;
  va_list ap;
  va_start(ap, format);
  int n = log_vwrite(log_fileadmin, format, ap);
  va_end(ap);
  return n;
}

int log_xfer(const char *format, ...) {
  if (!log_filexfer) return 0;
  static char line[LOG_LINE];
  time_t now = global_clock();
  char stamp[32];
  if (!ctime_r(&now, stamp)) strcpy(stamp, "??? ??? ?? ??:??:?? ????\n");
  size_t len = strlen(stamp);
  if (len && stamp[len - 1] == '\n') stamp[len - 1] = ' ';
  snprintf(line, sizeof line, "%s", stamp);
  size_t head = strlen(line);
  va_list ap;
  va_start(ap, format);
  int n = log_vformat(line + head, 998, format, ap);  // at most 997 characters of text
  va_end(ap);
  fwrite(line, 1, head + n, log_filexfer);
  return static_cast<int>(head) + n;
}

// Where a log was opened: its directory, held open, and its name in it. Rotation
// goes through these, so under a real chroot it renames and reopens the files
// opened before it, outside the served tree.
struct log_place {
  std::string name;  // the setting the place was taken for
  weft_fd_owner dir;
  std::string base;
};
static log_place log_places[3];

// Opens one log for appending with a fixed mode; a new file gets exactly LOG_MODE.
static FILE *log_open_at(int dir, const char *name) {
  int fd = openat(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, LOG_MODE);
  if (fd >= 0) {
    fchmod(fd, LOG_MODE);
  } else if (errno == EEXIST) {
    fd = openat(dir, name, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  FILE *f = weft_fdopen(weft_fd_owner(fd), "a").release();
  if (!f) return nullptr;
  setvbuf(f, nullptr, _IOLBF, 0);
  return f;
}

// The place of a log named name, taken anew when the name is not the one it was taken for.
static const log_place &log_place_of(int which, const char *name) {
  log_place &p = log_places[which];
  if (p.name == name && p.dir.valid()) return p;
  p.name = name;
  const char *slash = strrchr(name, '/');
  std::string dir = slash ? std::string(name, static_cast<size_t>(slash - name) + 1) : std::string(".");
  p.base = slash ? slash + 1 : name;
  p.dir.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return p;
}

static void log_open_one(int which, FILE **slot, const char *name, const char *what) {
  if (!name || *slot) return;
  const log_place &p = log_place_of(which, name);
  *slot = p.dir.valid() ? log_open_at(p.dir.get(), p.base.c_str()) : nullptr;
  if (!*slot) perror(what);
}

void log_load() {
  log_open_one(0, &log_filexfer, server_logxfer, "Couldn't open logxfer, logging disabled: ");
  log_open_one(1, &log_fileuser, server_loguser, "Couldn't open loguser, logging disabled: ");
  log_open_one(2, &log_fileadmin, server_logadmin, "Couldn't open logadmin, logging disabled: ");
}

static void log_close_one(FILE **slot) {
  if (*slot) fclose(*slot);
  *slot = nullptr;
}

void log_free() {
  log_close_one(&log_filexfer);
  log_close_one(&log_fileuser);
  log_close_one(&log_fileadmin);
}

static void log_move(int which, const char *name, const struct tm *tm) {
  if (!name) return;
  const log_place &p = log_place_of(which, name);
  if (!p.dir.valid()) return;
  char dated[1100];
  snprintf(dated, sizeof dated, "%s-%04u%02u%02u", p.base.c_str(), static_cast<unsigned>(tm->tm_year + 1900),
           static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday));
  renameat(p.dir.get(), p.base.c_str(), p.dir.get(), dated);
}

void log_rotate() {
  log_user("Rotating log file...\n");
  log_xfer("Rotating log file...\n");
  log_admin("Rotating log file...\n");
  log_free();
  time_t now = global_clock();
  struct tm tm;
  localtime_r(&now, &tm);
  log_move(0, server_logxfer, &tm);
  log_move(1, server_loguser, &tm);
  log_move(2, server_logadmin, &tm);
  log_load();
}
