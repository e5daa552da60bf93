// FTP commands for TLS, client modes and features.
#include "login_tls.h"

#include <cstring>

#include "file.h"
#include "help.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "section.h"
#include "socket.h"
#include "weft.h"

#include "remote.h"

namespace {

// Buffer size with the terminator included, so checked_path takes paths of at most 1023
// characters.
constexpr int PATH_MAX_LEN = 1024;

// Relayed when a held PRET takes it or the working directory lies in a remote section.
bool relayed(login_node *t, remote_enum_t command) { return remote_wants(t, command, t->cwd) != 0; }
bool remote_path(const char *path) { return section_remote(path) != nullptr; }
void relay(login_node *t, remote_enum_t command, char *arg) { remote_relay(t, command, arg); }
void forget_pret(login_node *t) { remote_clearpret(t); }

// The argument as a real path in buf; false when it is empty, too long or refused.
bool checked_path(login_node *t, const char *arg, char *buf) {
  size_t n = strlen(arg);
  // Callers pass buffers of PATH_MAX_LEN bytes. A path of 1023 characters copies 1024 bytes and
  // just fits; one more would overrun them.
  if (n == 0 || n >= PATH_MAX_LEN) return false;
  memcpy(buf, arg, n + 1);
  return file_pathchecklogin(t, buf) != 0;
}

struct auth_mechanism {
  const char *name;
  int (*start)(login_node *t);
};

// login_auth walks this table, so a new row is enough to accept another name. All rows share one
// start function.
const auth_mechanism auth_mechanisms[] = {
    {"TLS", login_tls_auth},
    {"TLS-C", login_tls_auth},
    {"SSL", login_tls_auth},
};

// CCSN and SSCN: the server as TLS client on transfer data connections.
int client_mode(login_node *t, char *args, int bit, remote_enum_t command, const char *verb) {
  // With no argument nothing is changed or relayed, and the reply below just tells the current
  // mode.
  if (*args) {
    // Comes before the word is parsed: a relayed command goes out with its argument unchecked, and
    // the local mode bit stays as it was.
    if (relayed(t, command)) {
      relay(t, command, args);
      return 0;
    }
    char *cursor = args;
    char *word = digtoken(&cursor, " ");
    if (!word || (mystrccmp(word, "ON") != 0 && mystrccmp(word, "OFF") != 0)) {
      socket_print(t, "504 %s must be ON or OFF, not %s\r\n", verb, word ? word : "");
      return 0;
    }
    // Only ON and OFF get this far, so the second letter decides: N or n means on, F means off.
    bool on = word[1] == 'N' || word[1] == 'n';
    if (on)
      t->mode |= bit;
    else
      t->mode &= ~bit;
    consolef("[login] %s %s\n", verb, on ? "ON" : "OFF");
  }
  // Read back from the stored bit, so one reply serves both a change and a query: after ON it is
  // "200 Client Mode".
  socket_print(t, "200 %s Mode\r\n", (t->mode & bit) ? "Client" : "Server");
  return 0;
}

}  // namespace

int login_tls_auth(login_node *t) {
  if (weft_ssl_set(t->handle, WEFT_SSL_SERVER) == 1)
    socket_print(t, "234 Attempting TLS connection\r\n");
  else
    socket_number(t, 500, "AUTH");
  return 0;
}

int login_auth(login_node *t, char *args) {
  char *cursor = args;
  char *word = digtoken(&cursor, " ");
  if (!word) return help_commands(t, "AUTH");
  for (const auth_mechanism &m : auth_mechanisms)
    if (mystrccmp(word, m.name) == 0) return m.start(t);
  socket_number(t, 500, "AUTH");
  return 0;
}

// The size argument is ignored, so any value gets 200 as long as TLS is already enabled on the
// control connection.
int login_pbsz(login_node *t, char *) {
  if (!weft_ssl_enabled(t->handle)) {
    socket_number(t, 500, "PBSZ");
    return 0;
  }
  consolef("[login] PBSZ\n");
  socket_print(t, "200 OK\r\n");
  return 0;
}

