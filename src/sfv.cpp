// Release states from SFV and MD5 lists. No release state is kept yet, so
// there is nothing to update or clean up.
#include "sfv.h"

int sfv_state_update(const char *, const char *, int) { return 0; }

void sfv_state_clean(const char *) {}
