// Rate-cap hooks of the poll cycle; trivial until the rate-group module lands.
#pragma once
#include "connections.h"

inline int wgroup_in_allowed(connection_t *) { return 1; }
inline int wgroup_out_allowed(connection_t *) { return 1; }
inline void wgroup_count_in(connection_t *, int) {}
inline void wgroup_count_out(connection_t *, int) {}
inline void wgroup_free_all() {}
