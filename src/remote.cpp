// Relay of remote sections. No relay connection is opened yet, so there is
// never one left to end.
#include "login.h"
#include "login_later.h"

void remote_release(login_node *t) { t->remote_slave = nullptr; }
