// Replies of a data node that the list helper answered with an error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data.h"
#include "global.h"
#include "reply_fixture.h"

TEST(DataListReply, HelperErrorsBecomeThreeDigitReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {":2 No such file or directory", "502 No such file or directory\r\n"},
      {":13 Permission denied", "513 Permission denied\r\n"},
      {":110 Connection timed out", "550 Connection timed out\r\n"},  // never a four-digit code
      {":0 -0 Parse Error: no flags field", "500 -0 Parse Error: no flags field\r\n"},
      {":0 /etc/passwd", "500 /etc/passwd\r\n"},  // only a listing file is opened
      {":5", "505 \r\n"},
  };
  for (const auto &[line, want] : cases) {
    reply_session s;
    data_node *d = data_init(&s.login, 1);
    ASSERT_NE(d, nullptr);
    d->type = DATA_LIST;
    std::string copy = line;
    data_list_handler(nullptr, d, WEFT_INPUT, static_cast<int>(copy.size()), copy.data());
    EXPECT_EQ(s.take(), want) << "helper line " << line;
    EXPECT_EQ(s.login.data, nullptr) << "the node is closed after " << line;
  }
}

// A passive range counts only when both ends lie in 1..65535 and the first is below the last.
TEST(DataPassive, RangeIsTakenOnlyWhenSound) {
  struct {
    int start, end;
    bool sound;
  } const cases[] = {
      {600, 700, true},  {1, 65535, true},    {0, 0, false},    {600, 600, false},
      {700, 600, false}, {600, 65536, false}, {-5, 700, false}, {600, 0, false},
  };
  for (const auto &c : cases) {
    server_data_pasv_start = c.start;
    server_data_pasv_end = c.end;
    int first = -1, last = -1;
    EXPECT_EQ(data_pasv_range(&first, &last), c.sound ? 1 : 0) << c.start << "-" << c.end;
    if (c.sound) {
      EXPECT_EQ(first, c.start);
      EXPECT_EQ(last, c.end);
    }
  }
  server_data_pasv_start = server_data_pasv_end = 0;
}
