// Rate caps per handle, per rate group and in total, and the handle counters.
#include "weft_core.h"
#include "weft_wgroup.h"

#include <cstdlib>
#include <cstring>

wgroup_struct *wgroup_list = nullptr;
int wgroup_allocated = 0;
unsigned wgroup_global_in = 0;
unsigned wgroup_global_out = 0;

namespace {

constexpr int kGrowBy = 256;

unsigned cap_value(int cps) { return cps > 0 ? static_cast<unsigned>(cps) : 0u; }

// Adds kGrowBy zeroed records; false when there is no memory.
bool table_grow() {
  if (wgroup_allocated > (1 << 30)) return false;
  size_t n = static_cast<size_t>(wgroup_allocated) + kGrowBy;
  auto grown = static_cast<wgroup_struct *>(realloc(wgroup_list, n * sizeof(wgroup_struct)));
  if (!grown) return false;
  memset(grown + wgroup_allocated, 0, kGrowBy * sizeof(wgroup_struct));
  wgroup_list = grown;
  wgroup_allocated = static_cast<int>(n);
  return true;
}

bool in_table(int gid) { return gid >= 0 && gid < wgroup_allocated; }

// One group, one direction: the counter of the current second against the cap.
// A new second pays one budget per second passed off the counter, so bytes
// beyond a budget are owed to the next second. A group that was not checked
// during the last whole second starts with the budget spent: the partial
// second it starts in gets no budget of its own.
bool group_allows(unsigned cps, int64_t &current, time_t &stamp) {
  if (!cps) return true;
  int64_t budget = static_cast<int64_t>(cps) * 1024;
  if (stamp < weft_global_time) {
    time_t passed = weft_global_time - stamp;
    int64_t owed = current > 0 && current / budget >= passed ? current - budget * passed : 0;
    if (passed > 1 && owed < budget) owed = budget;
    stamp = weft_global_time;
    current = owed;
  }
  return current <= budget;
}

bool group_in(int gid) {
  if (!in_table(gid)) return true;
  wgroup_struct &g = wgroup_list[gid];
  return group_allows(g.cps_in, g.current_in, g.stamp_in);
}

bool group_out(int gid) {
  if (!in_table(gid)) return true;
  wgroup_struct &g = wgroup_list[gid];
  return group_allows(g.cps_out, g.current_out, g.stamp_out);
}

// The handle's own cap: its average since it came up, in whole KB/s.
bool own_allows(int cps, bytes_t bytes, time_t start) {
  if (cps <= 0) return true;
  time_t elapsed = weft_global_time - start;
  if (elapsed < 1) elapsed = 1;
  bytes_t kbps = bytes / static_cast<bytes_t>(elapsed) / 1024;
  return kbps < static_cast<bytes_t>(cps);
}

}  // namespace

// ---- the checks of the cycle ----

int wgroup_in_check(connection_t *c) {
  bool own = own_allows(c->rate_in, c->bytes_in, c->time_start);
  bool grp = c->group > 0 ? group_in(c->group) : true;
  bool outer = c->outer_group > 0 && c->outer_group != c->group ? group_in(c->outer_group) : true;
  bool all = wgroup_allocated > 0 ? group_in(0) : true;
  return own && grp && outer && all;
}

int wgroup_out_check(connection_t *c) {
  bool own = own_allows(c->rate_out, c->bytes_out, c->time_start);
  bool grp = c->group > 0 ? group_out(c->group) : true;
  bool outer = c->outer_group > 0 && c->outer_group != c->group ? group_out(c->outer_group) : true;
  bool all = wgroup_allocated > 0 ? group_out(0) : true;
  return own && grp && outer && all;
}

void wgroup_count_group_in(connection_t *c, int n) {
  if (n <= 0) return;
  if (c->group > 0 && in_table(c->group)) wgroup_list[c->group].current_in += n;
  if (c->outer_group > 0 && c->outer_group != c->group && in_table(c->outer_group))
    wgroup_list[c->outer_group].current_in += n;
  if (wgroup_allocated > 0 && wgroup_list[0].cps_in) wgroup_list[0].current_in += n;
}

void wgroup_count_group_out(connection_t *c, int n) {
  if (n <= 0) return;
  if (c->group > 0 && in_table(c->group)) wgroup_list[c->group].current_out += n;
  if (c->outer_group > 0 && c->outer_group != c->group && in_table(c->outer_group))
    wgroup_list[c->outer_group].current_out += n;
  if (wgroup_allocated > 0 && wgroup_list[0].cps_out) wgroup_list[0].current_out += n;
}

void wgroup_free_all() {
  free(wgroup_list);
  wgroup_list = nullptr;
  wgroup_allocated = 0;
  wgroup_global_in = wgroup_global_out = 0;
}

// ---- caps of one handle ----

void weft_rate_in(weft_t node, int cps) {
  if (node) node->rate_in = static_cast<int>(cap_value(cps));
}

void weft_rate_out(weft_t node, int cps) {
  if (node) node->rate_out = static_cast<int>(cap_value(cps));
}

// ---- rate groups ----

int weft_group_new() {
  if (wgroup_allocated == 0 && !table_grow()) return -1;
  for (;;) {
    for (int i = 1; i < wgroup_allocated; i++) {
      if (!wgroup_list[i].used) {
        wgroup_list[i].used = 1;
        return i;
      }
    }
    if (!table_grow()) return -1;
  }
}

void weft_group_free(int gid) {
  if (gid > 0 && in_table(gid)) wgroup_list[gid].used = 0;
}

void weft_group_add(weft_t node, int gid) {
  if (node && in_table(gid)) node->group = gid;
}

// A second group beside the first: a handle held by its own group and by one
// shared more widely (one user's transfers and all transfers).
void weft_group_add_outer(weft_t node, int gid) {
  if (node && in_table(gid)) node->outer_group = gid;
}

void weft_group_remove(weft_t node, int gid) {
  if (!node) return;
  if (node->group == gid) node->group = 0;
  if (node->outer_group == gid) node->outer_group = 0;
}

void weft_group_rate_in(int gid, int cps) {
  if (gid > 0 && in_table(gid)) wgroup_list[gid].cps_in = cap_value(cps);
}

void weft_group_rate_out(int gid, int cps) {
  if (gid > 0 && in_table(gid)) wgroup_list[gid].cps_out = cap_value(cps);
}

void weft_global_rate_in(int cps) {
  if (wgroup_allocated == 0 && !table_grow()) return;
  wgroup_list[0].cps_in = cap_value(cps);
  wgroup_global_in = wgroup_list[0].cps_in;
}

void weft_global_rate_out(int cps) {
  if (wgroup_allocated == 0 && !table_grow()) return;
  wgroup_list[0].cps_out = cap_value(cps);
  wgroup_global_out = wgroup_list[0].cps_out;
}

// ---- counters ----

void weft_get_bytes(weft_t node, bytes_t *in, bytes_t *out) {
  if (!node) return;
  if (in) *in = node->bytes_in;
  if (out) *out = node->bytes_out;
}

time_t weft_get_duration(weft_t node) { return node ? weft_global_time - node->time_start : 0; }

void weft_get_cps(weft_t node, float *in, float *out) {
  if (!node || node->time_start >= weft_global_time) return;
  double secs = static_cast<double>(weft_global_time - node->time_start);
  if (in) *in = node->bytes_in ? static_cast<float>(static_cast<double>(node->bytes_in) / secs / 1024.0) : 0.0f;
  if (out) *out = node->bytes_out ? static_cast<float>(static_cast<double>(node->bytes_out) / secs / 1024.0) : 0.0f;
}
