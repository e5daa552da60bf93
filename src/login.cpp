// Listener, sessions and command dispatch.
#include "login.h"

#include <cstring>
#include <ctime>

#include "global.h"
#include "groups.h"
#include "irc.h"
#include "log.h"
#include "main.h"
#include "weft.h"

weft_t login_listen_handle = nullptr;
login_node *login_remove_list = nullptr;
int login_abort_loop = 0;

// Control connections are refused until the session layer is built.
int login_handler(weft_t node, void *, int event, int, char *) {
  if (event == WEFT_CONNECTION_CONNECTED) {
    weft_printf(node, "421 Service not available.\r\n");
    weft_close(node);
  }
  return 0;
}

int login_listen_handler(weft_t node, void *, int event, int size, char *line) {
  switch (event) {
    case WEFT_CONNECTION_NEW: {
      consolef("[listen] New connection\n");
      weft_t conn = weft_accept(node, 0, WEFT_FLAG_FULFILL, nullptr, nullptr, nullptr);
      if (conn) weft_set_handler(conn, login_handler);
      break;
    }
    case WEFT_CONNECTION_LOST:
      consolef("[listen] lost listening socket? %d:%s\n", size, line ? line : "");
      [[fallthrough]];
    case WEFT_CONNECTION_CLOSED: {
      consolef("[listen] connection closed");
      login_listen_handle = nullptr;
      time_t now = weft_global_time;
      log_user("Server shutdown %s\n", ctime(&now));
      consolef("STOP");
      irc_announce_stop();
      irc_free();
      io_exit = 1;
      break;
    }
    default: break;
  }
  return 0;
}

void login_listen() {
  int port = server_port;
  unsigned long iface = server_bindif ? weft_addr(server_bindif) : 0;
  if (iface == 0xFFFFFFFFul) iface = 0;
  login_listen_handle = weft_listen(&port, iface, 0, nullptr);
  if (!login_listen_handle) {
    consolef("Failed to open listening socket\n");
    io_exit = 1;
    return;
  }
  weft_set_handler(login_listen_handle, login_listen_handler);
  time_t now = weft_global_time;
  log_user("\nServer started  %s", ctime(&now));
  consolef("[login] listen socket open - Server Started\n");
  irc_announce_start();
}

void login_listen_free() {
  if (login_listen_handle) weft_close(login_listen_handle);
}

void login_loop() {}

void login_free_removed() {
  while (login_remove_list) {
    login_node *n = login_remove_list;
    login_remove_list = n->next;
    memset(static_cast<void *>(n), 0xFF, sizeof *n);
    delete n;
  }
}

const char *login_gid_lookup(int gid) { return group_findname_bygid(gid - server_useridstart); }
