// The path layer: the served root, path checks and identity switches.
// Results: int functions give 1 for yes and 0 for no; the rest return nothing.
#pragma once

struct login_node;

constexpr int FILE_PATH_MAX = 1024;  // path buffers; a real path holds at most 1023 characters

// The charge record a nuke keeps inside the nuked release (a reserved name, see sfv_reserved_name).
constexpr char FILE_NUKE_RECORD[] = ".nuke-charges";

// The root and the path checks.
extern int server_hasroot;  // root rights can be taken for identity switches and owners (set by file_load)
void file_load();           // enters the served root (chroot or in software)
const char *file_root();    // root text of real paths ("/" in a real chroot), null when none is set
int file_pathchecklogin(login_node *login, char *path);  // 1 and the real path in place, 0 refused
void file_undot(char *path);                             // folds ".", ".." and doubled slashes in place
int file_isdir(login_node *login, const char *path);     // 1 for an existing directory
int file_isowner(login_node *login, const char *path);   // 1 when the user's uid owns the path

// Identity switches; use the guards below rather than pairing these by hand.
// A guard wanted only in some cases is a std::optional, emplaced when wanted.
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

// A file owner's uid for one operation on that owner's file; root is never taken for it (a
// root-owned file is worked on unprivileged). The identity before it comes back at the end.
struct file_asowner {
  explicit file_asowner(unsigned uid);
  ~file_asowner();
  file_asowner(const file_asowner &) = delete;
  file_asowner &operator=(const file_asowner &) = delete;

 private:
  unsigned before;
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
