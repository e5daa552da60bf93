// Throughput of the event library against a plain blocking loop, and the
// cost of one poll cycle with many idle handles.
#include "weft_core.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A connected TCP pair on loopback, both ends blocking.
bool tcp_pair(int *a, int *b) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len) < 0 || listen(l, 1) < 0)
    return false;
  *a = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*a, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) return false;
  *b = accept(l, nullptr, nullptr);
  close(l);
  return *b >= 0;
}

double plain_loop(size_t chunk, size_t total) {
  int a, b;
  if (!tcp_pair(&a, &b)) return 0;
  std::vector<char> out(chunk, 'x'), in(chunk);
  auto t0 = clock_type::now();
  for (size_t moved = 0; moved < total; moved += chunk) {
    size_t off = 0;
    while (off < chunk) {
      ssize_t n = write(a, out.data() + off, chunk - off);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
    off = 0;
    while (off < chunk) {
      ssize_t n = read(b, in.data() + off, chunk - off);
      if (n <= 0) return 0;
      off += static_cast<size_t>(n);
    }
  }
  double s = seconds_since(t0);
  close(a);
  close(b);
  return static_cast<double>(total) / s;
}

// The kernel's own pace: a writer process and a reader process, both blocking.
double plain_two_processes(size_t chunk, size_t total) {
  int a, b;
  if (!tcp_pair(&a, &b)) return 0;
  auto t0 = clock_type::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(b);
    std::vector<char> out(chunk, 'x');
    for (size_t moved = 0; moved < total;) {
      ssize_t n = write(a, out.data(), std::min(chunk, total - moved));
      if (n <= 0) _exit(1);
      moved += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(a);
  std::vector<char> in(chunk);
  size_t got = 0;
  while (got < total) {
    ssize_t n = read(b, in.data(), chunk);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  double s = seconds_since(t0);
  close(b);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(got) / s;
}

struct pump_state {
  std::vector<char> chunk;
  size_t total = 0, sent = 0, received = 0;
  int used = 0;
  weft_t sender = nullptr;
};

void pump(pump_state *p) {
  while (p->sent < p->total) {
    int n = static_cast<int>(std::min(p->chunk.size(), p->total - p->sent));
    int used = p->used;
    weft_output(p->sender, p->chunk.data(), n);
    p->sent += static_cast<size_t>(n);
    if (p->used != used) break;
  }
}

int sender_handler(weft_t, void *ud, int event, int, char *) {
  auto *p = static_cast<pump_state *>(ud);
  if (event == WEFT_BUFFER_USED)
    p->used++;
  else if (event == WEFT_BUFFER_EMPTY)
    pump(p);
  return 0;
}

int receiver_handler(weft_t, void *ud, int event, int size, char *) {
  if (event == WEFT_BINARY) static_cast<pump_state *>(ud)->received += static_cast<size_t>(size);
  return 0;
}

double weft_loop(size_t chunk, size_t total) {
  weft_buffersize(static_cast<unsigned>(chunk));
  int a, b;
  if (!tcp_pair(&a, &b)) return 0;
  pump_state p;
  p.chunk.assign(chunk, 'x');
  p.total = total;
  p.sender = connections_adopt(a, WEFT_TYPE_SOCKET, &p);
  weft_t r = connections_adopt(b, WEFT_TYPE_SOCKET, &p);
  weft_set_handler(p.sender, sender_handler);
  weft_set_handler(r, receiver_handler);
  weft_setbinary(r);
  weft_disable_read(p.sender);
  auto t0 = clock_type::now();
  pump(&p);
  while (p.received < total)
    if (weft_poll(0, 1) < 0) return 0;
  double s = seconds_since(t0);
  weft_disconnect(p.sender);
  weft_disconnect(r);
  weft_poll(0, 0);
  return static_cast<double>(total) / s;
}

int busy_handler(weft_t, void *ud, int event, int size, char *) {
  if (event == WEFT_BINARY) *static_cast<size_t *>(ud) += static_cast<size_t>(size);
  return 0;
}

void cycle_cost() {
  const int idle = 1000, busy = 10, cycles = 20000;
  weft_buffersize(1400);
  std::vector<int> raw;
  std::vector<weft_t> handles;
  size_t got = 0;
  for (int i = 0; i < idle + busy; i++) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) {
      perror("socketpair");
      return;
    }
    weft_t h = connections_adopt(sv[0], WEFT_TYPE_SOCKET, &got);
    weft_set_handler(h, busy_handler);
    weft_setbinary(h);
    handles.push_back(h);
    raw.push_back(sv[1]);
  }
  char msg[100];
  memset(msg, 'm', sizeof msg);
  double in_poll = 0;
  for (int c = 0; c < cycles; c++) {
    for (int i = 0; i < busy; i++)
      if (write(raw[static_cast<size_t>(i * 97 % (idle + busy))], msg, sizeof msg) < 0) return;
    auto t0 = clock_type::now();
    weft_poll(0, 1);
    in_poll += seconds_since(t0);
  }

  // The floor: poll() alone over the same descriptors.
  std::vector<pollfd> fds;
  for (weft_t h : handles) fds.push_back(pollfd{h->socket, POLLIN, 0});
  double bare = 0;
  char buf[1400];
  for (int c = 0; c < cycles; c++) {
    for (int i = 0; i < busy; i++)
      if (write(raw[static_cast<size_t>(i * 97 % (idle + busy))], msg, sizeof msg) < 0) return;
    auto t0 = clock_type::now();
    poll(fds.data(), fds.size(), 1000);
    for (auto &f : fds)
      if (f.revents & POLLIN)
        if (read(f.fd, buf, sizeof buf) < 0) return;
    bare += seconds_since(t0);
  }
  printf("one cycle, %d idle + %d busy handles: %.1f us (poll() and reads alone: %.1f us); %zu bytes read\n", idle,
         busy, in_poll / cycles * 1e6, bare / cycles * 1e6, got);
  for (weft_t h : handles) weft_disconnect(h);
  weft_poll(0, 0);
  for (int fd : raw) close(fd);
}

}  // namespace

int main() {
  if (weft_init() < 0) {
    printf("weft_init failed\n");
    return 1;
  }
  printf(
      "TCP loopback. weft: one process, a sender and a receiver handle in one poll loop.\n"
      "plain loop: one process, blocking write of a chunk, then blocking read of it.\n"
      "two processes: a blocking writer and a blocking reader (uses two CPUs).\n");
  const size_t chunks[] = {1400, 16384, 65536};
  for (size_t chunk : chunks) {
    size_t total = chunk < 16384 ? (256u << 20) : (1024u << 20);
    total -= total % chunk;
    double plain = plain_loop(chunk, total);
    double lib = weft_loop(chunk, total);
    double two = plain_two_processes(chunk, total);
    printf(
        "chunk %6zu: weft %7.1f MB/s, plain loop %7.1f MB/s, ratio %.2f;"
        " two processes %7.1f MB/s, ratio %.2f\n",
        chunk, lib / 1048576.0, plain / 1048576.0, plain > 0 ? lib / plain : 0.0, two / 1048576.0,
        two > 0 ? lib / two : 0.0);
  }
  cycle_cost();
  weft_free();
  return 0;
}
