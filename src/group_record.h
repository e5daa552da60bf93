// The group and membership records, without the functions over them.
// Types only.
#pragma once
#include <cstdint>
#include <unistd.h>

// glibc's <unistd.h> declares a function group_member(), which would hide a
// struct of that name; the record is spelt differently underneath (the
// header is included first, so the function keeps its own name).
#define group_member group_member_rec

#define GROUP_MEMBER_CURRENT 0x1  // this membership is the user's current group
#define GROUP_MEMBER_GADMIN 0x2   // the user administers this group

#define GROUP_NAME_MAX 11         // characters of a group name
#define GROUP_MEMBER_NAME_MAX 12  // characters of a member's user name
#define GROUP_RECORD_SIZE 208     // stored group record
#define GROUP_MEMBER_RECORD_SIZE 48
#define GROUP_FILE_MAGIC "GR01"

// One membership of a user in a group.
struct group_member {
  char name[14];  // user name, NUL-terminated
  int32_t flags;  // GROUP_MEMBER_*
  int32_t ratio;  // the user's ratio while this is the current group (-1 leech)
  uint32_t unused1;
  uint32_t unused2;
  uint64_t unused3;
  group_member *next;
};

// One group with its member list.
struct group {
  char name[14];  // at most GROUP_NAME_MAX characters, NUL-terminated
  int32_t gid;
  int32_t flags;
  int32_t totalslots;
  int32_t usedslots;  // number of members in the list
  int32_t leechslots;
  int32_t usedleechslots;
  int32_t maxlogins;
  int32_t maxratio;
  int32_t idle;
  uint64_t bytes_uploaded;
  uint64_t bytes_downloaded;
  uint64_t bytes_uploaded_month;
  uint64_t bytes_downloaded_month;
  uint64_t bytes_uploaded_week;
  uint64_t bytes_downloaded_week;
  uint64_t bytes_uploaded_day;
  uint64_t bytes_downloaded_day;
  uint32_t last_month;
  uint32_t last_week;
  uint32_t last_day;
  group_member *members;
  group *next;
  uint32_t unused1, unused2, unused3, unused4;
  uint64_t unused5, unused6, unused7, unused8;
};
