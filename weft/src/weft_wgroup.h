// Rate caps of the poll cycle: per handle, per rate group and global (group 0).
#pragma once
#include "connections.h"

#include <cstdint>

// One rate group; ids index wgroup_list, record 0 holds the global caps.
struct wgroup_struct {
  unsigned used;                    // 1 while the id is allocated
  unsigned cps_in, cps_out;         // caps in KB/s, 0 none
  int64_t current_in, current_out;  // bytes counted in the current second
  time_t stamp_in, stamp_out;       // the second the counters belong to
};

extern wgroup_struct *wgroup_list;
extern int wgroup_allocated;
extern unsigned wgroup_global_in, wgroup_global_out;  // copies of group 0's caps

int wgroup_in_check(connection_t *c);   // handle, both groups and global checks, input side
int wgroup_out_check(connection_t *c);  // the same, output side
void wgroup_count_group_in(connection_t *c, int n);
void wgroup_count_group_out(connection_t *c, int n);
void wgroup_free_all();  // frees the group table

// Nonzero while the caps let the handle read (write) now.
inline int wgroup_in_allowed(connection_t *c) {
  if (!c->rate_in && !c->group && !c->outer_group && !wgroup_global_in) return 1;
  return wgroup_in_check(c);
}

inline int wgroup_out_allowed(connection_t *c) {
  if (!c->rate_out && !c->group && !c->outer_group && !wgroup_global_out) return 1;
  return wgroup_out_check(c);
}

// Counts n bytes moved into the handle's groups and the global group.
inline void wgroup_count_in(connection_t *c, int n) {
  if (c->group > 0 || c->outer_group > 0 || wgroup_global_in) wgroup_count_group_in(c, n);
}

inline void wgroup_count_out(connection_t *c, int n) {
  if (c->group > 0 || c->outer_group > 0 || wgroup_global_out) wgroup_count_group_out(c, n);
}
