// Relay of remote sections: a client connection of the session to the
// section's FTP server, its login dialogue and the relayed commands.
#include "remote.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "global.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "section.h"
#include "socket.h"

namespace {

struct command_name {
  const char *verb;
  int fail_code;  // code of the failure line
};

const command_name command_names[] = {
    {nullptr, 0},  {"SIZE", 500}, {"PASV", 425}, {"LIST", 551}, {"CWD", 550},  {"RETR", 550},
    {"MDTM", 550}, {"STOR", 550}, {"APPE", 550}, {"REST", 550}, {"TYPE", 550}, {"PROT", 550},
    {"NLST", 550}, {"MKD", 550},  {"DELE", 550}, {"RMD", 550},  {"RNFR", 550}, {"RNTO", 550},
    {"PORT", 500}, {"CCSN", 500}, {"SSCN", 500}, {"PRET", 500},
};
constexpr unsigned kCommands = sizeof command_names / sizeof command_names[0];

const command_name *name_of(remote_enum_t c) {
  unsigned i = static_cast<unsigned>(c);
  return i > 0 && i < kCommands ? &command_names[i] : nullptr;
}

bool is_transfer(remote_enum_t c) {
  return c == REMOTE_CMD_RETR || c == REMOTE_CMD_STOR || c == REMOTE_CMD_APPE || c == REMOTE_CMD_LIST ||
         c == REMOTE_CMD_NLST;
}

bool is_listing(remote_enum_t c) { return c == REMOTE_CMD_LIST || c == REMOTE_CMD_NLST; }

// Commands whose argument is a real path, sent as a path of the remote tree.
bool takes_path(remote_enum_t c) {
  switch (c) {
    case REMOTE_CMD_SIZE:
    case REMOTE_CMD_RETR:
    case REMOTE_CMD_MDTM:
    case REMOTE_CMD_STOR:
    case REMOTE_CMD_APPE:
    case REMOTE_CMD_MKD:
    case REMOTE_CMD_DELE:
    case REMOTE_CMD_RMD:
    case REMOTE_CMD_RNFR:
    case REMOTE_CMD_RNTO: return true;
    default: return false;
  }
}

int ignore_events(weft_t, void *, int, int, char *) { return 0; }

void answer_failure(login_node *t, remote_enum_t command, const char *text) {
  if (!t->handle) return;
  const command_name *n = name_of(command);
  if (!n) {
    consolef("[remote_relay_int] reached for %s with bad type %u\n", t->account.user, static_cast<unsigned>(command));
    socket_print(t, "500 INTERNAL ERROR!\r\n");
    return;
  }
  socket_print(t, "%d %s failed '%s'\r\n", n->fail_code, n->verb, text ? text : "");
}

// Keeps the record while a call works on it: a reply that fails to go out can end the
// session (and release the relay) from inside the call.
class holding {
 public:
  explicit holding(remote_struct *r) : r_(r) { r_->busy++; }
  ~holding() {
    if (--r_->busy == 0 && r_->released) delete r_;
  }
  holding(const holding &) = delete;
  holding &operator=(const holding &) = delete;

