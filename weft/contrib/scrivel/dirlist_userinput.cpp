// Listing helpers, parent side: the helpers' events and their replies,
// turned into input lines of the handle that asked.
#include "connections.h"
#include "dirlist.h"
#include "queue.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kHelperGone = EIO;  // the code of requests whose helper ended
constexpr char kFollows[] = "-list follows";
constexpr char kLineMark = '>';  // in front of a pipe-mode listing line that begins with ':' or '>'

bool nobody_takes(const dirlist_queue_t *q) {
  weft_t h = q->user_handle;
  return !h || h->type == WEFT_TYPE_NONE || h->status == ST_DISCONNECT;
}

// Hands one line to the requester's current handler, as if it had arrived
// on that handle; a cancelled or finished requester gets nothing.
void deliver(dirlist_queue_t *q, char *line, size_t len) {
  if (nobody_takes(q)) return;
  weft_t h = q->user_handle;
  weft_handler_t handler = weft_get_handler(h);
  h->in_event++;
  handler(h, q->user_data, WEFT_INPUT, static_cast<int>(len), line);
  h->in_event--;
}

void deliver_text(dirlist_queue_t *q, std::string text) { deliver(q, text.data(), text.size()); }

void drop_file(dirlist_queue_t *q) {
  if (!q->tmpfile.empty()) {
    unlink(q->tmpfile.c_str());
    q->tmpfile.clear();
  }
}

// A request that ends without a listing: its file goes (unless the name
// was taken by a file of someone else's), the requester gets ":<code> <text>".
void fail(dirlist_queue_t *q, int code, const char *text) {
  if (code != EEXIST) drop_file(q);
  deliver_text(q, ":" + std::to_string(code) + " " + text);
}

// One listing line of a streaming request; the line carries ">" in front.
void stream_line(dirlist_queue_t *q, char *text) {
  if (nobody_takes(q)) return;
  if (dirlist_requester_handler(q->user_handle) != q->streaming_to) {
    dirlist_unwatch(q->user_handle);
    q->user_handle = nullptr;  // the requester stopped taking the listing
    return;
  }
  char blank[] = " ";
  if (*text == 0) text = blank;  // an empty line goes as a single blank
  if (*text == ':' || *text == kLineMark) {
    deliver_text(q, std::string(1, kLineMark) + text);  // marked: never a status line, shown as it is
    return;
  }
  deliver(q, text, strlen(text));
}

void dirlist_parse(dirlist_child_t *c, char *line) {
  dirlist_queue_t *q = c->queue_head;
  if (q && !q->stop_msg.empty()) {
    if (line[0] == '>') {
      stream_line(q, line + 1);
      return;
    }
    if (q->stop_msg != line) return;  // nothing else belongs to a streaming listing
    queue_pop(c);
    if (!nobody_takes(q) && dirlist_requester_handler(q->user_handle) == q->streaming_to) deliver_text(q, ":END");
    dirlist_unwatch(q->user_handle);
    delete q;
    return;
  }

  char *p = line;
  while (*p == ' ') p++;
  if (!q || !isdigit(static_cast<unsigned char>(*p))) return;
  char *after;
  unsigned long id = strtoul(p, &after, 10);
  if (id != static_cast<unsigned long>(static_cast<unsigned>(q->id)) || (*after && *after != ' ')) return;
  p = after;
  while (*p == ' ') p++;
  char *second = p;
  while (*p && *p != ' ') p++;
  size_t second_len = static_cast<size_t>(p - second);
  while (*p == ' ') p++;
  if (second_len == 5 && strncasecmp(second, "start", 5) == 0 && (q->flags & DIRLIST_PIPE)) {
    char stop[32];
    snprintf(stop, sizeof stop, "%u stop", static_cast<unsigned>(q->id));
    q->stop_msg = stop;
    if (!nobody_takes(q)) q->streaming_to = dirlist_requester_handler(q->user_handle);
    deliver_text(q, std::string(":0 ") + kFollows);
    return;
  }
  int code = static_cast<int>(strtol(second, nullptr, 10));
  queue_pop(c);
  if (code != 0) {
    fail(q, code, p);
  } else if (q->flags & DIRLIST_PIPE) {
    fail(q, EINVAL, p);  // no listing (a parse error): never code 0
  } else if (q->tmpfile.empty() ? strncmp(p, DIRLIST_FILE_PREFIX, DIRLIST_FILE_PREFIX_LEN) != 0 ||
                                      strchr(p + DIRLIST_FILE_PREFIX_LEN, '/')
                                : q->tmpfile != p) {
    fail(q, EINVAL, "no listing file");
  } else if (nobody_takes(q)) {
    unlink(p);  // a listing file nobody will open
  } else {
    q->tmpfile.clear();  // the requester opens it and removes its name
    deliver_text(q, std::string(":0 ") + p);
  }
  dirlist_unwatch(q->user_handle);
  delete q;
}

}  // namespace

void dirlist_fail_all(dirlist_child_t *c) {
  while (dirlist_queue_t *q = queue_pop(c)) {
    if (q->stop_msg.empty() || (!nobody_takes(q) && dirlist_requester_handler(q->user_handle) == q->streaming_to))
      fail(q, kHelperGone, strerror(kHelperGone));
    else
      drop_file(q);
    dirlist_unwatch(q->user_handle);
    delete q;
  }
}

dirlist_reply dirlist_reply_parse(const char *line) {
  if (line[0] == kLineMark) return {DIRLIST_REPLY_LINE, 0, line + 1};
  if (line[0] != ':') return {DIRLIST_REPLY_LINE, 0, line};
  if (strcmp(line, ":END") == 0) return {DIRLIST_REPLY_END, 0, line + 1};
  int code = static_cast<int>(strtol(line + 1, nullptr, 10));
  const char *text = line + 1;
  if (*text == '-') text++;
  while (isdigit(static_cast<unsigned char>(*text))) text++;
  if (*text == ' ') text++;
  int kind = DIRLIST_REPLY_FAILED;
  if (code == 0 && strcmp(text, kFollows) == 0)
    kind = DIRLIST_REPLY_FOLLOWS;
  else if (code == 0 && strncmp(text, DIRLIST_FILE_PREFIX, DIRLIST_FILE_PREFIX_LEN) == 0)
    kind = DIRLIST_REPLY_FILE;
  return {kind, code, text};
}

int dirlist_userinput(weft_t, void *user_data, int event, int, char *line) {
  auto *c = static_cast<dirlist_child_t *>(user_data);
  if (!c) return 0;
  switch (event) {
    case WEFT_PIPE_FAILED:
    case WEFT_PIPE_EXIT:
      c->handle = nullptr;
      dirlist_fail_all(c);  // nobody waits for a helper that is gone
      dirlist_remove_files(c);
      dirlist_replace(c);
      break;
    case WEFT_INPUT:
      if (line) dirlist_parse(c, line);
      break;
    default: break;
  }
  return 0;
}
