// Data connections of a session: PORT, PASV and EPSV, the start of a connected
// node, listings, downloads and uploads, their accounting and their end.
#include "data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "check.h"
#include "dirlist.h"
#include "file.h"
#include "global.h"
#include "log.h"
#include "main.h"
#include "misc.h"
#include "race.h"
#include "sfv.h"
#include "quota.h"
#include "section.h"
#include "socket.h"
#include "weft.h"
#include "weft_misc.h"

namespace {

int last_used = 0;  // port of the last passive listener tried

unsigned long bind_address() {
  if (!server_bindif) return 0;
  unsigned long a = weft_addr(server_bindif);
  return a == 0xFFFFFFFFul ? 0 : a;
}

// The main loop is to start the node; the next cycle must not wait for it.
void mark_pending(data_node *d) {
  d->status |= DATA_ST_PENDING;
  io_force_loop();
}

// Gives back the running-transfer count the node took, without accounting.
void release_count(data_node *d) {
  quota_node *q = d->login ? d->login->quota : nullptr;
  if (!d->counted || !q) return;
  d->counted = 0;
  if (d->type & DATA_RETR) {
    if (q->num_active_retr > 0) q->num_active_retr--;
  } else if (q->num_active_stor > 0) {
    q->num_active_stor--;
  }
}

// The passive node that no transfer command has taken yet; TLS may already
// run on its connection.
data_node *waiting_pasv(login_node *t) {
  data_node *d = data_findtype(t, DATA_PASV);
  return d ? d : data_findtype(t, DATA_PASV | DATA_SSL);
}

void close_waiting_pasv(login_node *t) {
  if (t->waiting_for == WAIT_PASV) {
    t->waiting_for = 0;
    if (data_node *p = waiting_pasv(t)) data_close(p);
  }
}

const char *last_component(const data_node *d) { return path2file(d->name ? d->name : ""); }

// The 150 reply when the file of a transfer opens.
void announce(data_node *d) {
  const char *kind = (d->mode & MODE_BINARY) ? "BINARY" : "ASCII";
  const char *ssl = (d->mode & MODE_CCSN) ? "+CCSN" : (d->mode & MODE_SSCN) ? "+SSCN" : "";
  const char *what = (d->type & DATA_LIST) ? "/bin/ls" : last_component(d);
  if (d->bytes)
    socket_print(d->login, "150 Opening %s%s mode data connection for %s (%llu bytes).\r\n", kind, ssl, what,
                 static_cast<unsigned long long>(d->bytes));
  else
    socket_print(d->login, "150 Opening %s%s mode data connection for %s.\r\n", kind, ssl, what);
  d->status |= DATA_ST_ANNOUNCED;
}

// Under PROT P a file waits until the data socket is secured.
bool must_wait_for_tls(const data_node *d) {
  return (d->login->status & LOGIN_ST_SECUREDATA) && !weft_ssl_enabled(d->handle);
}

// Under PROT P the data socket is read only once TLS has been asked for on it,
// so that no plain byte passes for data.
bool socket_may_read(const data_node *d) { return !(d->login->status & LOGIN_ST_SECUREDATA) || (d->type & DATA_SSL); }

// A transfer command waits for this node and is owed its reply by it.
bool command_waits(const data_node *d) { return (d->type & (DATA_LIST | DATA_RETR | DATA_STOR)) != 0; }

// TLS on the data socket failed or could not start: the transfer is accounted
// once, no upload test follows, and the command gets its reply whether or not
// the 150 went out; a connection that no command took closes quietly.
// Outside the socket's own events the node is gone after this.
void secure_failed(data_node *d) {
  if (!d->handle || d->tls_failed) return;
  bool owed = command_waits(d);
  d->tls_failed = 1;
  data_update_stats(d);
  d->type &= ~DATA_STOR;
  d->status &= ~DATA_ST_ANNOUNCED;
  if (weft_t f = d->althandle) {  // no 150 from a file that opens later
    d->althandle = nullptr;
    weft_set_userdata(f, nullptr);
    weft_close(f);
  }
  login_node *t = d->login;
  if (owed) {
    socket_print(t, "500 Secure DATA channel failed.\r\n");
  } else if (t->waiting_for == WAIT_PASV && waiting_pasv(t) == d) {
    t->waiting_for = 0;  // no command may take it while its close is under way
    t->port_host = 0;
    t->port_port = 0;
  }
  weft_disconnect(d->handle);
}

// Without a cap, bulk data moves in large reads whatever the control buffer
// size is; a capped transfer keeps small reads so that the per-second
// budget of a rate group is not spent in one read.
constexpr int kBulkRead = 256 * 1024;

bool rate_capped(const data_node *d) {
  if (!server_capping || (d->login->status & LOGIN_ST_NOCAP)) return false;
  if (d->type & DATA_STOR) return server_cap_upload || server_cap_user_upload || server_cap_total_upload;
  return server_cap_download || server_cap_user_download || server_cap_total_download;
}

// A plain, uncapped transfer moves its bytes in the kernel (sendfile() down,
// splice() up) without passing them through the process.
bool moves_in_kernel(const data_node *d) {
  return d->handle && !rate_capped(d) && !(d->login->status & LOGIN_ST_SECUREDATA);
}

// An upload starts moving data: without REST or APPE the old contents go now,
// so an upload that never gets its connection leaves an existing file alone.
// From then on a plain, uncapped upload goes from the socket to the file by
// splice().
void upload_begins(data_node *d) {
  if (d->started) return;
  d->started = 1;
  if (!(d->type & DATA_APPE) && !d->rest_value && d->althandle) {
    file_asuser who(d->login);
    if (ftruncate(weft_fileno(d->althandle), 0) < 0) perror("data_connected(): ftruncate");
  }
  if (d->althandle && moves_in_kernel(d)) weft_set_splice(d->handle, d->althandle);
}

void bulk_buffers(data_node *d) {
  if (rate_capped(d)) return;
  if ((d->type & DATA_STOR) && d->handle && (d->status & DATA_ST_CONNECTED)) weft_grow_buffer(d->handle, kBulkRead);
  if ((d->type & (DATA_RETR | DATA_LIST)) && d->althandle) weft_grow_buffer(d->althandle, kBulkRead);
}

std::string join_path(const login_node *t, const char *arg) {
  if (arg[0] == '/') return arg;
  return std::string(t->cwd ? t->cwd : "/") + arg;
}

}  // namespace

