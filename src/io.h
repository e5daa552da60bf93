// Token reader for text streams and the directory walk. The stream readers have rules of
// their own (comments, control bytes read as blanks); words of a text in memory are cut
// with misc_token_cut.
// Results: readers give the value read, and 0 or -1 at the end of the stream as each line says.
#pragma once
#include <cstdint>
#include <cstdio>

// Walk flags of fnmatch_func, above the glob flags.
constexpr int FNMATCH_FUNC_FILES = 0x100;  // regular files only
constexpr int FNMATCH_FUNC_DIRS = 0x200;   // directories only
constexpr int FNMATCH_FUNC_NAME = 0x400;   // pass the bare name, not directory/name

typedef int (*fnmatch_func_t)(const char *path, void *argument);

int get_char(FILE *stream);                   // next byte; comments and controls read as a blank; -1 at end
int get_word(FILE *stream, char *buffer);     // next blank-separated word (64-byte buffer); 0 at end
int get_int(FILE *stream);                    // word as int; "*" -1; 0 at end
unsigned long get_long(FILE *stream);         // word as unsigned long; "*" -1
uint64_t get_longlong(FILE *stream);          // word as unsigned 64-bit; "*" -1
int get_keyword(FILE *stream, char *buffer);  // one keyword (1024-byte buffer); 0, or -1 at end
char *get_string(FILE *stream);               // malloc'd keyword, or null after a message
int fnmatch_func(const char *pattern, const char *directory, fnmatch_func_t function, int flags,
                 void *argument);  // sum of the calls, -1 when the directory cannot be opened
