// Console administration modes: list, add, delete and edit users from the command line.
// Results: each mode gives the process exit status: 0 done, 1 failed or end of input.
#pragma once
#include <cstdio>

// The console modes that start-up may select, in the order it tries them.
enum local_console {
  LOCAL_CONSOLE_LIST = 1,   // -l
  LOCAL_CONSOLE_LIST_LONG,  // -ll
  LOCAL_CONSOLE_TOP,        // -F
  LOCAL_CONSOLE_EXPORT,     // -x
  LOCAL_CONSOLE_IMPORT,     // -i
  LOCAL_CONSOLE_ADD,        // -a
  LOCAL_CONSOLE_DELETE,     // -d
  LOCAL_CONSOLE_EDIT,       // -e
};

int local_console_mode(int mode);    // runs one mode; the exit status (0 done, 1 failed or end of input)
void local_console_input(FILE *in);  // stream the answers are read from (standard input by default)

// The modes themselves; each returns the exit status.
int user_listuser();       // -l
int user_listuser_long();  // -ll
int user_list_top();       // -F
int user_adduser();        // -a
int user_deleteuser();     // -d
int user_edituser();       // -e
