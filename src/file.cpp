// Paths under the served root, identity switches and file operations.
// Until the path layer lands the process keeps the identity it started
// with and serves nothing, so these have nothing to switch.
#include "file.h"

void file_load() {}
void file_goroot() {}
void file_gononroot() {}
void file_readwall() {}
