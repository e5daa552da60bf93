// Sections of the served tree and their switches.
// Results: lookups give the section or text, or null; switches give their value, 0 without a
// section. Exception: section_add and section_apply_defaults end the process when memory runs out.
#pragma once
#include <cstddef>

struct misc_patt;
struct login_node;

constexpr int SECTION_UNSET = -666;  // switch left out by the configuration

// One section; the list section_node_head is newest first.
struct section_node {
  char *path;       // glob pattern below the served root
  char *name;       // or null
  char *smartpath;  // glob pattern for smart CWD, or null
  int dupecheck;
  int announce;
  int filecheck;
  int deletebad;
  int racestats;
  int ratio;            // 0: the user's own
  misc_patt *patts;     // PATT_HIDEFILE / PATT_DENYFILE patterns
  int patts_inherited;  // head nodes of patts whose texts belong to the "/" section; -1 none yet
  int convertmkdspace;
  int convertstorspace;
  int extractmp3genre;
  int extractimdb;
  int uppercasedir;
  int lowercasefile;
  int stealth;
  int request;
  int incompletes;
  char **groups;  // groups allowed in; none: everybody
  int num_groups;
  char **expand_paths;  // symbolic links in the section that are followed
  int num_expand_paths;
  unsigned long remote_host;  // relay target, host byte order
  int remote_port;
  char *remote_user;  // set only for a relayed section
  char *remote_pass;
  int remote_ssl;
  int remote_pinned;  // remote_pin holds the SHA-256 the relay's certificate must have
  unsigned char remote_pin[32];
  section_node *next;
};

extern section_node *section_node_head;

// Building.
section_node *section_add(const char *path);                      // new head section, switches unset
void section_apply_defaults();                                    // unset switches from "/" (or 0, ratio 3)
void section_add_groups(section_node *s, const char *text);       // "a,b" appended to groups
void section_add_expand(section_node *s, const char *text);       // one followed link name
void section_add_remote(section_node *s, const char *text);       // "user:pass@host[:port]", ":" = TLS
void section_add_fingerprint(section_node *s, const char *text);  // 64 hex digits, ":" between bytes allowed
void section_free();                                              // releases every section

// Lookups.
section_node *section_find(const char *path);          // longest match, "/" when none; or null
const char *section_find_smartpath(const char *path);  // path of the section whose smartpath matches
section_node *section_find_byname(const char *name);   // by name, any case
const char *section_name(const char *path);            // name of the path's section, or null
const char *section_rootfind(const char *path);        // path below the served root
const char *section_rlsfind(const char *path);         // rootfind without its first component

// Switches of the path's section; 0 when the path has no section.
int section_uppercasedir(const char *path);
int section_lowercasefile(const char *path);
int section_announce(const char *path);
int section_filecheck(const char *path);
int section_deletebad(const char *path);
int section_racestats(const char *path);
int section_ratio(const char *path);
int section_convertmkdspace(const char *path);
int section_convertstorspace(const char *path);
int section_extractmp3genre(const char *path);
int section_extractimdb(const char *path);
int section_stealth(const char *path);
int section_incompletes(const char *path);
int section_grouped(const char *path);                                          // number of allowed groups
const char *section_remote(const char *path);                                   // relay user, null when not relayed
int section_denyfile(const char *path);                                         // 1 when a denyfile pattern matches
const char *section_request(const char *path);                                  // request section's path, or null
const char *section_group_ismember(const char *path, const login_node *login);  // allowed group of the user
char *section_expand(const char *path);  // path with a followed link resolved, or null

// The group's section under "_groups_default_": the section made, null when
// there is none to make. GROUPADD tells its session
// "200-Auto created section '%s'.\r\n" with the path of one made.
section_node *group_auto_section(const char *gname);

// SITE SECTION.
int section_screen(const char *cwd, char *buf, size_t size);  // screen text; -1 when not in a section
int section_site_section(login_node *login, char *args);      // sends the screen