// ---- nodes ----

data_node *data_init(login_node *t, int nocheck) {
  if (!nocheck) {
    if (t->waiting_for == WAIT_PASV) {
      t->waiting_for = 0;
      if (data_node *d = waiting_pasv(t)) {
        t->port_host = 0;  // the announced address is used by this node only
        t->port_port = 0;
        return d;
      }
    }
    if (!t->port_host || !t->port_port) {
      socket_number(t, 425, "Issue PASV or PORT first");
      return nullptr;
    }
  }
  data_node *d = static_cast<data_node *>(calloc(1, sizeof(data_node)));
  if (!d) {
    socket_number(t, 425, "Out of memory");
    return nullptr;
  }
  d->host = t->port_host;
  d->port = t->port_port;
  t->port_host = 0;
  t->port_port = 0;
  d->time = global_clock() - 1;
  d->mode = t->mode;
  d->login = t;
  d->next = t->data;
  t->data = d;
  t->data_active++;
  return d;
}

data_node *data_findtype(login_node *t, int type) {
  for (data_node *d = t->data; d; d = d->next)
    if (d->type == type) return d;
  return nullptr;
}

void data_clearall(login_node *t) {
  t->waiting_for = 0;
  t->port_host = 0;
  t->port_port = 0;
  time_t at = global_clock();
  for (data_node *d = t->data, *next; d; d = next) {
    next = d->next;
    if ((d->status & DATA_ST_ANNOUNCED) && at - d->time <= 3600) continue;
    data_close(d);
  }
}

data_node *data_pasv(login_node *t, weft_t listener) {
  close_waiting_pasv(t);
  data_node *d = data_init(t, 1);
  if (!d) return nullptr;
  d->handle = listener;
  weft_set_handler(listener, data_handler);
  weft_set_userdata(listener, d);
  d->type = DATA_PASV;
  d->status = 0;
  d->name = nullptr;
  t->waiting_for = WAIT_PASV;
  return d;
}

int data_process(data_node *d) {
  weft_t h;
  {
    std::optional<file_asroot> root;  // binding data_bind_port needs root rights
    if (server_data_bind_port) root.emplace();
    h = weft_connect(weft_ntoa(d->host), d->port, bind_address(), server_data_bind_port, WEFT_FLAG_FULFILL, d);
  }
  d->handle = h;
  if (!h) return -1;
  weft_set_handler(h, data_handler);
  weft_enable_binary(h);
  return 0;
}

