// Release states from SFV and MD5 lists. No release state is kept yet, so
// there is nothing to load, update or clean up.
#include "sfv.h"

sfv_state *sfv_file_load(const char *) { return nullptr; }

const char *sfv_state_crc(const char *, const char *) { return nullptr; }

int sfv_state_update(const char *, const char *, int) { return 0; }

void sfv_state_create(const char *, const char *, const char *, const char *) {}

void sfv_state_clean(const char *) {}

void sfv_incomplete(const char *, int) {}

void sfv_release_forget(const char *) {}
