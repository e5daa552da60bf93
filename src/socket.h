// Replies on a session's control connection: the server address, raw lines and the numbered reply table.
// Results: replies give what weft_output gave, or 0 when nothing was sent; socket_load ends the
// process when the host has no address (start-up only).
#pragma once
#include <cstdint>
#include <ctime>

struct login_node;

// Record of the dupe replies 1553 and 6200.
struct dupe_node {
  char filename[48];
  char username[14];
  uint32_t filesize;  // bytes; DUPE_DIRECTORY marks a directory
  time_t time;
  int flags;
};
constexpr uint32_t DUPE_DIRECTORY = (uint32_t)-2;

void socket_load();  // works out localhost and localhost_a
int socket_print(login_node *login, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Numbered replies: the text is the reply's argument (null: none); the dupe
// replies 1553 and 6200 take their record, the colour user card 211 the
// session or record it shows. Given another argument, those codes send what
// they send without one.
int socket_number(login_node *login, int code, const char *text);
int socket_number(login_node *login, int code, const dupe_node &dupe);
int socket_number(login_node *login, int code, const login_node &card);
