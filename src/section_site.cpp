// SITE SECTION: the screen of the section of the session's current directory.
#include "section.h"

#include "login.h"
#include "socket.h"

int section_site_section(login_node *login, char *args) {
  (void)args;
  char buf[4096];
  section_screen(login ? login->cwd : nullptr, buf, sizeof buf);
  socket_print(login, "%s", buf);
  return 0;
}
