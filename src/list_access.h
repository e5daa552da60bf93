// What listings may enter: the served root and the requester's private group directories.
// Results: lookups give a text, or null when there is none.
#pragma once
#include "weft.h"

void list_access_setup();  // hands the root, grouppath and the lookup to the listing helpers
const char *list_access_groups(weft_t handle, void *user_data);  // the requesting session's groups, blank-separated
