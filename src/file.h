// Paths under the served root, identity switches and file operations.
#pragma once
#include <cstdint>
#include <ctime>

struct login_node;
struct data_node;

constexpr int FILE_PATH_MAX = 1024;  // path buffers; a real path holds at most 1023 characters

// One file owner found by the release walk; a list, newest first, owned by the caller.
struct wipedata {
  char user[14];   // owner's user name, or "Unknown"
  char group[14];  // name of the group of the file's gid, or "Unknown"
  uint64_t bytes;  // sizes of the owner's files added up
  int files;       // number of the owner's files
  wipedata *next;
};

// The root and the path checks.
extern int server_hasroot;  // root rights can be taken for identity switches and owners (set by file_load)
void file_load();           // enters the served root (chroot or in software)
const char *file_root();    // root text of real paths ("/" in a real chroot), null when none is set
int file_pathchecklogin(login_node *login, char *path);  // 1 and the real path in place, 0 refused
int file_pathcheck(data_node *node);                     // the same for node->name (copied when changed)
void file_undot(char *path);                             // folds ".", ".." and doubled slashes in place
int file_isdir(login_node *login, const char *path);     // 1 for an existing directory

// Identity switches; use the guards below rather than pairing these by hand.
void file_goroot();                                          // effective user root
void file_gononroot();                                       // back to the unprivileged identity
void file_gouser(login_node *login);                         // the user's uid
void file_gononuser();                                       // back from the user's uid
void file_chown(login_node *login, const char *path);        // owner and group of the user's files
void file_chown_byname(const char *user, const char *path);  // the same for a named user

// Root rights for one file operation; the identity before it comes back when the guard ends.
struct file_asroot {
  file_asroot();
  ~file_asroot();
  file_asroot(const file_asroot &) = delete;
  file_asroot &operator=(const file_asroot &) = delete;

 private:
  unsigned before;  // effective uid at the start
};

// The user's identity for one file operation; the identity before it comes back when the guard ends.
struct file_asuser {
  explicit file_asuser(login_node *login);
  ~file_asuser();
  file_asuser(const file_asuser &) = delete;
  file_asuser &operator=(const file_asuser &) = delete;

 private:
  unsigned before;
};

// File operations behind the FTP commands.
int file_retr(data_node *node);                         // opens a download into node->althandle: 0, -1 replied
int file_stor(data_node *node, int append);             // opens an upload into node->althandle: 0, -1 replied
int file_mkdir(login_node *login, char *path);          // MKD of a real path (buffer of FILE_PATH_MAX)
int file_rmdir(login_node *login, char *path);          // RMD of a real path
int file_delete(login_node *login, char *path);         // DELE of a real path
int file_size(login_node *login, char *path);           // SIZE
int file_isowner(login_node *login, const char *path);  // 1 when the user's uid owns the path
int file_checkmessage(login_node *login, int code);     // the working directory's .message as code- lines
const char *file_parsedir(login_node *login, const char *arg, time_t time, int mode, int flags);  // smart CWD
int file_free(login_node *login, const char *path, int code);  // the free-space line on a new file system
int file_hasmessages(login_node *login);                       // 1 and reply 1230 when messages wait
void file_readwall();                                          // reads the wall file into the wall slots
void file_writewall();                                         // writes the wall slots to the wall file
int file_num_dir_entries(const char *dir, const char *name, uint64_t *bytes);  // entries of dir/name/
int file_wipe_recursive(const char *path, wipedata **list, int del);           // owner totals of a release
void file_wipe_free(wipedata **list);                                          // frees an owner list