int login_prot(login_node *t, char *args) {
  // Blanks are skipped first so that an argument of spaces alone gets the help text. The
  // comparisons further down use word without a null test and rely on this.
  char *cursor = args;
  while (*cursor == ' ') cursor++;
  if (!*cursor) {
    help_commands(t, "PROT");
    return 0;
  }
  // Tested before the TLS check, so a relayed PROT goes out even when this control connection has
  // no TLS, and LOGIN_ST_SECUREDATA keeps its value.
  if (relayed(t, REMOTE_CMD_PROT)) {
    relay(t, REMOTE_CMD_PROT, args);
    return 0;
  }
  if (!weft_ssl_enabled(t->handle)) {
    socket_number(t, 500, "PROT");
    return 0;
  }
  char *word = digtoken(&cursor, " ");
  if (mystrccmp(word, "P") == 0)
    t->status |= LOGIN_ST_SECUREDATA;
  else if (mystrccmp(word, "C") == 0)
    t->status &= ~LOGIN_ST_SECUREDATA;
  else {
    socket_print(t, "504 PROT must be P or C, not %s\r\n", word);
    return 0;
  }
  consolef("[login] PROT %c\n", word[0]);
  socket_print(t, "200 OK\r\n");
  return 0;
}

int login_ccsn(login_node *t, char *args) { return client_mode(t, args, MODE_CCSN, REMOTE_CMD_CCSN, "CCSN"); }

int login_sscn(login_node *t, char *args) { return client_mode(t, args, MODE_SSCN, REMOTE_CMD_SSCN, "SSCN"); }

int login_feat(login_node *t, char *) {
  socket_print(t, "211-Features supported\r\n");
  socket_print(t, " MDTM\r\n");
  socket_print(t, " REST STREAM\r\n");
  socket_print(t, " SIZE\r\n");
  socket_print(t, " PRET\r\n");
  if (weft_ssl_server_ready()) {  // no AUTH to offer without a certificate
    socket_print(t, " AUTH TLS\r\n");
    socket_print(t, " CCSN\r\n");
    socket_print(t, " SSCN\r\n");
  }
  // Listed whatever the settings; either of the two account options is enough for "(Enabled)".
  socket_print(t, " XDUPE %s\r\n", (t->account.options & (OPTION_XDUPE2 | OPTION_XDUPE3)) ? "(Enabled)" : "(Disabled)");
  socket_print(t, "211 End\r\n");
  return 0;
}

int login_clnt(login_node *t, char *args) {
  log_user("%s uses client %s\n", t->account.user, args);
  socket_print(t, "200 Noted.\r\n");
  return 0;
}

// Sorts the announced command into four cases. RETR, STOR and APPE need a valid path, LIST and
// NLST can fall back on the working directory, STOU is refused, and other words just get 200. A
// transfer that leads to a remote section is handed to remote_relay_pret.
int login_pret(login_node *t, char *args) {
  char *cursor = args;
  char *word = misc_digtoken(&cursor, " \r\n");
  if (!word) {
    socket_number(t, 1503, "Bad sequence of commands");
    return 0;
  }
  char key[6];
  help_get4letter(word, key);
  // Without a path the empty string makes checked_path fail, which is an error for RETR but not
  // for LIST.
  const char *path = cursor ? cursor : "";
  char buf[PATH_MAX_LEN];
  remote_enum_t transfer = memcmp(key, "RETR", 4) == 0   ? REMOTE_CMD_RETR
                           : memcmp(key, "STOR", 4) == 0 ? REMOTE_CMD_STOR
                           : memcmp(key, "APPE", 4) == 0 ? REMOTE_CMD_APPE
                           : memcmp(key, "LIST", 4) == 0 ? REMOTE_CMD_LIST
                           : memcmp(key, "NLST", 4) == 0 ? REMOTE_CMD_NLST
                                                         : REMOTE_CMD_NONE;
  if (transfer == REMOTE_CMD_RETR || transfer == REMOTE_CMD_STOR || transfer == REMOTE_CMD_APPE) {
    if (!checked_path(t, path, buf)) {
      socket_number(t, 1503, "Missing path argument, or invalid path");
      return 0;
    }
    if (remote_path(buf)) {
      remote_relay_pret(t, transfer, buf);
      return 0;
    }
  } else if (transfer != REMOTE_CMD_NONE) {
    // A valid path alone decides, even when the working directory is remote. An empty, overlong or
    // refused one falls through to the working directory, so a bare "PRET LIST" inside a remote
    // section is relayed with a null path.
    if (checked_path(t, path, buf)) {
      if (remote_path(buf)) {
        remote_relay_pret(t, transfer, buf);
        return 0;
      }
    } else if (remote_path(t->cwd)) {
      remote_relay_pret(t, transfer, nullptr);
      return 0;
    }
  } else if (memcmp(key, "STOU", 4) == 0) {
    socket_number(t, 1503, "PRET failed as command not implemented");
    return 0;
  } else {
    // No transfer was announced, so a PRET already held stays in force.
    socket_number(t, 200, nullptr);
    return 0;
  }
  // Only transfers that stay local get here. An earlier PRET for a remote path must go, or
  // relayed() could still send the next command to the remote side.
  forget_pret(t);
  socket_number(t, 200, "PRET (local)");
  return 0;
}
