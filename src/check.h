// Upload-check rules from the filecheck blocks.
#pragma once

// Special values of check_node.exe in place of a program path.
#define CHECK_EXE_FREE nullptr
#define CHECK_EXE_NOCHECK (reinterpret_cast<char *>(1))
#define CHECK_EXE_INTERNAL (reinterpret_cast<char *>(2))

// One rule, newest first.
struct check_node {
  char *ext;          // glob pattern against the full path
  char *exe;          // program path, or a CHECK_EXE_ value
  int ret;            // exit code that means good
  check_node *next;
};

extern check_node *check_node_head;

void check_init();                               // starts the upload tester (none yet)
void check_add(char *ext, char *prog, int ret);  // new head rule; owns both texts
void check_free();                               // frees every rule ("[check] releasing check_node's")