// ---- PORT, PASV and EPSV ----

int data_secure_refused(login_node *t, int port) {
  if (!server_allow_only_secure_data || (t->status & LOGIN_ST_SECUREDATA) || login_from_localhost(t)) return 0;
  socket_number(t, port ? 500 : 425, "only SECURE data channels permitted");
  return 1;
}

namespace {

// PORT's argument: exactly six decimal numbers of 0 to 255, joined by commas.
bool port_fields(const char *p, unsigned long *addr, int *port) {
  unsigned v[6];
  while (*p == ' ') p++;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && *p++ != ',') return false;
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned n = 0;
    for (int digits = 0; isdigit(static_cast<unsigned char>(*p)); p++)
      if (++digits > 3 || (n = n * 10 + static_cast<unsigned>(*p - '0')) > 255) return false;
    v[i] = n;
  }
  if (*p) return false;
  *addr = (static_cast<unsigned long>(v[0]) << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
  *port = static_cast<int>((v[4] << 8) | v[5]);
  return true;
}

}  // namespace

int data_port_check(login_node *t, const char *args, unsigned long *addr, int *port) {
  if (!port_fields(args, addr, port)) {
    socket_print(t, "501 Syntax error in PORT: six numbers from 0 to 255 expected.\r\n");
    return -1;
  }
  // A privileged port is refused: PORT must not aim the server at other services.
  if (*port < 1024) {
    socket_number(t, 500, args);
    return -1;
  }
  if (!server_allow_fxp && static_cast<uint32_t>(*addr) != t->account.host) {
    socket_number(t, 500, "PORT to another host refused");
    return -1;
  }
  return 0;
}

int data_port(login_node *t, char *args) {
  data_clearall(t);
  unsigned long addr = 0;
  int port = 0;
  if (data_port_check(t, args, &addr, &port) != 0) return -1;
  t->port_host = static_cast<uint32_t>(addr);
  t->port_port = static_cast<uint16_t>(port);
  socket_number(t, 200, "PORT");
  return 0;
}

// The configured range counts only when it is sound; otherwise any port is taken.
int data_pasv_range(int *start, int *end) {
  int s = server_data_pasv_start, e = server_data_pasv_end;
  if (s <= 0 || e <= 0 || s >= e || e >= 65536) return 0;
  *start = s;
  *end = e;
  return 1;
}

int data_passive(login_node *t, int epsv) {
  data_clearall(t);
  weft_t listener = nullptr;
  int port = 0;
  unsigned long iface = bind_address();
  int first, last;
  if (data_pasv_range(&first, &last)) {
    int tries = last - first + 1;
    for (int i = 0; i < tries && !listener; i++) {
      if (last_used == 0 || last_used < first || last_used >= last)
        last_used = first;
      else
        last_used++;
      port = last_used;
      listener = weft_listen(&port, iface, 0, nullptr);
    }
  } else {
    port = 0;
    listener = weft_listen(&port, iface, 0, nullptr);
  }
  if (!listener) {
    socket_number(t, 425, "can't build passive socket");
    return -1;
  }
  if (!data_pasv(t, listener)) {
    weft_close(listener);
    socket_number(t, 425, "can't make passive connect");
    return -1;
  }
  unsigned long addr = main_passiveIP;
  if (!addr) {
    int local_port = 0;
    weft_getsockname(t->handle, &addr, &local_port);
  }
  t->port_host = static_cast<uint32_t>(addr);
  t->port_port = static_cast<uint16_t>(port);
  if (epsv)
    socket_print(t, "229 Entering Extended Passive Mode (|||%u|)\r\n", static_cast<unsigned>(port));
  else
    socket_print(t, "227 Entering Passive Mode (%s)\r\n", weft_ftp_port(addr, port));
  return 0;
}

// ---- the start of a connected node ----

