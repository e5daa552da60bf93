// A session whose control connection is one end of a socket pair, for the reply tests.
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connections.h"
#include "global.h"
#include "quota.h"
#include "login.h"
#include "weft.h"
#include "weft_core.h"
#include "weft_fixture.h"

// A socket handle for user_data on one end of a pair; *peer gets the other end, non-blocking.
inline weft_t reply_pair(void *user_data, int *peer) {
  weft_t h = weft_test_adopt(user_data, peer);
  if (*peer >= 0) fcntl(*peer, F_SETFL, fcntl(*peer, F_GETFL) | O_NONBLOCK);
  return h;
}

// Everything the peer end received, running cycles while the handle live() gives still has
// output queued; live() gives null once the handle is gone.
template <class Live>
std::string reply_drain(int peer, Live live) {
  std::string out;
  for (int round = 0; round < 50; round++) {
    char buf[65536];
    ssize_t n;
    while ((n = read(peer, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    weft_t h = live();
    if (!h || weft_queued(h) == 0) break;
    weft_poll(1000, 0);
  }
  return out;
}

struct reply_session {
  login_node login{};
  int peer = -1;

  reply_session() { login.handle = reply_pair(&login, &peer); }
  ~reply_session() {
    weft_free();
    if (peer >= 0) close(peer);
  }
  reply_session(const reply_session &) = delete;
  reply_session &operator=(const reply_session &) = delete;

  // Everything written to the connection so far.
  std::string take() {
    return reply_drain(peer, [this] { return login.handle; });
  }
};

// The lines of a reply, each with its CR LF.
inline std::vector<std::string> reply_lines(const std::string &s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(s.substr(start));
      break;
    }
    lines.push_back(s.substr(start, end + 2 - start));
    start = end + 2;
  }
  return lines;
}

// A quota record held for the fixture session, as if the quota file were open.
struct held_quota {
  quota_node node{};
  char *saved_file;
  explicit held_quota(login_node &login) : saved_file(server_quotafile) {
    server_quotafile = const_cast<char *>("quota.test");
    login.account.offset = 3 * USER_RECORD_SIZE;
    node.offset = 3 * QUOTA_RECORD_SIZE;
    node.ref_count = 1;
    node.next = quota_node_head;
    quota_node_head = &node;
  }
  ~held_quota() {
    for (quota_node **pp = &quota_node_head; *pp; pp = &(*pp)->next)
      if (*pp == &node) {
        *pp = node.next;
        break;
      }
    server_quotafile = saved_file;
  }
};

// Visible columns of a line: escape sequences and the CR LF do not count.
inline size_t visible_width(const std::string &line) {
  size_t n = 0;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '\33') {
      while (i < line.size() && line[i] != 'm') i++;
      continue;
    }
    if (line[i] == '\r' || line[i] == '\n') continue;
    n++;
  }
  return n;
}
