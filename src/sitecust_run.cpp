// Custom SITE commands for a session: the file or the program's output relayed in one "200-"
// block. The client's next commands wait until the block has ended.
#include "sitecust_run.h"

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>

#include "global.h"
#include "log.h"
#include "login.h"
#include "socket.h"
#include "user.h"
#include "weft.h"

// One running command. It copies what it needs: a rehash may free the configured list.
struct sitecust_exec {
  weft_t handle = nullptr;                  // the file or the program's channel
  login_node *t = nullptr;                  // null once the session has gone
  int lines = 0;                            // lines relayed
  bool begun = false;                       // the BEGIN line went out
  bool cut = false;                         // closed here: what still arrives is dropped
  std::string partial;                      // output of a line not yet ended
  std::string waiting;                      // the client's next command line, answered after the end
  void (*refusal)(login_node *) = nullptr;  // or the refusal of a malformed line, given then
  timers_t *timer = nullptr;
};

namespace {

// The record goes; the command line that waited runs now, and the lines after it once that
// one is done (it may start another custom command, which holds them again).
void finish(sitecust_exec *rec) {
  if (rec->timer) timers_cancel(rec->timer);
  if (rec->handle) weft_set_userdata(rec->handle, nullptr);
  login_node *t = rec->t;
  std::string waiting;
  waiting.swap(rec->waiting);
  void (*refusal)(login_node *) = rec->refusal;
  delete rec;
  if (!t) return;
  t->sitecust = nullptr;
  if (refusal)
    refusal(t);
  else if (!waiting.empty())
    login_command(t, waiting.data());
  if (!t->sitecust && t->handle) weft_enable_read(t->handle);
}

// Stops the relay at once: the program and what it started are killed, the channel closed.
void cut_off(sitecust_exec *rec) {
  rec->cut = true;
  rec->partial.clear();
  if (!rec->handle) return;
  weft_killgroup(rec->handle);
  weft_close(rec->handle);
}

void relay_line(sitecust_exec *rec, const char *text, size_t len) {
  if (rec->cut) return;
  if (rec->lines >= SITECUST_MAX_LINES) {
    socket_print(rec->t, "200-Max lines (%d) sent, terminating external process\r\n", SITECUST_MAX_LINES);
    cut_off(rec);
    return;
  }
  rec->lines++;
  socket_print(rec->t, " %.*s\r\n", static_cast<int>(len), text);
}

// Output bytes to lines; a line longer than SITECUST_LINE_MAX goes out in pieces.
void relay_bytes(sitecust_exec *rec, const char *data, size_t n) {
  for (size_t i = 0; i < n && !rec->cut; i++) {
    char c = data[i];
    if (c == '\n') {
      if (!rec->partial.empty() && rec->partial.back() == '\r') rec->partial.pop_back();
      relay_line(rec, rec->partial.data(), rec->partial.size());
      rec->partial.clear();
      continue;
    }
    rec->partial += c;
    if (rec->partial.size() >= static_cast<size_t>(SITECUST_LINE_MAX)) {
      relay_line(rec, rec->partial.data(), rec->partial.size());
      rec->partial.clear();
    }
  }
}

void flush_partial(sitecust_exec *rec) {
  if (rec->partial.empty()) return;
  std::string rest;
  rest.swap(rec->partial);
  relay_line(rec, rest.data(), rest.size());
}

void time_up(timers_t *, void *user_data) {
  auto *rec = static_cast<sitecust_exec *>(user_data);
  rec->timer = nullptr;  // a timer that came due is gone
  if (rec->cut) return;
  consolef("[sitecust] program ran past %d seconds, killed\n", server_sitecusttimeout);
  socket_print(rec->t, "200-Time limit (%d seconds) reached, terminating external process\r\n", server_sitecusttimeout);
  cut_off(rec);
}

int send_handler(weft_t, void *user_data, int event, int size, char *line) {
  auto *rec = static_cast<sitecust_exec *>(user_data);
  if (!rec) return 0;
  switch (event) {
    case WEFT_FILE_OPEN:
    case WEFT_PIPE_RUNNING:
      consolef("[sitecust] file/pipe opened\r\n");
      socket_print(rec->t, "200-[ BEGIN ]\r\n");
      rec->begun = true;
      break;
    case WEFT_BINARY:
      if (line && size > 0) relay_bytes(rec, line, static_cast<size_t>(size));
      break;
    case WEFT_INPUT:
      if (line) relay_line(rec, line, strlen(line));
      break;
    case WEFT_FILE_CLOSED:
    case WEFT_PIPE_EXIT:
      flush_partial(rec);
      consolef("[sitecust] file/pipe closed\r\n");
      socket_print(rec->t, "200 [END]\r\n");
      finish(rec);
      break;
    case WEFT_FILE_FAILED:
    case WEFT_PIPE_FAILED:
      consolef("[sitecust] failed to open file/pipe: %s\r\n", line ? line : "");
      if (rec->begun) {
        // The block is open: it still ends with its own code.
        flush_partial(rec);
        socket_print(rec->t, "200-Failed to run command, sorry! Contact a siteop.\r\n200 [END]\r\n");
      } else {
        socket_print(rec->t, "500 Failed to run command, sorry! Contact a siteop.\r\n");
      }
      finish(rec);
      break;
    default: break;
  }
  return 0;
}

// The record is the session's until the handle's end event.
sitecust_exec *begin(login_node *t) {
  auto *rec = new sitecust_exec;
  rec->t = t;
  t->sitecust = rec;
  return rec;
}

// The handle could not even be made: answered as a failure at once.
void attach(sitecust_exec *rec, weft_t handle) {
  if (!handle) {
    socket_print(rec->t, "500 Failed to run command, sorry! Contact a siteop.\r\n");
    finish(rec);
    return;
  }
  rec->handle = handle;
  weft_set_handler(handle, send_handler);
  weft_enable_binary(handle);
}

void sendfile(login_node *t, const sitecust *sc) {
  sitecust_exec *rec = begin(t);
  attach(rec, weft_open(sc->exec, O_RDONLY, 0, WEFT_FLAG_FULFILL, rec));
}

void sendexec(login_node *t, const sitecust *sc, const char *rest) {
  consolef("[sitecust] '%s' for '%s %s'\n", t->account.user, sc->exec, rest);
  std::vector<std::string> words = sitecust_split(rest);
  if (!sitecust_count_ok(sc, words.size())) {
    const char *how = sc->exact > 0 ? "+" : sc->exact < 0 ? "-" : "";
    socket_print(t, "500 Wrong number of arguments for %s (%u != %u%s)\r\n", sc->name,
                 static_cast<unsigned>(words.size()), static_cast<unsigned>(sc->args), how);
    return;
  }
  int bad = sitecust_checkargs(t, sc, &words);
  if (bad == SITECUST_NO_SPACE) {
    socket_print(t, "500 Out of memory processing arguments\r\n");
    return;
  }
  if (bad > 0) {
    socket_print(t, "500 Argument %d must be of type '%s'\r\n", bad,
                 sitecust_type_text(sc->types[static_cast<size_t>(bad - 1)]));
    return;
  }
  std::string program = sc->exec;
  std::vector<char *> argv{program.data()};
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = sitecust_environment(t, sc->name);
  std::vector<char *> envp;
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int uid, gid;
  user_program_ids(&t->account, t->current_group, &uid, &gid);
  sitecust_exec *rec = begin(t);
  weft_t h = weft_execve_env_as(argv.data(), envp.data(), 0, uid, gid, WEFT_FLAG_FULFILL, rec);
  attach(rec, h);
  if (h && server_sitecusttimeout > 0)
    rec->timer = timers_new(static_cast<unsigned long>(server_sitecusttimeout), 0, 0, time_up, rec);
}

}  // namespace

