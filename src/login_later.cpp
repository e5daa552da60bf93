// Weak stand-ins for entry points of modules not in the tree yet; the
// modules' own definitions replace them at link time.
#include "login_later.h"

#define LATER __attribute__((weak))

// No data connections exist yet, so none is ever closed or started.
LATER void data_close(data_node *) {}
LATER void data_connected(data_node *) {}

// No relay connections yet.
LATER void remote_release(login_node *) {}

// No custom SITE commands run yet: every word is unknown to them.
LATER int sitecust_site_do(login_node *, char *) { return -1; }
LATER void sitecust_exit(sitecust_exec *) {}
LATER void sitecust_disable_read(sitecust_exec *) {}
LATER void sitecust_enable_read(sitecust_exec *) {}

// No listing helpers answer on control connections yet.
LATER void dirlist_cancel(weft_t) {}
