// Period resets and idle kicks. Sessions and the transfer counters are not
// kept yet, so there is nothing to reset or kick; the requests are dropped.
#include "quota.h"

void quota_top_clear() {}
void quota_timecheck() {}
