// Directory-listing helpers: forked children that read directories and write
// ls -l, names-only or XML listings on request over their channel. The answer
// reaches the requesting handle's current handler as WEFT_INPUT lines:
//   ":0 <file>"                          file mode: the listing is in <file>
//   ":0 -list follows", lines, ":END"    pipe mode
//   ":<errno> <text>"                    the listing failed (never code 0)
// dirlist_reply_parse reads these lines; nothing else needs their framing.
// While a handle has requests queued its handler is wrapped, so that the
// handle's end cancels them; dirlist_requester_handler gives its own.
// No listing line of pipe mode begins with ":" (such a line gets "./" in
// front), and CR or LF in a name shows as "?", so a name is never taken for
// a status line or a line end.
#pragma once
#include "weft.h"
#include "weft_own.h"

#include <cstddef>
#include <string>

// Listing flags.
enum {
  DIRLIST_LONG = 0x0001,   // ls -l lines
  DIRLIST_SHORT = 0x0002,  // names only
  DIRLIST_XML = 0x0004,
  DIRLIST_FILE = 0x0008,  // into a temporary file (whenever PIPE is not set)
  DIRLIST_PIPE = 0x0010,  // lines back over the channel
  DIRLIST_SORT_NAME = 0x0020,
  DIRLIST_SORT_DATE = 0x0040,  // newest first
  DIRLIST_SORT_SIZE = 0x0080,  // largest first
  DIRLIST_SORT_CASE = 0x0100,  // name sort ignores case
  DIRLIST_SORT_REVERSE = 0x0200,
  DIRLIST_SORT_DIRFIRST = 0x0400,
  DIRLIST_RECURSIVE = 0x0800,
  DIRLIST_SHOW_DOT = 0x1000,  // names beginning with a dot
  DIRLIST_CRLF = 0x2000,      // lines end in CR LF
  DIRLIST_DIRSIZE = 0x4000,   // a directory's size: its regular files summed
  DIRLIST_GENRE = 0x8000      // a directory's group column: its .genre text
};

struct queue_struct;
typedef struct queue_struct dirlist_queue_t;

// One helper process.
typedef struct dirlist_child_struct {
  weft_t handle;                // its channel, null once it ended
  int requests;                 // queued and not yet answered
  int unique;                   // id of the next request, from 1
  dirlist_queue_t *queue_head;  // oldest request: the one being worked on
  dirlist_queue_t *queue_tail;
  struct dirlist_child_struct *next;
  std::string files;   // directory of its listing files, DIRLIST_FILE_PREFIX "XXXXXXXX"; empty: /tmp
  weft_fd_owner lock;  // its "lock" file, flock()ed while the server or a helper of it runs
} dirlist_child_t;

typedef const char *(*dirlist_lookup_t)(int id);
// The groups of the session behind a request, blank-separated; null: no session, nothing checked.
typedef const char *(*dirlist_groups_t)(weft_t handle, void *user_data);

// The channel's line limit in both directions: every request line fits.
constexpr int DIRLIST_CHANNEL_BUFFER = 65536;

// The names of all listing files and of the helpers' directories of them
// begin with this prefix.
constexpr char DIRLIST_FILE_PREFIX[] = "/tmp/.dirlist.";
constexpr size_t DIRLIST_FILE_PREFIX_LEN = sizeof DIRLIST_FILE_PREFIX - 1;

// One answer line as the requester's handler gets it. The text of a status
// line follows its colon, its code and one blank ("END" for ":END").
enum dirlist_reply_kind {
  DIRLIST_REPLY_LINE = 0,     // a listing line of pipe mode: text is the line (its '>' mark left out)
  DIRLIST_REPLY_FILE = 1,     // ":0 <file>": text names a listing file, the requester opens and removes it
  DIRLIST_REPLY_FOLLOWS = 2,  // ":0 -list follows": listing lines come, then ":END"
  DIRLIST_REPLY_END = 3,      // ":END"
  DIRLIST_REPLY_FAILED = 4    // ":<errno> <text>", or any other status line (code 0 when it has none)
};
struct dirlist_reply {
  int kind;          // dirlist_reply_kind
  int code;          // the status line's number, else 0
  const char *text;  // inside the line
};
dirlist_reply dirlist_reply_parse(const char *line);  // line not null

extern dirlist_child_t *dirlist_child_head;  // the helpers, newest first

// Settings, made before dirlist_init so that every helper inherits them.
void dirlist_hide_file(const char *pattern);                        // a name pattern no listing shows
void dirlist_no_recursion(const char *pattern);                     // a path pattern recursion does not enter
void dirlist_set_uidlookup(dirlist_lookup_t);                       // owner name of a uid, null when unknown
void dirlist_set_gidlookup(dirlist_lookup_t);                       // group name of a gid, null when unknown
void dirlist_set_confine(const char *root, const char *grouppath);  // what recursion may enter
void dirlist_set_groupslookup(dirlist_groups_t);                    // the requester's groups, asked per request

// A helper that ends is replaced, at most DIRLIST_RESTARTS_PER_MINUTE times a
// minute; the notice hook hears of each replacement and of each refusal.
constexpr int DIRLIST_RESTARTS_PER_MINUTE = 5;
typedef void (*dirlist_notice_t)(const char *text);
void dirlist_set_notice(dirlist_notice_t);

int dirlist_init(int helpers);  // forks the helpers: 0, or -1 out of memory
int dirlist_list(weft_t handle, const char *path, const char *precat, int flags,
                 void *user_data);   // 0 queued (reading of handle off), -1 no helper, -2 no memory,
                                     // -3 refused: too long, or CR or LF in path or precat
void dirlist_cancel(weft_t handle);  // answers still due to handle are dropped (also at its end)
weft_handler_t dirlist_requester_handler(weft_t handle);  // the handler a waiting requester set
void dirlist_free();                                      // ends the helpers (requests fail), clears the settings
int dirlist_a2f(const char *letters);                     // ls-like letters to flags
int dirlist_userinput(weft_t node, void *user_data, int event, int size, char *line);  // helper events
