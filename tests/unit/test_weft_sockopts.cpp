// Socket options of library sockets: no Nagle delay on connections, and a
// listen queue that takes a crowd of clients at once.
#include "weft_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

namespace {

class SockOpts : public WeftTest {};

constexpr unsigned long kLoopback = 0x7F000001ul;

int nodelay(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) < 0) return -1;
  return v;
}

TEST_F(SockOpts, AcceptedAndConnectedSocketsSendAtOnce) {
  weft_rec lrec, crec, arec;
  int port = 0;
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, &lrec);
  ASSERT_NE(lst, nullptr);
  weft_set_handler(lst, weft_rec_handler);
  weft_t acc = nullptr;
  lrec.hook = [&](weft_t node, int event, int, char *) {
    if (event == WEFT_CONNECTION_NEW && !acc) {
      acc = weft_accept(node, 0, WEFT_FLAG_FULFILL, &arec, nullptr, nullptr);
      weft_set_handler(acc, weft_rec_handler);
    }
  };
  weft_t con = weft_connect("127.0.0.1", port, 0, 0, WEFT_FLAG_FULFILL, &crec);
  ASSERT_NE(con, nullptr);
  weft_set_handler(con, weft_rec_handler);
  ASSERT_TRUE(weft_test_run([&] { return acc && crec.count(WEFT_CONNECTION_CONNECTED) == 1; }));
  EXPECT_EQ(nodelay(weft_fileno(con)), 1);
  EXPECT_EQ(nodelay(weft_fileno(acc)), 1);
}

// Fifty clients connect before the server accepts any: every handshake
// completes (a queue of five would drop the later ones' SYNs).
TEST_F(SockOpts, ListenQueueTakesACrowd) {
  int port = 0;
  weft_t lst = weft_listen(&port, kLoopback, WEFT_FLAG_NONE, nullptr);
  ASSERT_NE(lst, nullptr);
  constexpr int kClients = 50;
  std::vector<pollfd> pfds;
  for (int i = 0; i < kClients; i++) {
    int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    pfds.push_back(pollfd{fd, POLLOUT, 0});
  }
  // the queue is on the server side: a handshake is done when the
  // server's SYN-ACK came back, long before any retransmission (1 s)
  int done = 0;
  for (int round = 0; round < 50 && done < kClients; round++) {
    poll(pfds.data(), pfds.size(), 10);
    done = 0;
    for (auto &p : pfds) {
      int err = -1;
      socklen_t len = sizeof err;
      if ((p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) done++;
    }
  }
  EXPECT_EQ(done, kClients);
}

}  // namespace
