// File operations behind the FTP commands, the wall and the release walk.
// Results: command operations give 0, or -1 after the refusal was replied; file_checkmessage,
// file_free and file_hasmessages give 1 when they sent lines.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "file_path.h"

struct login_node;
struct data_node;

// One file owner found by the release walk; a list, newest first, owned by the caller.
struct wipedata {
  char user[14];   // owner's user name, or "Unknown"
  char group[14];  // name of the group of the file's gid, or "Unknown"
  uint64_t bytes;  // sizes of the owner's files added up
  int files;       // number of the owner's files
  wipedata *next;
};

int file_pathcheck(data_node *node);  // file_pathchecklogin for node->name (copied when changed)

// File operations behind the FTP commands.
int file_retr(data_node *node);                      // opens a download into node->althandle: 0, -1 replied
int file_stor(data_node *node, int append);          // opens an upload into node->althandle: 0, -1 replied
int file_mkdir(login_node *login, char *path);       // MKD of a real path (buffer of FILE_PATH_MAX)
int file_rmdir(login_node *login, char *path);       // RMD of a real path
int file_delete(login_node *login, char *path);      // DELE of a real path
int file_size(login_node *login, char *path);        // SIZE
int file_checkmessage(login_node *login, int code);  // the working directory's .message as code- lines
const char *file_parsedir(login_node *login, const char *arg, time_t time, int mode, int flags);  // smart CWD
int file_free(login_node *login, const char *path, int code);  // the free-space line on a new file system
int file_msgfile(const char *user, std::string *path);         // 1 and the user's message file, 0 unset or unsafe name
int file_hasmsgfile(const char *user);                         // 1 when the user's message file exists
int file_hasmessages(login_node *login);                       // 1 and reply 1230 when messages wait
void file_readwall();                                          // reads the wall file into the wall slots
void file_writewall();                                         // writes the wall slots to the wall file
int file_num_dir_entries(const char *dir, const char *name, uint64_t *bytes);  // entries of dir/name/
int file_wipe_recursive(const char *path, wipedata **list, int del);           // owner totals of a release
void file_wipe_free(wipedata **list);                                          // frees an owner list
