// What listings may enter: the requester's groups as the listing helpers get them.
#include "list_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "data.h"
#include "groups.h"
#include "login.h"
#include "weft_core.h"
#include "weft_fixture.h"

namespace {

struct two_groups {
  group staff{}, other{};
  group_member alice{};
  group *saved = groups_head;
  two_groups() {
    strcpy(staff.name, "staff");
    strcpy(other.name, "other");
    strcpy(alice.name, "alice");
    staff.members = &alice;
    staff.next = &other;
    groups_head = &staff;
  }
  ~two_groups() { groups_head = saved; }
};

int some_handler(weft_t, void *, int, int, char *) { return 0; }

TEST(ListAccess, TheRequestersGroupsWhicheverConnectionAsks) {
  ASSERT_EQ(weft_init(), 0);
  two_groups groups;
  login_node t{};
  strcpy(t.account.user, "alice");
  t.status = LOGIN_ST_LOGGEDIN;
  data_node d{};
  d.login = &t;
  int peer;
  weft_t h = weft_test_adopt(nullptr, &peer);
  ASSERT_NE(h, nullptr);

  weft_set_handler(h, data_list_handler);  // LIST and NLST: the data socket
  EXPECT_STREQ(list_access_groups(h, &d), "staff");
  weft_set_handler(h, login_statlist_handler);  // STAT: the control connection
  EXPECT_STREQ(list_access_groups(h, &t), "staff");
  groups.other.members = &groups.alice;
  EXPECT_STREQ(list_access_groups(h, &t), "staff other");

  // Nobody known: no group's directory at all (an empty list, not "no check").
  t.status = 0;
  EXPECT_STREQ(list_access_groups(h, &t), "");
  t.status = LOGIN_ST_LOGGEDIN;
  weft_set_handler(h, some_handler);
  EXPECT_STREQ(list_access_groups(h, &t), "");
  EXPECT_STREQ(list_access_groups(nullptr, &t), "");
  weft_free();
  close(peer);
}

}  // namespace