void data_connected(data_node *d) {
  if (!d || !(d->status & DATA_ST_CONNECTED) || !d->handle) return;
  login_node *t = d->login;
  // A passive connection that came before its transfer command starts TLS at
  // once, as clients expect, unless CCSN or SSCN leave the side to the command.
  if (!(d->type & (DATA_LIST | DATA_RETR | DATA_STOR)) && (d->mode & (MODE_CCSN | MODE_SSCN))) return;
  if ((t->status & LOGIN_ST_SECUREDATA) && !(d->type & DATA_SSL)) {
    int role = WEFT_SSL_SERVER;
    if ((d->type & (DATA_RETR | DATA_STOR)) && (d->mode & (MODE_CCSN | MODE_SSCN))) role = WEFT_SSL_CLIENT;
    d->type |= DATA_SSL;
    if (weft_ssl_set(d->handle, role) != 1) {
      secure_failed(d);  // never in plain text under PROT P
      return;
    }
    if (d->tls_failed) return;  // the first step failed at once; the socket is closing
    weft_enable_read(d->handle);
  }
  if (d->type & DATA_LIST) {
    if (d->althandle) {
      weft_enable_read(d->althandle);
      return;
    }
    weft_set_handler(d->handle, data_list_handler);
    if (dirlist_list(d->handle, d->name, d->list_precat, d->sort_by | DIRLIST_CRLF | DIRLIST_FILE, d) < 0) {
      // No helper took it: the client gets its reply instead of waiting for ever.
      consolef("[data] %p: no list helper took the listing of %s\n", static_cast<void *>(d), d->name);
      socket_print(t, "451 Listing failed: no listing helper available.\r\n");
      data_close(d);
    }
    return;
  }
  if (d->type & DATA_RETR) {
    if (d->althandle) {
      weft_enable_read(d->althandle);
      return;
    }
    if (file_retr(d) < 0) {
      weft_disconnect(d->handle);
      return;
    }
    weft_set_handler(d->althandle, data_file_read_handler);
    return;
  }
  if (d->type & DATA_STOR) {
    // Under PROT P the old contents stay until TLS is up and data can come.
    if (d->althandle) {
      if (!must_wait_for_tls(d)) upload_begins(d);
      bulk_buffers(d);
      weft_enable_read(d->handle);
      return;
    }
    weft_enable_read(d->handle);
    if (file_stor(d, (d->type & DATA_APPE) ? 1 : 0) < 0) {
      weft_disconnect(d->handle);
      return;
    }
    weft_set_handler(d->althandle, data_file_write_handler);
    weft_disable_read(d->althandle);
    if (!must_wait_for_tls(d)) upload_begins(d);
    bulk_buffers(d);
  }
}

// ---- the data socket ----

int data_handler(weft_t node, void *user_data, int event, int size, char *line) {
  data_node *d = static_cast<data_node *>(user_data);
  if (!d) {
    if (event == WEFT_CONNECTION_LOST)
      consolef("[data] %p: event %d on a detached data socket (%d:%s)\n", static_cast<void *>(node), event, size,
               line ? line : "");
    return 0;
  }
  login_node *t = d->login;
  switch (event) {
    case WEFT_CONNECTION_NEW: {
      unsigned long host = 0;
      int port = 0;
      weft_t c = weft_accept(node, 0, 0, nullptr, &host, &port);
      if (!c) break;  // the caller went away before the accept: keep waiting
      uint32_t client = t->account.host;
      if (host != client) {
        std::string from = weft_ntoa(host), own = weft_ntoa(client);
        if (!server_allow_fxp) {
          consolef("[data] passive connection from %s:%d closed unused: the client is %s\n", from.c_str(), port,
                   own.c_str());
          log_user("Foreign data connection from %s:%d closed (user %s at %s)\n", from.c_str(), port, t->account.user,
                   own.c_str());
          weft_disconnect(c);
          break;
        }
        consolef("[data] passive connection from %s:%d, the client is %s\n", from.c_str(), port, own.c_str());
        log_user("Foreign data connection from %s:%d (user %s at %s)\n", from.c_str(), port, t->account.user,
                 own.c_str());
      }
      // One connection per passive port: the listener goes with the first one taken.
      weft_set_userdata(node, nullptr);
      weft_disconnect(node);
      weft_set_userdata(c, d);
      d->host = static_cast<unsigned int>(host);
      d->port = port;
      d->handle = c;
      weft_set_handler(c, data_handler);
      weft_enable_binary(c);
      break;
    }
    case WEFT_CONNECTION_CONNECTED:
      d->status |= DATA_ST_CONNECTED;
      weft_disable_read(node);
      mark_pending(d);
      break;
    case WEFT_CONNECTION_CLOSED:
      // A download or listing whose client went away before the end of the file;
      // one whose connection ended before its 150 is owed its reply all the same.
      if ((d->type & (DATA_RETR | DATA_LIST)) && d->althandle) {
        d->aborted = 1;
        d->status |= DATA_ST_ANNOUNCED;
      }
      data_update_stats(d);
      d->handle = nullptr;
      data_close(d);
      break;
    case WEFT_CONNECTION_LOST:
      if (command_waits(d) && !(d->status & DATA_ST_ANNOUNCED))
        socket_print(t, "500 DATA Connect: %d:%s\r\n", size, line ? line : "");
      if ((d->type & DATA_STOR) && d->name && section_deletebad(d->name)) {
        log_xfer("TEST %s (partial) debug_deletebad %s\n", t->account.user, d->name);
        {
          file_asuser who(t);
          unlink(d->name);
        }
        std::string dir = d->name, name;
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
          name = dir.substr(slash + 1);
          dir.resize(slash);
        }
        race_file_deleted(dir.c_str(), name.c_str());
        release_count(d);
        d->accounted = 1;
      } else {
        data_update_stats(d);
      }
      if (d->status & DATA_ST_ANNOUNCED) d->aborted = 1;
      d->handle = nullptr;
      d->type &= ~DATA_STOR;
      data_close(d);
      break;
    case WEFT_BUFFER_EMPTY:
      if (d->althandle && (d->type & (DATA_RETR | DATA_LIST)) && !must_wait_for_tls(d)) {
        t->account.idle = d->time = global_clock();  // blocks sent by sendfile() bring no WEFT_BINARY
        weft_enable_read(d->althandle);
      }
      break;
    case WEFT_BUFFER_USED:
      if (d->althandle && (d->type & (DATA_RETR | DATA_LIST))) weft_disable_read(d->althandle);
      break;
    case WEFT_BINARY:
      if (d->althandle) {
        t->account.idle = d->time = global_clock();
        // The file may open and the socket be read before data_connected
        // runs: the old contents go before the first block, never after.
        if (d->type & DATA_STOR) upload_begins(d);
        weft_output(d->althandle, line, size);
      }
      break;
    case WEFT_CONNECTION_SECURE_FAILED: secure_failed(d); break;
    case WEFT_CONNECTION_SECURE_ENABLED:
      if ((d->type & DATA_STOR) && d->althandle) upload_begins(d);  // before the first byte is read
      mark_pending(d);
      break;
    default: break;
  }
  return 0;
}

