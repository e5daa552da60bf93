// Compressed-line hooks; trivial until compressed lines land.
#pragma once
#include "connections.h"

inline int compress_out(connection_t *, char *, int len) { return len; }  // new length, buffer rewritten
// A line beginning with "@CP!": 1 and the inflated text in *out, or 0 to deliver it as it stands.
inline int compress_in(connection_t *, char *, int, char **, int *) { return 0; }