 private:
  remote_struct *r_;
};

void stop_timer(remote_struct *r) {
  if (!r->timer) return;
  timers_cancel(r->timer);
  r->timer = nullptr;
}

// The connection is cut loose: no more events reach the session.
void detach(remote_struct *r) {
  if (!r->handle) return;
  weft_t h = r->handle;
  r->handle = nullptr;
  weft_set_handler(h, ignore_events);
  weft_set_userdata(h, nullptr);
  weft_close(h);
}

// The relay fails: every command still waiting gets its failure line, the connection ends.
void drop(login_node *t, remote_struct *r, const char *text) {
  std::string why = text ? text : "";  // the text may live in the connection's buffer
  stop_timer(r);
  detach(r);
  r->state = REMOTE_STATE_NONE;
  r->open_code = 0;
  r->section = nullptr;
  std::deque<remote_command> waiting;
  waiting.swap(r->queue);
  for (const remote_command &c : waiting) {
    if (c.command == REMOTE_CMD_PRET) r->pret_for = REMOTE_CMD_NONE;
    if (!r->released) answer_failure(t, c.command, why.c_str());
  }
}

// PRET and a command of no known type are answered here once the commands before them have
// their replies.
void answer_local(login_node *t, remote_struct *r) {
  while (!r->released && !r->queue.empty() && r->queue.front().sent) {
    remote_enum_t c = r->queue.front().command;
    if (c != REMOTE_CMD_PRET && name_of(c)) return;
    r->queue.pop_front();
    if (c == REMOTE_CMD_PRET)
      socket_print(t, "200 PRET Command OK.\r\n");
    else
      socket_print(t, "500 INTERNAL ERROR!\r\n");
  }
}

void send_one(login_node *t, remote_struct *r, remote_command &c) {
  c.sent = true;
  const command_name *n = name_of(c.command);
  if (c.command == REMOTE_CMD_PRET) return;
  if (!n) {
    consolef("[remote_send] reached for %s with bad type %u\n", t->account.user, static_cast<unsigned>(c.command));
    return;
  }
  if (is_transfer(c.command)) r->pret_for = REMOTE_CMD_NONE;  // the held PRET is used up
  if (c.command == REMOTE_CMD_PASV)
    weft_printf(r->handle, "PASV\r\n");
  else if (is_listing(c.command))
    weft_printf(r->handle, "%s %s%s%s\r\n", n->verb, c.args.c_str(), c.args.empty() ? "" : " ", c.path.c_str());
  else if (c.command == REMOTE_CMD_CWD)
    weft_printf(r->handle, "CWD %s\r\n", c.path.c_str());
  else
    weft_printf(r->handle, "%s %s\r\n", n->verb, c.args.c_str());
}

// Sends what waits, in order (remote_send). A failed write may drop the relay on the way.
void send_waiting(login_node *t, remote_struct *r) {
  for (size_t i = 0; i < r->queue.size() && r->handle && !r->released; i++)
    if (!r->queue[i].sent) send_one(t, r, r->queue[i]);
  answer_local(t, r);
}

void send_user(login_node *t, remote_struct *r) {
  // Never a name or password in the clear where the section asks for TLS.
  if (r->target.tls_required && !weft_ssl_enabled(r->handle)) {
    drop(t, r, "TLS required by the section is not up");
    return;
  }
  r->state = REMOTE_STATE_SENT_USER;
  weft_printf(r->handle, "USER %s\r\n", r->target.user.c_str());
}

void start_tls(login_node *t, remote_struct *r) {
  weft_ssl_pin(r->handle, r->target.pinned ? r->target.pin : nullptr);
  r->state = REMOTE_STATE_AWAIT_SSL;
  if (weft_ssl_set(r->handle, WEFT_SSL_CLIENT) != 1) drop(t, r, "500 AUTH SSL failed to negotiate.");
}

// After a replayed setting: 1 to 299 goes on to next, 300 and above fails.
int setting_answered(login_node *t, remote_struct *r, int code, const char *line, remote_state_t next) {
  if (!code) return 0;
  if (code >= 300) {
    drop(t, r, line);
    return 0;
  }
  r->state = next;
  return 1;
}

// A setting the remote server took holds for the session too, so that a new relay connection
// replays what the client believes is in force.
void follow_setting(login_node *t, const remote_command &c) {
  const char *a = c.args.c_str();
  while (*a == ' ') a++;
  char first = static_cast<char>(toupper(static_cast<unsigned char>(a[0])));
  bool on = first == 'O' && toupper(static_cast<unsigned char>(a[1])) == 'N';
  bool off = first == 'O' && toupper(static_cast<unsigned char>(a[1])) == 'F';
  switch (c.command) {
    case REMOTE_CMD_TYPE:
      if (first == 'I') t->mode |= MODE_BINARY;
      if (first == 'A') t->mode &= ~MODE_BINARY;
      break;
    case REMOTE_CMD_PROT:
      if (first == 'P') t->status |= LOGIN_ST_SECUREDATA;
      if (first == 'C') t->status &= ~LOGIN_ST_SECUREDATA;
      break;
    case REMOTE_CMD_CCSN:
    case REMOTE_CMD_SSCN: {
      int bit = c.command == REMOTE_CMD_CCSN ? MODE_CCSN : MODE_SSCN;
      if (on) t->mode |= bit;
      if (off) t->mode &= ~bit;
      break;
    }
    default: break;
  }
}

// Replies of the relay state: every line goes to the client; a final reply ends the oldest command.
void relay_line(login_node *t, remote_struct *r, const char *line) {
  int code = remote_reply_code(&r->open_code, line);
  socket_print(t, "%s\r\n", line);
  if (r->released || code < 200 || r->queue.empty()) return;
  remote_command done = std::move(r->queue.front());
  r->queue.pop_front();
  if (code < 300) follow_setting(t, done);
  if (done.command == REMOTE_CMD_CWD && code == 250) {
    if (char *cwd = strdup(done.path.c_str())) {
      free(t->cwd);
      t->cwd = cwd;
    }
  }
  answer_local(t, r);
}

// Sends one line of the dialogue and moves to the state that waits for its answer.
void say(remote_struct *r, const char *text, remote_state_t next) {
  r->state = next;
  weft_printf(r->handle, "%s\r\n", text);
}

// One step of the login dialogue (remote_state); 1 when the next runs at once without a line.
int dialogue_step(login_node *t, remote_struct *r, const char *line) {
  int code = line ? remote_reply_code(&r->open_code, line) : 0;
  switch (r->state) {
    case REMOTE_STATE_AWAIT220:
      if (!code || code < 200) return 0;  // 1xx: the server is not ready yet
      if (code == 220)
        say(r, "AUTH TLS", REMOTE_STATE_SENT_AUTH_TLS);
      else
        drop(t, r, line);
      return 0;
    case REMOTE_STATE_SENT_AUTH_TLS:
      if (!code) return 0;
      if (code == 234)
        start_tls(t, r);
      else if (code >= 400)  // a 4xx refuses as a 5xx does
        say(r, "AUTH SSL", REMOTE_STATE_SENT_AUTH_SSL);
      else
        drop(t, r, line);
      return 0;
    case REMOTE_STATE_SENT_AUTH_SSL:
      if (!code) return 0;
      if (code == 234)
        start_tls(t, r);
      else if (code >= 400 && !r->target.tls_required)
        send_user(t, r);
      else
        drop(t, r, line);
      return 0;
    case REMOTE_STATE_AWAIT_SSL: return 0;  // the handshake's end moves on
    case REMOTE_STATE_SENT_USER:
      if (!code) return 0;
      if (code != 331) {
        drop(t, r, line);
        return 0;
      }
      r->state = REMOTE_STATE_SENT_PASS;
      weft_printf(r->handle, "PASS %s\r\n", r->target.pass.c_str());
      return 0;
    case REMOTE_STATE_SENT_PASS:
      if (!code) return 0;
      if (code != 230) {
        drop(t, r, line);
        return 0;
      }
      r->state = REMOTE_STATE_CHECK_PROT;
      return 1;
    case REMOTE_STATE_CHECK_PROT:
      if (t->status & LOGIN_ST_SECUREDATA) {
        say(r, "PROT P", REMOTE_STATE_SENT_PROT);
        return 0;
      }
      r->state = REMOTE_STATE_CHECK_CCSN;
      return 1;
    case REMOTE_STATE_SENT_PROT: return setting_answered(t, r, code, line, REMOTE_STATE_CHECK_CCSN);
    case REMOTE_STATE_CHECK_CCSN:
      if (t->mode & MODE_CCSN) {
        say(r, "CCSN ON", REMOTE_STATE_SENT_CCSN);
        return 0;
      }
      r->state = REMOTE_STATE_CHECK_SSCN;
      return 1;
    case REMOTE_STATE_SENT_CCSN: return setting_answered(t, r, code, line, REMOTE_STATE_CHECK_SSCN);
    case REMOTE_STATE_CHECK_SSCN:
      if (t->mode & MODE_SSCN) {
        say(r, "SSCN ON", REMOTE_STATE_SENT_SSCN);
        return 0;
      }
      r->state = REMOTE_STATE_CHECK_TYPE;
      return 1;
    case REMOTE_STATE_SENT_SSCN: return setting_answered(t, r, code, line, REMOTE_STATE_CHECK_TYPE);
    case REMOTE_STATE_CHECK_TYPE:
      if (t->mode & MODE_BINARY) {
        say(r, "TYPE I", REMOTE_STATE_SENT_TYPE);
        return 0;
      }
      r->state = REMOTE_STATE_CHECK_DONE;
      return 1;
    case REMOTE_STATE_SENT_TYPE: return setting_answered(t, r, code, line, REMOTE_STATE_CHECK_DONE);
    case REMOTE_STATE_CHECK_DONE:
      r->state = REMOTE_STATE_RELAY;
      stop_timer(r);
      send_waiting(t, r);
      return 0;
    case REMOTE_STATE_RELAY:
      if (line) relay_line(t, r, line);
      return 0;
    case REMOTE_STATE_NONE:
    case REMOTE_STATE_CONNECTED: return 0;
  }
  return 0;
}

void run_dialogue(login_node *t, remote_struct *r, const char *line) {
  if (!dialogue_step(t, r, line)) return;
  while (r->handle && !r->released && dialogue_step(t, r, nullptr)) {}
}

void dialogue_expired(timers_t *, void *user_data) {
  auto *t = static_cast<login_node *>(user_data);
  remote_struct *r = t->remote_slave;
  if (!r) return;
  holding hold(r);
  r->timer = nullptr;
  std::string text = misc_format("no login on the remote server within %d seconds", server_remote_timeout);
  drop(t, r, text.c_str());
}

void take_target(remote_target &a, const section_node *s) {
  a.host = s->remote_host;
  a.port = s->remote_port;
  a.user = s->remote_user ? s->remote_user : "";
  a.pass = s->remote_pass ? s->remote_pass : "";
  a.tls_required = s->remote_ssl != 0 || s->remote_pinned;  // a pin is only checked over TLS
  a.pinned = s->remote_pinned != 0;
  memcpy(a.pin, s->remote_pin, sizeof a.pin);
}

// The connection serves the section too: same server, same login, same TLS rules.
bool same_target(const remote_target &a, const section_node *s) {
  remote_target b;
  take_target(b, s);
  return a.host == b.host && a.port == b.port && a.user == b.user && a.pass == b.pass &&
         a.tls_required == b.tls_required && a.pinned == b.pinned && memcmp(a.pin, b.pin, sizeof a.pin) == 0;
}

section_node *remote_section(const char *path) {
  section_node *s = path && *path ? section_find(path) : nullptr;
  return s && s->remote_user ? s : nullptr;
}

// The held PRET carries this command: data commands, and the transfer it named.
bool pret_routes(const remote_struct *r, remote_enum_t command, const char *path) {
  if (!r || r->pret_for == REMOTE_CMD_NONE) return false;
  switch (command) {
    case REMOTE_CMD_PASV:
    case REMOTE_CMD_PORT:
    case REMOTE_CMD_REST:
    case REMOTE_CMD_TYPE:
    case REMOTE_CMD_PROT:
    case REMOTE_CMD_CCSN:
    case REMOTE_CMD_SSCN: return true;
    default: break;
  }
  // A PRET of the working directory adds nothing: that listing goes by its own path anyway.
  bool same = is_listing(command) ? is_listing(r->pret_for) : command == r->pret_for;
  return is_transfer(command) && same && path && !r->pret.empty() && r->pret == path;
}

void enqueue(login_node *t, remote_command c, const char *section_path) {
  if (!t->remote_slave) {
    t->remote_slave = new (std::nothrow) remote_struct;
    if (!t->remote_slave) {
      answer_failure(t, c.command, "out of memory");
      return;
    }
  }
  remote_struct *r = t->remote_slave;
  holding hold(r);
  section_node *s = nullptr;
  if (c.command != REMOTE_CMD_PRET && pret_routes(r, c.command, section_path))
    s = remote_section(r->pret.empty() ? r->pret_cwd.c_str() : r->pret.c_str());
  if (!s) s = remote_section(section_path);
  if (!s) s = remote_section(t->cwd);
  if (!s) {
    if (c.command == REMOTE_CMD_PRET) r->pret_for = REMOTE_CMD_NONE;
    answer_failure(t, c.command, "Could not find section - or it is not a remote section");
    return;
  }
  if (r->handle && !same_target(r->target, s)) {
    consolef("[remote_relay] different remote detected, re-connecting...\n");
    drop(t, r, "different remote detected");
    if (r->released) return;
  }
  r->section = s;
  if (!r->handle) take_target(r->target, s);
  r->queue.push_back(std::move(c));
  if (r->handle) {
    if (r->state == REMOTE_STATE_RELAY) send_waiting(t, r);
    return;  // the dialogue sends it when it is done
  }
  consolef("[remote_relay] Connecting to remote FTPD...\n");
  r->state = REMOTE_STATE_NONE;
  r->open_code = 0;
  r->handle = weft_connect(weft_ntoa(r->target.host), r->target.port, 0, 0, WEFT_FLAG_FULFILL, t);
  if (!r->handle) {
    drop(t, r, "connect failed");
    return;
  }
  weft_set_handler(r->handle, remote_handler);
  if (server_remote_timeout > 0)
    r->timer = timers_new(static_cast<unsigned long>(server_remote_timeout), 0, 0, dialogue_expired, t);
}

}  // namespace

