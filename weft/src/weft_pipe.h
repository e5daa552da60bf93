// Child-process hooks of the poll cycle and of reading (pipe.cpp).
#pragma once
#include "connections.h"

// Arguments of a program start, handed to the forked child.
struct weft_child_struct {
  char *const *argv;
  char *const *envp;  // null: the parent's environment
  int with_stderr;    // standard error into the channel too
  int uid, gid;       // ids the program runs with; -1: the process's own
};

int pipe_first_read(connection_t *c, char *buf, int n);  // drops an exec-failure marker: bytes kept
int pipe_exit_code(connection_t *c);                     // exit code, 128 + signal when killed, -1 while unknown
int pipe_status_known(connection_t *c);                  // the child has been reaped
void pipe_release(connection_t *c);                      // record freed: kill an unreaped child of ours
