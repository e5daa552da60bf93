// Upload-check rules from the filecheck blocks and the upload tests.
// Results: lookups give a rule's value, or 0/null when none matches; check_filebad gives its
// verdict (see there). Exception: check_add ends the process when memory runs out.
#pragma once
#include <cstdint>

#include "weft.h"

struct data_node;
struct group;
struct quota_node;

// Special values of check_node.exe in place of a program path.
#define CHECK_EXE_FREE nullptr
#define CHECK_EXE_NOCHECK (reinterpret_cast<char *>(1))
#define CHECK_EXE_INTERNAL (reinterpret_cast<char *>(2))

// One rule, newest first.
struct check_node {
  char *ext;  // glob pattern against the full path
  char *exe;  // program path, or a CHECK_EXE_ value
  int ret;    // exit code that means good
  check_node *next;
};

extern check_node *check_node_head;

void check_init();                               // starts the upload tester (none yet)
void check_add(char *ext, char *prog, int ret);  // new head rule; owns both texts
void check_free();                               // frees every rule ("[check] releasing check_node's")

// A finished upload waiting for its test; owns its texts and one quota reference.
struct check_filetest_struct {
  char user[14];         // uploader, or "<rescan>"
  int64_t offset;        // uploader's user-record position
  quota_node *quota;     // own reference on the uploader's quota record, or null
  int ratio;             // credits per byte that a good or unknown verdict awards
  group *current_group;  // uploader's current group, or null
  char *name;            // the path as handed in
  char *disk_name;       // dir_name followed by file_name
  char *dir_name;        // ends in "/"
  char *file_name;
  weft64u_t bytes;  // bytes received; 0 for rescans and back-checks
  char *expected_value;
  char *computed_value;
  int computed_status;  // 0 unknown, 1 good, 2 bad
  uint32_t id;
  int32_t timesec, timeusec;
  check_filetest_struct *next;
};
typedef check_filetest_struct checker_t;

int check_isfree(const char *path);      // 1 when the first matching rule is FREE
char *check_find_exe(const char *path);  // exe of the first matching rule (null: FREE or none)
int check_filebad(data_node *data);      // hands a finished upload to its rule: 0, 1 list, 2 no rule
