// The type and status texts of data connections in SITE TCPSTAT.
#include "site_status.h"

#include <gtest/gtest.h>

#include <string>

#include "data_record.h"

TEST(SiteStatus, TypeAndStatusTextsJoinTheSetBitsInOrder) {
  struct {
    int bits;
    const char *type, *status;
  } const cases[] = {
      {0, "", ""},
      {DATA_PASV, "p", ""},
      {DATA_RETR | DATA_PASV | DATA_FREE, "RETRpf", "NEWL"},
      {DATA_STOR | DATA_APPE | DATA_SSL, "STOR", "+m+a"},  // APPE and SSL have no type text
      {0x1 | 0x8 | 0x10 | 0x80 | 0x8000, "LISTCHEKNLSTRENAq", "LOGNACTV"},
      {DATA_ST_CONNECTED | DATA_ST_PENDING | DATA_ST_ANNOUNCED, "RENA", "ACTV"},
      {0x1 | 0x2 | 0x4 | 0x100, "LISTRETRSTOR", "LOGNNEWL+m+a"},
  };
  for (const auto &c : cases) {
    std::string type = data_type(c.bits);
    EXPECT_EQ(type, c.type) << c.bits;
    EXPECT_STREQ(data_status(c.bits), c.status) << c.bits;
  }
}
