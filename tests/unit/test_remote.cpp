// Relay of remote sections: which lines end a reply, and paths of the remote tree.
#include "remote.h"

#include <gtest/gtest.h>

#include <string>

#include "global.h"

namespace {

TEST(RemoteReplyCode, LinesThatEndAReply) {
  struct {
    const char *lines[4];
    int codes[4];
  } const cases[] = {
      {{"220 ready", nullptr}, {220}},
      {{"220-hello", "  220 indented", "220 ready", nullptr}, {0, 0, 220}},
      // Inside a multi-line reply only its own code and a blank end it.
      {{"250-first", "200 looks final", "250-still open", "250 done"}, {0, 0, 0, 250}},
      {{"2200 four digits", "22 short", "abc text", "220"}, {0, 0, 0, 0}},
      {{"", "000 zero", "999 top", nullptr}, {0, 0, 999}},
  };
  for (const auto &c : cases) {
    int open = 0;
    for (int i = 0; i < 4 && c.lines[i]; i++) EXPECT_EQ(remote_reply_code(&open, c.lines[i]), c.codes[i]) << c.lines[i];
    EXPECT_EQ(open, 0) << c.lines[0];
  }
  int open = 0;
  EXPECT_EQ(remote_reply_code(&open, nullptr), 0);
}

TEST(RemotePath, BelowTheServedRoot) {
  char root[] = "/srv/ftp";
  char *saved = server_usechroot;
  server_usechroot = root;
  std::string out;
  for (auto [real, remote] :
       {std::pair{"/srv/ftp/mp3/x.mp3", "/mp3/x.mp3"}, std::pair{"/srv/ftp", "/"}, std::pair{"/srv/ftp//a", "/a"}}) {
    remote_path(real, out);
    EXPECT_EQ(out, remote) << real;
  }
  server_usechroot = saved;
}

}  // namespace
