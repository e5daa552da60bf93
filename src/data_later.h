// Entry points that the data connections call in modules not in the tree yet.
// data_later.cpp holds weak stand-ins; each module's own definition replaces
// its stand-in when it lands.
#pragma once

struct login_node;
struct data_node;

// Paths and file operations.
int file_pathchecklogin(login_node *login, char *path);  // 1 and the real path in place, 0 refused
int file_pathcheck(data_node *node);                  // 1 and node->name the real path, 0 refused
int file_isdir(login_node *login, const char *path);  // 1 for an existing directory
void file_gouser(login_node *login);                  // the user's uid
void file_gononuser();                                // back from the user's uid
int file_retr(data_node *node);                       // opens a download into node->althandle: 0, -1 replied
int file_stor(data_node *node, int append);           // opens an upload into node->althandle: 0, -1 replied

// Race statistics.
void race_file_start(const char *dir, const char *name);    // stamps an upload's start
void race_file_deleted(const char *dir, const char *name);  // takes a deleted file out of its race
