// The helper's main loop: serves requests until its channel ends.
#include "dirlist_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
// Set by the handler when the channel fails or ends; the loop tests it only after the current poll
// and release have finished.
bool child_stop = false;
}

int dirlist_child_userinput(weft_t node, void *, int event, int size, char *line) {
  switch (event) {
    case WEFT_PIPE_FAILED:
    case WEFT_PIPE_EXIT: child_stop = true; break;
    case WEFT_INPUT:
      if (line) dirlist_child_request(node, line);
      break;
    case WEFT_LINE_TOO_LONG: {
      // Answer it, so that the requests after it are still matched.
      std::string head(line ? line : "", line ? static_cast<size_t>(size) : 0);
      // An empty head is valid here: index 0 then gives a null character, and the scan below
      // reports a parse error.
      if (head[0] == 'G') {
        dirlist_child_groups_unknown();
        break;
      }
      unsigned id = 0;
      if (sscanf(head.c_str(), "%u", &id) == 1)
        weft_printf(node, "%u %d %s\n", id, ENAMETOOLONG, strerror(ENAMETOOLONG));
      else
        weft_printf(node, "0 -0 Parse Error: no id field\n");
      break;
    }
    default: break;
  }
  return 0;
}

int dirlist_child(weft_t channel) {
  weft_set_handler(channel, dirlist_child_userinput);
  // A write to a closed channel then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  child_stop = false;
  while (!child_stop) {
    weft_poll(0, 1);
    // Closes, oldest first, files held for two seconds or beyond the limit of 32.
    dirlist_child_release(false);
  }
  dirlist_child_release(true);
  return 0;
}
