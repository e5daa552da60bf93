// Release states from SFV and MD5 lists: entries, their state files, the status and
// completion markers and the incomplete-release directories.
// Results: pointers are null when there is nothing; ints are counts, or 1/0 for yes/no.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <string>
#include <vector>

struct login_node;

constexpr int SFV_MISSING = 0;
constexpr int SFV_FAILED = 1;
constexpr int SFV_OK = 3;

constexpr int SFV_TYPE_SFV = 0;
constexpr int SFV_TYPE_MD5 = 1;
constexpr int SFV_TYPE_COMPLETE = 0x100;  // announced COMPLETE

// Stored sizes: the state record and each entry after it in the state file.
constexpr size_t SFV_STATE_SIZE = 796;
constexpr size_t SFV_ENTRY_SIZE = 300;

struct sfv_state_entry {
  char filename[256];  // as the list gives it
  char crc[33];        // 8 (SFV) or 32 (MD5) hex digits
  int status;          // SFV_MISSING, SFV_FAILED, SFV_OK
  int marked = -1;     // in memory: the status whose markers stand on disk, -1 not known
};

struct sfv_state {
  char path[256];                        // release directory, no trailing "/"
  char filename[256];                    // the list's name
  char statefilename[256];               // ".state-" and the list name up to its last "."
  char user[12];                         // the list's owner, at most 10 characters
  int count;                             // number of entries
  int type;                              // SFV_TYPE_* and SFV_TYPE_COMPLETE
  std::vector<sfv_state_entry> entries;  // newest first
  // In memory only: the release owner's ids (of the list, else of the state file), -1 unknown,
  // and the completion marker standing on disk ("" not known).
  uid_t owner_uid = static_cast<uid_t>(-1);
  gid_t owner_gid = static_cast<gid_t>(-1);
  std::string complete_marker;
};

extern std::list<sfv_state> sfv_state_head;  // newest first

// The stored form: the state record and its entries as the state file holds them.
std::string sfv_state_image(const sfv_state &state);
// Reads a state file's bytes; dir and name are where it was found. 1 and the state, or 0 when
// the record is short or does not fit (each refused entry is dropped with a console line).
int sfv_state_read_image(const std::string &bytes, const char *dir, const char *name, sfv_state &state);
// Writes path whole or not at all (temporary file and rename, root rights, mode permfile, the
// ids given unless -1): 1 written, 0 failed and the old file left as it was.
int sfv_write_file(const std::string &path, const std::string &bytes, uid_t uid, gid_t gid);
// One list line: 1 and the name and checksum, 0 when the line is skipped.
int sfv_is_list(const char *name);  // 1 for a checksum list name (*.sfv, *.md5, any case)
int sfv_parse_line(const char *line, int type, std::string &name, std::string &crc);

sfv_state *sfv_file_load(const char *path);  // reads a list into a new state (replacing an older one)
void sfv_entry_add(sfv_state *state, const char *name, const char *crc);
int sfv_state_save(sfv_state *state);                                 // 1 written; frees a complete state
sfv_state *sfv_state_load(const char *path);                          // null when in memory, missing or short
sfv_state *sfv_state_find(const char *name, const char *dir);         // loads from the directory when needed
int sfv_state_update(const char *name, const char *dir, int status);  // 1 when dir had a state
const char *sfv_state_crc(const char *name, const char *dir);         // expected checksum, or null
int sfv_state_count(const sfv_state *state, int status);
int sfv_state_failed(const char *name, const char *dir);  // 1 when the file's entry or its own marker says failed
void sfv_state_create(const char *dir, const char *name, const char *suffix, const char *owner);
void sfv_state_remove(const sfv_state *state, const sfv_state_entry *entry, const char *suffix);
void sfv_state_clean(const char *path);             // a list was deleted
void sfv_state_free(sfv_state *state);              // out of memory
void sfv_release_forget(const char *dir);           // every state of the release leaves memory; the disk stays
void sfv_incomplete(const char *path, int method);  // 0 make or touch, 1 remove
int sfv_fileremove(const char *path, void *argument);
int sfv_site_incompletes(login_node *login, char *args);

// 1 for a plain file name of one directory: no "/", no "..", no control byte.
int sfv_plain_name(const char *name);
// 1 for names the server keeps for itself: state, race and rescan files, markers.
int sfv_reserved_name(const char *name);