// ---- listings ----

int data_set_arguments(int flags, const char *options, int extra) {
  if (extra) flags ^= DIRLIST_DIRSIZE;
  int ls = 0;
  for (const char *p = options ? options : ""; *p; p++) {
    switch (*p) {
      case 'l':
        flags |= DIRLIST_LONG;
        if (ls++) flags |= DIRLIST_SORT_NAME;
        flags &= ~DIRLIST_SHORT;
        break;
      case '1':
        flags |= DIRLIST_SHORT;
        flags &= ~DIRLIST_LONG;
        break;
      case 'a': flags |= DIRLIST_SHOW_DOT; break;
      case 't': flags |= DIRLIST_SORT_DATE; break;
      case 'S': flags |= DIRLIST_SORT_SIZE; break;
      case 'N': flags |= DIRLIST_SORT_NAME; break;
      case 'X': flags |= DIRLIST_XML; break;
      case 'r': flags ^= DIRLIST_SORT_REVERSE; break;
      case 'R': flags ^= DIRLIST_RECURSIVE; break;
      case 'I': flags ^= DIRLIST_SORT_CASE; break;
      case 'D': flags ^= DIRLIST_SORT_DIRFIRST; break;
      case 'W': flags ^= DIRLIST_DIRSIZE; break;
      case 'G': flags ^= DIRLIST_GENRE; break;
      default: break;
    }
  }
  return flags;
}

namespace {

// LIST and NLST: the node of a listing of the argument's path, or null after a reply.
data_node *list_node(login_node *t, const char *options, const char *arg, int start_flags, bool expand) {
  std::string virt = join_path(t, arg);
  char path[1024];
  snprintf(path, sizeof(path), "%s", virt.c_str());
  if (virt.size() >= sizeof(path) || !file_pathchecklogin(t, path)) {
    socket_number(t, 581, "");
    return nullptr;
  }
  if (section_grouped(path) && !section_group_ismember(path, t)) {
    socket_number(t, 581, "required for this section");
    return nullptr;
  }
  std::string prefix = arg;
  if (expand && *arg) {
    size_t before = virt.size() - strlen(arg);
    if (char *e = section_expand(path)) {
      std::string ex = e;
      // the expanded path is real; the argument starts after the root and what came before it
      size_t root = section_rootfind(path) ? strlen(path) - strlen(section_rootfind(path)) : 0;
      if (ex.size() >= root + before) prefix = ex.substr(root + before);
    }
  }
  data_node *d = data_init(t, 0);
  if (!d) return nullptr;
  d->type |= DATA_LIST;
  d->sort_by = data_set_arguments(start_flags, options, (t->account.options & OPTION_EXTRA) != 0);
  struct stat st;
  bool is_dir = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  if (!is_dir) {
    size_t slash = prefix.rfind('/');
    prefix = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  } else if (!prefix.empty() && prefix.back() != '/') {
    prefix += '/';
  }
  d->name = mystrcpy(path);
  d->list_precat = prefix.empty() ? nullptr : mystrcpy(prefix.c_str());
  return d;
}

}  // namespace

