// Reports to the application's hook.
#include "weft_core.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Null turns reporting off: the weft_log functions test it before formatting anything, and
// deliver() calls it unchecked.
weft_log_hook_t log_hook = nullptr;

// The entry lives on this stack frame and only borrows text, so a hook that keeps either past its
// return must copy them. Restoring errno lets callers log between a failed call and their own
// errno check.
void deliver(int kind, int err, int status, const char *text) {
  int saved = errno;
  weft_log_entry entry{kind, err, status, text};
  log_hook(&entry);
  errno = saved;
}

// Appends the formatted text to out; errno is kept.
void append_format(std::string &out, const char *format, va_list ap) {
  int saved = errno;
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  if (n > 0) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    // For "abc" n is 3 and the size passed is 4; the extra byte is the string's own terminator,
    // overwritten with NUL.
    vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
  }
  va_end(again);
  errno = saved;
}

}  // namespace

weft_log_hook_t weft_set_log_hook(weft_log_hook_t hook) {
  weft_log_hook_t old = log_hook;
  log_hook = hook;
  return old;
}

void weft_log_line(const char *format, ...) {
  if (!log_hook) return;
  std::string text;
  va_list ap;
  va_start(ap, format);
  append_format(text, format, ap);
  va_end(ap);
  deliver(WEFT_LOG_LINE, 0, 0, text.c_str());
}

void weft_log_syscall(const char *what) {
  if (log_hook) deliver(WEFT_LOG_SYSCALL, errno, 0, what);
}

void weft_log_fatal(const char *what, int status) {
  if (log_hook) deliver(WEFT_LOG_FATAL, errno, status, what);
}

void weft_log_trace(const connection_t *c, const char *format, va_list ap) {
  if (!log_hook) return;
  char head[32];
  snprintf(head, sizeof head, "%p: ", static_cast<const void *>(c));
  std::string text = head;
  append_format(text, format, ap);
  deliver(WEFT_LOG_TRACE, 0, 0, text.c_str());
}
