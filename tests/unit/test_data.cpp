// Replies of a data node that the list helper answered with an error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data.h"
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