int sitecust_site_do(login_node *t, char *args) {
  std::string copy = args ? args : "";
  char *cursor = copy.data();
  char *word = misc_token_cut(&cursor, " ", false, nullptr);
  if (!word) return -1;
  if (t->sitecust) {
    socket_print(t, "500 SITECUST command already active.\r\n");
    return 0;
  }
  const sitecust *sc = sitecust_find(word);
  if (!sc) return -1;
  if (!sitecust_permitted(sc, t)) {
    socket_print(t, "500 Permission denied for %s\r\n", sc->name);
    return 0;
  }
  const char *rest = cursor ? cursor : "";
  consolef("[sitecust] Executing command %s args=%s\n", word, rest);
  if (sc->type == SITECUST_TEXT)
    sendfile(t, sc);
  else
    sendexec(t, sc, rest);
  return 0;
}

int sitecust_hold(sitecust_exec *sc, const char *line) {
  if (!sc || !sc->t || !line) return 0;
  std::string verb(line, strcspn(line, " "));
  if (!mystrccmp(verb.c_str(), "QUIT")) {
    // Logging out ends the command at once; its block is closed before the reply.
    if (sc->begun && !sc->cut) socket_print(sc->t, "200 [END]\r\n");
    sc->cut = true;
    return 0;
  }
  sc->waiting = line;
  if (sc->t->handle) weft_disable_read(sc->t->handle);  // later lines stay unread till then
  return 1;
}

int sitecust_hold_refusal(sitecust_exec *sc, void (*refusal)(login_node *t)) {
  if (!sc || !sc->t || !refusal) return 0;
  sc->refusal = refusal;
  if (sc->t->handle) weft_disable_read(sc->t->handle);
  return 1;
}

void sitecust_exit(sitecust_exec *sc) {
  if (!sc) return;
  if (sc->t && sc->t->handle) weft_enable_read(sc->t->handle);  // a session that goes on reads again
  sc->t = nullptr;
  if (!sc->handle) {
    finish(sc);
    return;
  }
  sc->cut = true;
  weft_killgroup(sc->handle);
  weft_close(sc->handle);
}

void sitecust_disable_read(sitecust_exec *sc) {
  if (sc && sc->handle) weft_disable_read(sc->handle);
}

void sitecust_enable_read(sitecust_exec *sc) {
  if (sc && sc->handle) weft_enable_read(sc->handle);
}

void sitecust_help(login_node *t) {
  if (!site_cust_head || !t || !t->handle) return;
  weft_printf(t->handle, "|-[ EXTRA SITE COMMANDS ]------------------------------------------------------|\r\n");
  for (const sitecust *sc = site_cust_head; sc; sc = sc->next)
    weft_printf(t->handle, "| %-24s - %-49s |\r\n", sc->name, sc->desc);
}