void remote_path(const char *real, std::string &out) {
  const char *p = hide_path(real ? real : "");
  while (*p == '/') p++;
  out = "/";
  out += p;
}

int remote_reply_code(int *open_code, const char *line) {
  if (!line || !isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
      !isdigit(static_cast<unsigned char>(line[2])))
    return 0;
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (code < 1) return 0;
  if (*open_code) {  // inside a multi-line reply only its own code and a blank end it
    if (code != *open_code || line[3] != ' ') return 0;
    *open_code = 0;
    return code;
  }
  if (line[3] == '-') {
    *open_code = code;
    return 0;
  }
  return line[3] == ' ' ? code : 0;
}

int remote_wants(login_node *t, remote_enum_t command, const char *path) {
  if (pret_routes(t->remote_slave, command, path)) return 1;
  return remote_section(path) ? 1 : 0;
}

void remote_relay(login_node *t, remote_enum_t command, const char *arg) {
  remote_command c;
  c.command = command;
  if (command == REMOTE_CMD_CWD) {
    c.path = arg ? arg : "";
    c.has_path = true;
  } else if (takes_path(command)) {
    remote_path(arg, c.args);
    c.has_path = true;
  } else if (arg) {
    c.args = arg;
  }
  const char *section_path = c.has_path ? arg : nullptr;  // other arguments name no section
  enqueue(t, std::move(c), section_path);
}

