// Directory-listing helpers: forked children that produce listings on request.
#pragma once

typedef const char *(*dirlist_lookup_t)(int id);

int dirlist_init(int helpers);                 // forks the helpers: 0, or -1
void dirlist_free();                           // disconnects every helper
void dirlist_hide_file(const char *pattern);   // a name pattern the listings leave out
void dirlist_set_uidlookup(dirlist_lookup_t);  // owner name of a uid
void dirlist_set_gidlookup(dirlist_lookup_t);  // group name of a gid
void dirlist_no_recursion(const char *pattern); // a directory name recursion stops at
