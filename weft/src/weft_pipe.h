// Child-process hooks of the poll cycle; trivial until the pipe module lands.
#pragma once
#include "connections.h"

inline void pipe_first_read(connection_t *, const char *, int) {}  // exec-failure marker check
inline int pipe_exit_code(connection_t *) { return -1; }          // -1 while unknown
inline int pipe_status_known(connection_t *) { return 0; }        // ST_WANTRETURN may finish
inline void pipe_release(connection_t *) {}                       // record freed: kill an unreaped child