void remote_relay_list(login_node *t, remote_enum_t command, const char *options, const char *path) {
  remote_command c;
  c.command = command;
  c.args = options ? options : "";
  remote_path(path, c.path);
  c.has_path = true;
  enqueue(t, std::move(c), path);
}

void remote_relay_pret(login_node *t, remote_enum_t transfer, const char *path) {
  remote_command c;
  c.command = REMOTE_CMD_PRET;
  // Held before the command goes out: a relay that fails on the way forgets it again.
  remote_struct *r = t->remote_slave;
  if (!r) r = t->remote_slave = new (std::nothrow) remote_struct;
  if (r) {
    r->pret = path ? path : "";
    r->pret_cwd = t->cwd ? t->cwd : "/";
    r->pret_for = transfer;
  }
  enqueue(t, std::move(c), path ? path : t->cwd);
}

int remote_ispret(login_node *t) {
  remote_struct *r = t->remote_slave;
  if (!r || r->pret_for == REMOTE_CMD_NONE) return 0;
  return is_listing(r->pret_for) ? 2 : 1;
}

void remote_clearpret(login_node *t) {
  if (remote_struct *r = t->remote_slave) {
    r->pret.clear();
    r->pret_for = REMOTE_CMD_NONE;
  }
}

void remote_release(login_node *t) {
  remote_struct *r = t->remote_slave;
  if (!r) return;
  t->remote_slave = nullptr;
  stop_timer(r);
  detach(r);
  r->queue.clear();
  if (r->busy)
    r->released = true;
  else
    delete r;
}

