// The listing engine inside a helper process, and the settings it inherits.
#pragma once
#include "dirlist.h"

#include <ctime>
#include <string>
#include <vector>

// Process-wide settings, made in the server before the helpers are forked.
extern std::vector<std::string> dirlist_hide_patterns;       // names no listing shows
extern std::vector<std::string> dirlist_norecurse_patterns;  // paths recursion does not enter
extern dirlist_lookup_t dirlist_uid_lookup;
extern dirlist_lookup_t dirlist_gid_lookup;
extern std::string dirlist_confine_root;    // recursion stays under it (links resolved); empty: anywhere
extern std::string dirlist_confine_groups;  // grouppath: its first-level directories are private
extern dirlist_groups_t dirlist_groups_lookup;
extern int dirlist_helper_count;  // helpers started together: they share the CPUs

// One listed name.
typedef struct file_struct {
  std::string name;
  std::string user;      // owner name
  std::string group;     // group name, or a directory's genre text
  std::string perm;      // strmode text; empty in names-only listings
  weft64u_t size = 0;    // a directory with DIRLIST_DIRSIZE: its regular files summed
  int type = 1;          // 2 directory, 1 anything else
  time_t date = 0;       // modification time
  std::string dot_name;  // only on ".": the name an XML directory element shows
  bool link = false;     // reached through a symbolic link
} file_t;

// What the lines before a request line add to it ("F file", "G groups").
struct dirlist_request_extra {
  std::string file;           // listing file made by the server; empty: make one
  bool check_groups = false;  // the requester's groups are known: others' directories refused
  std::vector<std::string> groups;
};

// The deepest level a recursive listing enters.
constexpr int DIRLIST_MAX_DEPTH = 64;

int dirlist_child(weft_t channel);  // the helper's loop: 0 once the channel ended
int dirlist_child_userinput(weft_t node, void *user_data, int event, int size, char *line);
void dirlist_child_request(weft_t channel, char *line);  // reads one request or extra line and serves it
void dirlist_child_groups_unknown();                     // the next request refuses every group's directory
void dirlist_child_process(weft_t channel, unsigned id, int flags, const char *precat, const char *path,
                           const dirlist_request_extra *extra = nullptr);  // one listing and its reply
void dirlist_child_release(bool all);                             // closes the listing files held long enough (or all)
void dirlist_child_sort(int flags, file_t **entries, int count);  // one directory's entries
std::string dirlist_child_date(time_t t, time_t now);             // the 12-column ls date text
