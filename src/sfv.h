// Release states from SFV and MD5 lists: entries, markers and incomplete-release directories.
// Results: sfv_state_update gives 1 when the directory had a release state, else 0.
#pragma once

int sfv_state_update(const char *name, const char *dir, int status);  // 1 when dir had a release state
void sfv_state_clean(const char *path);                               // a list was deleted