int remote_handler(weft_t node, void *user_data, int event, int size, char *line) {
  auto *t = static_cast<login_node *>(user_data);
  remote_struct *r = t ? t->remote_slave : nullptr;
  if (!r || r->handle != node) return 0;
  holding hold(r);
  switch (event) {
    case WEFT_CONNECTION_CONNECTED:
      r->state = REMOTE_STATE_CONNECTED;
      r->state = REMOTE_STATE_AWAIT220;
      break;
    case WEFT_INPUT: run_dialogue(t, r, line ? line : ""); break;
    case WEFT_LINE_TOO_LONG: {  // its first bytes count as the line
      std::string head(line ? line : "", line && size > 0 ? static_cast<size_t>(size) : 0);
      run_dialogue(t, r, head.c_str());
      break;
    }
    case WEFT_CONNECTION_LOST:
      consolef("[remote] %p/%p connection failed %d:%s\n", static_cast<void *>(node), static_cast<void *>(t), size,
               line ? line : "");
      r->handle = nullptr;  // the library ends it
      drop(t, r, line && *line ? line : "connection failed");
      break;
    case WEFT_CONNECTION_CLOSED:
      r->handle = nullptr;
      drop(t, r, size && line && *line ? line : "connection closed");
      break;
    case WEFT_CONNECTION_SECURE_FAILED: drop(t, r, "500 AUTH SSL failed to negotiate."); break;
    case WEFT_CONNECTION_SECURE_ENABLED:
      if (r->state == REMOTE_STATE_AWAIT_SSL) send_user(t, r);
      break;
    default: break;
  }
  return 0;
}
