// Shared helpers: byte, time and ratio texts, user rights, pattern lists, paths and lines.
// Results: texts come back in static or rotating buffers, or malloc'd where the line says;
// predicates give 1 or 0. Exception: misc_patt_add ends the process when memory runs out.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

// User rights (login_node.level); a right is held when the level or defaultflags has its bit.
constexpr int UF_NONE = 0;
constexpr int UF_OVERWRITE = 0x1;
constexpr int UF_DELETE = 0x2;
constexpr int UF_DIRDELETE = 0x4;
constexpr int UF_GROUP = 0x8;
constexpr int UF_PASSWORD = 0x10;
constexpr int UF_STAT = 0x20;
constexpr int UF_PUNISH = 0x40;
constexpr int UF_MOVE = 0x80;
constexpr int UF_SETFLAGS = 0x100;
constexpr int UF_KICK = 0x200;
constexpr int UF_DUPE = 0x400;
constexpr int UF_CREDITS = 0x800;
constexpr int UF_ADDUSER = 0x1000;
constexpr int UF_SETIP = 0x2000;
constexpr int UF_SETRATIO = 0x4000;
constexpr int UF_SETLIMIT = 0x8000;
constexpr int UF_SEEALL = 0x10000;
constexpr int UF_ALL = -1;

// Pattern types of misc_patt.
constexpr int PATT_NOCAPIP = 1;
constexpr int PATT_GLOBALMATCH = 2;
constexpr int PATT_HIDEFILE = 4;
constexpr int PATT_DENYFILE = 8;

// One glob pattern of a list; new nodes go to the head.
struct misc_patt {
  char *patt;  // malloc'd pattern, handed over by the adder
  int type;    // PATT_ bits
  misc_patt *next;
};

extern char genbuf[2048];  // shared scratch buffer for lines and paths

// Texts (static buffers that the next call overwrites).
char *misc_bytestr(uint64_t bytes);  // "%.1f KB" etc., four rotating buffers
char *byte_str(uint64_t bytes);      // "3 gigs, 5 k's"; "0"
char *idletime(time_t seconds);      // "1d, 1h, 1m, 1s"; "0 seconds"
char *idletime2(time_t seconds);     // "1d  1h  2m  5s" with 2-wide h, m, s
char *misc_format_ratio(int ratio);  // "leech", "none", "1:%d"
std::string misc_format(const char *format, ...)
    __attribute__((format(printf, 1, 2)));            // printf into a string, cut at 2047 bytes
char misc_printable_byte(char c);                     // a control byte as "?", any other as it is
char *misc_printable(char *text);                     // every control byte of text as "?", in place
const char *postnumber(int n);                        // "st", "nd", "rd", "th" (11..13 take "th")
char *misc_itoa(int n);                               // "%d"
void to64(char *buffer, unsigned long value, int n);  // n salt characters, no terminator

// User rights as text.
int atoflags(const char *text);     // "DELE|~KICK|ALL" to bits
char *flagstoa(int level);          // names joined by "|", in genbuf
const char *flagtowhat(int right);  // description of one right

// Pattern lists.
void misc_patt_add(misc_patt **list, int type, char *pattern);           // new head node, owns pattern
int misc_patt_match(const misc_patt *list, int mask, const char *text);  // 1 when a typed node matches
char *misc_patt_list(const misc_patt *list, int mask);                   // " a b", null when none
void misc_patt_free(misc_patt **list);                                   // frees nodes and patterns

// Lines, tokens and paths.
char *chop(char *line);                                 // cut at the first CR and at the first LF
char *chop2(char *line);                                // CR to blank, cut at the first LF
char *digtoken(char **cursor, const char *separators);  // misc_token_cut without quotes
char *path2file(char *path);                            // text after the last "/"
const char *path2file(const char *path);
char *pathsplit(char *path);                // cut at the last "/", returns the file part
void pathfixsplit(char *path, char *file);  // undoes pathsplit
char *path2deepest(char *path, int n);      // the last n components
const char *path2deepest(const char *path, int n);
char *stripslashes(char *path);  // drop trailing "/", never the first character
char *hide_path(char *path);     // path without the served-root prefix
const char *hide_path(const char *path);
char *strlower(char *text);                                      // lowers in place
int cmptail(const char *text, const char *tail);                 // 1 when text ends with tail, any case
int misc_ishex(int c);                                           // 1 for a hex digit
void misc_getargs(const char *line, char *options, char *rest);  // "-la -R x" to "-la-R", "x"
