// Groups file and memberships: the groups in memory, their members, and the groups file.
// Results: changes and file functions give 0, or -1; lookups give the record, or null (the _byname
// predicates 1 or 0); counts give the count. Exception: group_load may give GROUP_LOAD_STOP.
#pragma once
#include <cstdint>
#include <cstddef>
#include <unistd.h>

struct login_node;

#include "group_record.h"

extern group *groups_head;  // all groups, in list order

// Stored records: little-endian, fixed layout.
void group_encode(const group *g, unsigned char out[GROUP_RECORD_SIZE]);  // group to bytes
void group_decode(group *g, const unsigned char in[GROUP_RECORD_SIZE]);   // bytes to group
void group_member_encode(const group_member *m, unsigned char out[GROUP_MEMBER_RECORD_SIZE]);
void group_member_decode(group_member *m, const unsigned char in[GROUP_MEMBER_RECORD_SIZE]);

// Loading and saving.
// Called for every group group_load reads, once its members are in; the
// section module sets it to make the group's section.
extern void (*group_load_hook)(const char *gname);
constexpr int GROUP_LOAD_STOP = -2;  // group_load: a file this version must not read; the caller ends the process
int group_load();                    // reads the groups file into memory; 0, -1 after a read error, or GROUP_LOAD_STOP
int group_save();                    // rewrites the groups file atomically; 0, or -1 (old file kept)
void group_time_init();              // computes the period keys stamped at each save
void group_free_all();               // frees every group and member
int group_name_valid(const char *name, size_t max);  // nonzero when usable as a group or user name

// Changing groups and memberships.
int group_add(const char *name, int totalslots, int leechslots, int maxlogins, int maxratio, int idle);
int group_newgid();                                                 // 1 + the highest gid
void group_del(group *g);                                           // unlinks, frees and saves
void group_del_byname(const char *name);                            // group_del of the named group
int group_member_add(group *g, const char *user);                   // 0 added, -1 not
void group_member_del(group *g, group_member *m);                   // unlinks and frees m
group_member *group_member_setcurrent(group *g, const char *user);  // makes g the current group
void group_member_clearcurrent(const char *user);                   // no current group anywhere
int group_member_rename(const char *from, const char *to);          // memberships of from go to to: how many

// Lookups: names compare without case, first match in list order.
group *group_find_byname(const char *name);
group *group_find_bygid(int gid);
const char *group_findname_bygid(int gid);  // the group's name or null
group_member *group_hasuser(group *g, const char *name);
group_member *group_hasgadmin(group *g, const char *name);
group_member *group_iscurrent(group *g, const char *name);
int group_hasuser_byname(const char *gname, const char *user);    // 1 or 0
int group_hasgadmin_byname(const char *gname, const char *user);  // 1 or 0
group *group_findany_byname(const char *user);                    // first group that has the user
group *group_findcurr_byname(const char *user);                   // the user's current group
group_member *group_member_findcurr(const char *user);
int group_count_flag(group *g, int mask);    // members sharing a flag bit
int group_count_ratio(group *g, int ratio);  // members with that ratio
char *group_list_groups(const char *user);   // "@staff users " or "None"
char *group_listgroups(const char *user);    // "staff users" or ""