data_node *data_list(login_node *t, char *options, char *path) {
  data_node *d = list_node(t, options, path ? path : "", DIRLIST_LONG, true);
  if (!d || (t->status & LOGIN_ST_STATLIST)) return d;
  if (!(d->type & DATA_PASV)) data_process(d);
  mark_pending(d);
  return d;
}

data_node *data_nlst(login_node *t, char *options, char *path) {
  data_node *d = list_node(t, options, path ? path : "", DIRLIST_SHORT, false);
  if (!d) return nullptr;
  if (!(d->type & DATA_PASV)) data_process(d);
  data_connected(d);
  return d;
}

int data_list_handler(weft_t node, void *user_data, int event, int size, char *line) {
  data_node *d = static_cast<data_node *>(user_data);
  if (!d) return 0;
  switch (event) {
    case WEFT_INPUT: {
      if (!line) return 0;
      dirlist_reply r = dirlist_reply_parse(line);
      if (r.kind == DIRLIST_REPLY_LINE) return 0;
      weft_set_handler(node, data_handler);
      weft_enable_read(node);
      if (r.kind == DIRLIST_REPLY_FILE) {  // only a listing file is opened and removed
        weft_t f = weft_open(r.text, O_RDONLY, 0444, WEFT_FLAG_FULFILL, d);
        d->althandle = f;
        if (f) {
          weft_set_handler(f, data_file_read_handler);
          if (must_wait_for_tls(d)) weft_disable_read(f);
        }
        unlink(r.text);
      } else {
        // An errno of three digits would make a four-digit reply: 550 then.
        socket_print(d->login, "5%02d %s\r\n", r.code >= 0 && r.code < 100 ? r.code : 50, r.text);
        data_close(d);
      }
      return 0;
    }
    case WEFT_CONNECTION_CLOSED:
    case WEFT_CONNECTION_LOST: dirlist_cancel(node); return data_handler(node, user_data, event, size, line);
    default: return data_handler(node, user_data, event, size, line);
  }
}

// ---- downloads and uploads ----

// The user's running transfers of one kind against his maximum (compared
// unsigned: 0 allows none); a refusal gets the 425 reply.
static bool limit_reached(login_node *t, int32_t &running, uint32_t max, const char *text) {
  if (running < 0) running = 0;
  if (static_cast<uint32_t>(running) < max) return false;
  close_waiting_pasv(t);
  socket_number(t, 425, text);
  return true;
}

data_node *data_retr(login_node *t, char *path) {
  if (t->quota && limit_reached(t, t->quota->num_active_retr, t->account.num_downloads, "download limit reached"))
    return nullptr;
  data_node *d = data_init(t, 0);
  if (!d) return nullptr;
  d->name = mystrcpy(path);
  if (file_isdir(t, d->name)) {
    socket_number(t, 550, "That is a directory");
    data_close(d);
    return nullptr;
  }
  d->type |= DATA_RETR;
  if (!(d->type & DATA_PASV)) data_process(d);
  log_xfer("RETR %s %s\n", t->account.user, d->name);
  if (quota_node *q = t->quota) {
    q->num_active_retr++;
    d->counted = 1;
  }
  mark_pending(d);
  return d;
}

