// Race statistics of releases: who uploaded how much, their state files and X-DUPE lines.
// Results: none; each call only records.
#pragma once
#include <cstdint>

#include "weft.h"

struct login_node;
struct race;

void race_file_start(const char *dir, const char *name);  // an upload of a race file opened
void race_file_complete(const char *dir, const char *name, const char *user, const char *group, weft64u_t size,
                        int32_t sec, int32_t usec);                       // a good upload
void race_file_deleted(const char *dir, const char *name);                // a file left its race
void race_release_forget(const char *dir);                                // the release's race leaves memory
void race_state_clean(const char *dir);                                   // removes the race state files of a directory
void race_xdupe(race *r, login_node *login, int code, const char *path);  // X-DUPE lines of a release
