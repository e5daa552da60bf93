// RFC 1413 ident client.
// Results: ident_parse gives 1 or 0; the rest return nothing or, as handlers, follow weft.
#pragma once
#include <cstdint>
#include <ctime>

#include "weft.h"

struct login_node;

constexpr int IDENT_PORT = 113;
constexpr int IDENT_GIVEUP = 10;  // seconds a query may wait

// One running query, newest first.
struct ident_node {
  weft_t handle;    // connection to the client's port 113; null once closed
  char *reply;      // the session's ident field; null once the session went
  uint32_t ident;   // the client's address, host order
  int ident_port;   // 113
  int local_port;   // the client's port of the control connection
  int remote_port;  // the server's port of the control connection
  time_t time;      // when the query started
  ident_node *next;
};

extern ident_node *ident_node_head;

void ident_init();                               // prepares the ident client
void ident_request(login_node *t, char *field);  // starts a query for a new connection ("NONE" without useident)
int ident_handler(weft_t node, void *user_data, int event, int size, char *line);  // query connection events
void ident_close(ident_node *node);  // ends a query and delivers its result
void ident_timeout();                // gives up at most one query that waited more than 10 seconds
void ident_remove(char *field);      // detaches every query that would write into field
int ident_parse(const char *line, int local_port, int remote_port, char *out, int size);  // 1 and the user id, or 0
