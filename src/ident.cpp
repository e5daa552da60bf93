// RFC 1413 ident client: one query per control connection when useident is on.
#include "ident.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "global.h"
#include "log.h"
#include "login.h"
#include "misc.h"

// Asks the client's host who owns the control connection and writes the answer into the session's
// field. ident_request links a node into this list and connects; ident_handler sends the port pair
// and parses the first line that comes back. Answer, failure and timeout all end in ident_close,
// which reports through login_ident_reply and frees the node.
ident_node *ident_node_head = nullptr;

namespace {

void set_none(char *field) { snprintf(field, USER_IDENT_MAX + 1, "%s", "NONE"); }

void unlink_node(ident_node *node) {
  for (ident_node **pp = &ident_node_head; *pp; pp = &(*pp)->next)
    if (*pp == node) {
      *pp = node->next;
      return;
    }
}

}  // namespace

void ident_init() {}

// field must stay valid until the result is delivered or ident_remove is called. Without useident
// it becomes "NONE" at once and login_ident_reply is not called.
void ident_request(login_node *t, char *field) {
  if (!server_useident) {
    set_none(field);
    return;
  }
  ident_node *node = static_cast<ident_node *>(calloc(1, sizeof(ident_node)));
  if (!node) {
    perror("ident_request(malloc())");
    set_none(field);
    return;
  }
  unsigned long peer = 0, local = 0;
  int peer_port = 0, local_port = 0;
  weft_getpeername(t->handle, &peer, &peer_port);
  weft_getsockname(t->handle, &local, &local_port);
  node->reply = field;
  node->ident = static_cast<uint32_t>(peer);
  node->ident_port = IDENT_PORT;
  // The ports are swapped because the query is worded from the ident server's side: a client on
  // port 50000 connected to port 21 is asked about as "50000,21".
  node->local_port = peer_port;
  node->remote_port = local_port;
  node->time = global_clock();
  // An empty field means no answer yet; ident_close turns it into "NONE".
  field[0] = 0;
  node->next = ident_node_head;
  ident_node_head = node;
  node->handle = weft_connect(weft_ntoa(peer), IDENT_PORT, 0, 0, WEFT_FLAG_FULFILL, node);
  if (node->handle)
    weft_set_handler(node->handle, ident_handler);
  else
    ident_close(node);
}

// With ports 50000 and 21, "50000, 21 : USERID : UNIX : joe" gives "joe". An ERROR reply or other
// ports give 0 and leave out untouched.
int ident_parse(const char *line, int local_port, int remote_port, char *out, int size) {
  unsigned a = 0, b = 0;
  char uid[10] = {};
  if (strlen(line) >= 256) return 0;
  if (sscanf(line, "%u , %u : USERID :%*[^:]:%9s", &a, &b, uid) != 3) return 0;
  if (a != static_cast<unsigned>(local_port) || b != static_cast<unsigned>(remote_port)) return 0;
  chop(uid);
  // The answer goes into ident@address texts matched against patterns: an "@"
  // or a control byte would let the peer choose what the address part says.
  if (!uid[0]) return 0;
  for (const unsigned char *p = reinterpret_cast<unsigned char *>(uid); *p; p++)
    if (!isgraph(*p) || *p == '@') return 0;
  snprintf(out, static_cast<size_t>(size), "%s", uid);
  return 1;
}

int ident_handler(weft_t handle, void *user_data, int event, int size, char *line) {
  ident_node *node = static_cast<ident_node *>(user_data);
  if (!node) return 0;
  switch (event) {
    case WEFT_CONNECTION_CONNECTED:
      weft_printf(handle, "%u,%u\r\n", static_cast<unsigned>(node->local_port),
                  static_cast<unsigned>(node->remote_port));
      break;
    case WEFT_INPUT:
      if (node->reply && line) ident_parse(line, node->local_port, node->remote_port, node->reply, 12);
      ident_close(node);  // only the first line counts
      break;
    case WEFT_CONNECTION_LOST:
      consolef("[ident] %p/%p connection failed %d:%s\n", static_cast<void *>(handle), user_data, size,
               line ? line : "");
      [[fallthrough]];
    case WEFT_CONNECTION_CLOSED:
      // The connection is already gone, so ident_close must not close it again.
      node->handle = nullptr;
      ident_close(node);
      break;
    default: break;
  }
  return 0;
}

void ident_close(ident_node *node) {
  if (node->handle) {
    // Detached first, so that a late event on the handle cannot reach the freed node.
    weft_set_userdata(node->handle, nullptr);
    weft_set_handler(node->handle, weft_userinput);
    weft_close(node->handle);
    node->handle = nullptr;
  }
  if (char *field = node->reply) {
    node->reply = nullptr;
    if (!field[0]) set_none(field);
    login_ident_reply(field);
  }
  unlink_node(node);
  free(node);
}

void ident_timeout() {
  time_t t = global_clock();
  for (ident_node *node = ident_node_head; node; node = node->next) {
    // A query started at 100 is kept at 110 and ended at 111.
    if (node->time + IDENT_GIVEUP >= t) continue;
    consolef("Timeout from %s %d\n", weft_ntoa(node->ident), node->local_port);
    if (node->reply) set_none(node->reply);
    ident_close(node);
    // ident_close has freed node, so the loop cannot go on to node->next.
    return;
  }
}

// The query itself runs on; ident_close then skips the delivery.
void ident_remove(char *field) {
  for (ident_node *node = ident_node_head; node; node = node->next)
    if (node->reply == field) node->reply = nullptr;
}
