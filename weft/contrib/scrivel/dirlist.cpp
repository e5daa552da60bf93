// Directory-listing helpers. The helpers themselves come with the listing
// engine; until then the settings are kept and no helper is forked.
#include "dirlist.h"

#include <string>
#include <vector>

namespace {
std::vector<std::string> hide_patterns;
std::vector<std::string> norecurse_patterns;
dirlist_lookup_t uid_lookup = nullptr;
dirlist_lookup_t gid_lookup = nullptr;
}  // namespace

int dirlist_init(int) { return 0; }
void dirlist_free() { hide_patterns.clear(); }
void dirlist_hide_file(const char *pattern) { hide_patterns.emplace_back(pattern); }
void dirlist_set_uidlookup(dirlist_lookup_t f) { uid_lookup = f; }
void dirlist_set_gidlookup(dirlist_lookup_t f) { gid_lookup = f; }
void dirlist_no_recursion(const char *pattern) { norecurse_patterns.emplace_back(pattern); }
