// Stand-in for the session lookups until the session module lands; that
// module replaces this file.
#include "login.h"

login_node *login_isloggedin(const char *) { return nullptr; }