data_node *data_stor(login_node *t, char *path, int append) {
  if (t->quota && limit_reached(t, t->quota->num_active_stor, t->account.num_uploads, "upload limit reached"))
    return nullptr;
  data_node *d = data_init(t, 0);
  if (!d) return nullptr;
  d->type |= DATA_STOR | (append ? DATA_APPE : 0);
  d->name = mystrcpy(path);
  if (section_lowercasefile(d->name)) {
    char *file = strrchr(d->name, '/');
    for (char *p = file ? file + 1 : d->name; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  }
  if (section_convertstorspace(d->name))
    for (char *p = d->name; *p; p++)
      if (*p == ' ') *p = '_';
  if (!(d->type & DATA_PASV)) data_process(d);
  if (file_stor(d, append ? 1 : 0) < 0) {
    // replied; the node ends with its socket's close event
    if (d->handle)
      weft_disconnect(d->handle);
    else
      data_close(d);
    return nullptr;
  }
  weft_set_handler(d->althandle, data_file_write_handler);
  weft_disable_read(d->althandle);
  log_xfer("STOR %s %s\n", t->account.user, d->name);
  if (quota_node *q = t->quota) {
    q->num_active_stor++;
    d->counted = 1;
  }
  mark_pending(d);
  return d;
}

int data_file_read_handler(weft_t node, void *user_data, int event, int size, char *line) {
  data_node *d = static_cast<data_node *>(user_data);
  if (!d) return 0;
  login_node *t = d->login;
  switch (event) {
    case WEFT_FILE_OPEN:
      weft_enable_binary(node);
      data_set_rate_out(d);
      if (moves_in_kernel(d)) weft_set_sendfile(node, d->handle);
      bulk_buffers(d);
      if (must_wait_for_tls(d)) weft_disable_read(node);
      announce(d);
      if (d->handle && socket_may_read(d)) weft_enable_read(d->handle);
      break;
    case WEFT_BINARY:
      t->account.idle = d->time = global_clock();
      if (d->handle) weft_output(d->handle, line, size);
      break;
    case WEFT_FILE_CLOSED:
      d->althandle = nullptr;
      if (d->handle) weft_close(d->handle);
      break;
    case WEFT_FILE_FAILED:
      d->althandle = nullptr;
      socket_print(t, "500 TRANSFER FAILED: %d:%s\r\n", size, line ? line : "");
      d->status &= ~DATA_ST_ANNOUNCED;
      if (d->handle) weft_close(d->handle);
      break;
    default: break;
  }
  return 0;
}

int data_file_write_handler(weft_t node, void *user_data, int event, int size, char *line) {
  data_node *d = static_cast<data_node *>(user_data);
  if (!d) return 0;
  login_node *t = d->login;
  switch (event) {
    case WEFT_FILE_OPEN: {
      std::string dir = d->name ? d->name : "", name;
      size_t slash = dir.rfind('/');
      if (slash != std::string::npos) {
        name = dir.substr(slash + 1);
        dir.resize(slash);
      }
      race_file_start(dir.c_str(), name.c_str());
      weft_enable_binary(node);
      weft_disable_read(node);
      if (d->handle && socket_may_read(d)) weft_enable_read(d->handle);
      data_set_rate_in(d);
      bulk_buffers(d);
      announce(d);
      d->bytes = 0;
      break;
    }
    case WEFT_BUFFER_USED:
      if (d->handle) weft_disable_read(d->handle);
      break;
    case WEFT_BUFFER_EMPTY:
      t->account.idle = d->time = global_clock();  // blocks spliced from the socket bring no WEFT_BINARY
      if (d->handle && (d->status & DATA_ST_CONNECTED) && socket_may_read(d)) weft_enable_read(d->handle);
      break;
    case WEFT_FILE_CLOSED:
      d->althandle = nullptr;
      if (d->handle) weft_close(d->handle);
      break;
    case WEFT_FILE_FAILED:
      // A file that cannot be written (disk full): no 226, no accounting, no credits.
      d->althandle = nullptr;
      d->failed = 1;
      socket_print(t, "500 TRANSFER FAILED: %d:%s\r\n", size, line ? line : "");
      d->status &= ~DATA_ST_ANNOUNCED;
      if (d->handle) weft_close(d->handle);
      break;
    default: break;
  }
  return 0;
}

// ---- rate caps ----

// A data socket's own cap, its user's rate group and the group of all users,
// for one direction.
static void set_caps(data_node *d, int own, int user, int total, void (*cap)(weft_t, int)) {
  login_node *t = d->login;
  if (!server_capping || !d->handle || (t->status & LOGIN_ST_NOCAP)) return;
  if (own) cap(d->handle, own);
  if (user) weft_group_add(d->handle, t->cap_group);
  if (total && data_global_rate_cap_group > 0) weft_group_add_outer(d->handle, data_global_rate_cap_group);
}

void data_set_rate_in(data_node *d) {
  set_caps(d, server_cap_upload, server_cap_user_upload, server_cap_total_upload, weft_rate_in);
}

void data_set_rate_out(data_node *d) {
  set_caps(d, server_cap_download, server_cap_user_download, server_cap_total_download, weft_rate_out);
}

// ---- the end of a node ----

void data_update_stats(data_node *d) {
  if (d->accounted) return;
  d->accounted = 1;
  if (!d->login || !d->login->quota) return;
  if (d->failed) {
    release_count(d);
    return;
  }
  if (d->type & DATA_RETR)
    quota_retr_close(d);
  else if (d->type & DATA_STOR)
    quota_stor_close(d);
}

void data_close(data_node *d) {
  if (!d) return;
  login_node *t = d->login;
  t->account.idle = global_clock();
  t->port_host = 0;
  t->port_port = 0;
  if (d->timer_handle) timers_cancel(static_cast<timers_t *>(d->timer_handle));
  if ((d->type & ~DATA_SSL) == DATA_PASV && t->waiting_for == WAIT_PASV) t->waiting_for = 0;
  if (d->type != DATA_RNFR) {
    if (d->handle) {
      weft_t h = d->handle;
      data_update_stats(d);
      d->handle = nullptr;
      weft_set_userdata(h, nullptr);
      weft_close(h);
    }
    if (d->althandle) {
      weft_t f = d->althandle;
      d->althandle = nullptr;
      weft_set_userdata(f, nullptr);
      weft_close(f);
    }
  }
  release_count(d);  // a node that was never accounted
  bool due = (d->status & DATA_ST_ANNOUNCED) != 0;
  bool aborted = d->aborted != 0;
  if (due && !aborted && (d->type & DATA_STOR) && d->name && section_filecheck(d->name)) {
    if (t->account.options & (OPTION_XDUPE2 | OPTION_XDUPE3)) race_xdupe(nullptr, t, 226, d->name);
    check_filebad(d);
  }
  t->data_active--;
  d->status = 0;
  free(d->name);
  free(d->list_precat);
  for (data_node **pp = &t->data; *pp; pp = &(*pp)->next) {
    if (*pp == d) {
      *pp = d->next;
      break;
    }
  }
  free(d);
  if (!due) return;
  if (aborted)
    socket_print(t, "426 Connection closed; transfer aborted.\r\n");
  else
    socket_number(t, 226, nullptr);
}

// ---- RNFR and RNTO ----

int data_rnfr(login_node *t, char *path) {
  if (data_findtype(t, DATA_RNFR)) {
    socket_print(t, "550 RNFR must be followed with RNTO, received two RNFR's!\r\n");
    return -1;
  }
  data_node *d = data_init(t, 1);
  if (!d) return -1;
  d->type = DATA_RNFR;
  d->status = 0;
  d->name = mystrcpy(path);
  struct stat st;
  if (file_pathcheck(d) && stat(d->name, &st) == 0) {
    socket_number(t, 350, nullptr);
    return 0;
  }
  socket_number(t, 550, last_component(d));
  data_close(d);
  return -1;
}

int data_rnto(login_node *t, char *path) {
  data_node *d = data_findtype(t, DATA_RNFR);
  if (!d) {
    socket_print(t, "550 Received RNTO without a previous RNFR!\r\n");
    return -1;
  }
  if (sfv_reserved_name(path2file(static_cast<const char *>(path)))) {
    socket_print(t, "553 %s: File name not allowed.\r\n", path2file(path));
    data_close(d);
    return -1;
  }
  char *from = d->name;
  d->name = mystrcpy(path);
  int ok = 0;
  if (file_pathcheck(d)) {
    // An own upload renamed to where it would have earned less gives the difference back.
    struct stat st;
    bool own = stat(from, &st) == 0 && S_ISREG(st.st_mode) && file_isowner(t, from);
    int64_t earned = own ? check_earned(t, from, static_cast<uint64_t>(st.st_size)) : 0;
    {
      file_asuser who(t);
      ok = rename(from, d->name) == 0;
    }
    if (ok && earned) {
      int64_t now = check_earned(t, d->name, static_cast<uint64_t>(st.st_size));
      if (now < earned) quota_stor_takeback(t, earned - now);
    }
  }
  socket_number(t, ok ? 250 : 550, last_component(d));
  free(from);
  data_close(d);
  return ok ? 0 : -1;
}
