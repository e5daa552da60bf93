// Release states from SFV and MD5 lists: entries, markers and incomplete-release directories.
// Results: sfv_state_update gives 1 when the directory had a release state, else 0.
#pragma once
#include <vector>

constexpr int SFV_MISSING = 0, SFV_FAILED = 1, SFV_OK = 3;  // entry status

struct sfv_state_entry {
  char filename[256];
  char crc[33];
  int status;
};

struct sfv_state {
  int count;
  std::vector<sfv_state_entry> entries;  // newest first
};

sfv_state *sfv_file_load(const char *path);                           // a list read into a new state, or null
const char *sfv_state_crc(const char *name, const char *dir);         // expected checksum text, or null
int sfv_state_update(const char *name, const char *dir, int status);  // 1 when dir had a release state
void sfv_state_create(const char *dir, const char *name, const char *suffix, const char *owner);  // status marker
void sfv_state_clean(const char *path);                                                           // a list was deleted
void sfv_incomplete(const char *path, int method);  // the release's incomplete-release directory
void sfv_release_forget(const char *dir);           // the release's states leave memory
