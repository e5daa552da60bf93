// Race statistics of releases. No race is kept in memory yet, so starts,
// deletions and X-DUPE requests find none; the state files of a directory
// that is about to be removed are still cleaned up.
#include "race.h"

#include <dirent.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "log.h"
#include "misc.h"
#include "weft_own.h"

void race_file_start(const char *, const char *) {}

void race_file_complete(const char *, const char *, const char *, const char *, weft64u_t, int32_t, int32_t) {}

void race_file_deleted(const char *, const char *) {}

void race_release_forget(const char *) {}

void race_state_clean(const char *dir) {
  if (!dir) return;
  std::string base = dir;
  stripslashes(base.data());
  base.resize(strlen(base.c_str()));
  weft_dir_owner d(opendir(base.c_str()));
  if (!d) return;
  while (struct dirent *e = readdir(d.get())) {
    if (fnmatch(".racestats-*", e->d_name, FNM_CASEFOLD) != 0) continue;
    std::string path = base + "/" + e->d_name;
    log_xfer("TEST race deletebad %s\n", path.c_str());
    unlink(path.c_str());
  }
}

void race_xdupe(race *, login_node *, int, const char *) { consolef("[race] XDUPE processing..\n"); }
