// Shared pieces of the weft unit tests: an event recorder and real descriptors.
#pragma once
#include "weft_core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct weft_ev {
  int event;
  int size;
  std::string text;  // size bytes for data events, the text for others
  bool has_text;
};

// Records every event of the handles it is user data of; an optional hook
// runs inside the handler.
struct weft_rec {
  std::vector<weft_ev> events;
  std::function<void(weft_t, int, int, char *)> hook;

  int count(int event) const {
    int n = 0;
    for (const auto &e : events) n += e.event == event;
    return n;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto &e : events)
      if (e.event == WEFT_INPUT) out.push_back(e.text);
    return out;
  }
  std::string binary() const {
    std::string out;
    for (const auto &e : events)
      if (e.event == WEFT_BINARY) out += e.text;
    return out;
  }
};

inline int weft_rec_handler(weft_t node, void *user_data, int event, int size, char *line) {
  auto *r = static_cast<weft_rec *>(user_data);
  weft_ev e{event, size, std::string(), line != nullptr};
  if (line) {
    if (event == WEFT_BINARY || event == WEFT_INPUT)
      e.text.assign(line, static_cast<size_t>(size));
    else
      e.text = line;
  }
  r->events.push_back(e);
  if (r->hook) r->hook(node, event, size, line);
  return 0;
}

// A library handle on one end of a socket pair, with no handler yet; the other end stays raw
// (*peer, -1 and a null handle when no pair could be made).
inline weft_t weft_test_adopt(void *user_data, int *peer, int type = WEFT_TYPE_SOCKET) {
  int sv[2];
  *peer = -1;
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return nullptr;
  *peer = sv[1];
  return connections_adopt(sv[0], type, user_data);
}

// A working library handle on one end of a socket pair; the other end stays raw.
inline weft_t weft_test_pair(weft_rec *rec, int *peer, int type = WEFT_TYPE_SOCKET) {
  weft_t h = weft_test_adopt(rec, peer, type);
  if (h) weft_set_handler(h, weft_rec_handler);
  return h;
}

// Runs cycles until done() holds or max cycles passed; true when it held.
inline bool weft_test_run(const std::function<bool()> &done, int max = 200, int usec = 2000) {
  for (int i = 0; i < max; i++) {
    if (done()) return true;
    weft_poll(usec, 0);
  }
  return done();
}

// Takes the library's reports while it lives; the hook before it comes back
// at its end.
struct weft_log_rec {
  struct entry {
    int kind, err, status;
    std::string text;
  };
  std::vector<entry> entries;

  weft_log_rec() : before(weft_set_log_hook(take)) { current() = this; }
  ~weft_log_rec() {
    current() = nullptr;
    weft_set_log_hook(before);
  }
  weft_log_rec(const weft_log_rec &) = delete;
  weft_log_rec &operator=(const weft_log_rec &) = delete;

  // The texts of the reports of one kind, one after the other.
  std::string text(int kind = WEFT_LOG_LINE) const {
    std::string out;
    for (const auto &e : entries)
      if (e.kind == kind) out += e.text;
    return out;
  }

 private:
  weft_log_hook_t before;
  static weft_log_rec *&current() {
    static weft_log_rec *r = nullptr;
    return r;
  }
  static void take(const weft_log_entry *e) {
    if (current()) current()->entries.push_back({e->kind, e->err, e->status, e->text});
  }
};

inline void weft_test_write(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
}

// Reads whatever the raw end holds now, without waiting.
inline std::string weft_test_drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline int weft_test_count_handles() {
  int n = 0;
  weft_find(
      [](weft_t, void *a, void *) {
        ++*static_cast<int *>(a);
        return 1;
      },
      &n, nullptr);
  return n;
}

// A directory of its own under /tmp, removed with everything in it when the
// fixture that holds it goes.
class weft_test_dir {
 public:
  explicit weft_test_dir(const char *prefix) {
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(t.data())) path = t;
  }
  ~weft_test_dir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  weft_test_dir(const weft_test_dir &) = delete;
  weft_test_dir &operator=(const weft_test_dir &) = delete;
  std::string path;  // empty when it could not be made
};

class WeftTest : public ::testing::Test {
 protected:
  void SetUp() override {
    weft_buffersize(1400);
    weft_outlimit(262144);
    ASSERT_EQ(weft_init(), 0);
  }
  void TearDown() override {
    weft_free();
    for (int fd : fds) close(fd);
  }
  int keep(int fd) {
    fds.push_back(fd);
    return fd;
  }
  std::vector<int> fds;
};
