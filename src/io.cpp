// Token reader for text streams and the directory walk.
#include "io.h"

#include <cstdlib>
#include <cstring>

#include <dirent.h>

#include "weft_wfnmatch.h"
#include "weft_own.h"

// Reads words, numbers and quoted strings from a text stream, and runs a callback over matching
// directory entries. The readers all draw on get_char, which turns control characters and "#"
// comments into spaces, so the code above it sees one kind of separator.
int get_char(FILE *stream) {
  int c = getc(stream);
  if (c == EOF) return -1;
  if (c == '#') {
    while ((c = getc(stream)) != EOF && c != '\n') {}
    return ' ';
  }
  if (c < 32 && c != 1) return ' ';
  return c;
}

// buffer needs 64 bytes. At the end of the stream the result is 0 and buffer is left unset.
int get_word(FILE *stream, char *buffer) {
  int c;
  do c = get_char(stream);
  while (c == ' ');
  if (c == -1) return 0;
  int n = 0;
  while (c != -1 && c != ' ') {
    if (n < 63) buffer[n++] = static_cast<char>(c);  // the rest of a long word is dropped
    c = get_char(stream);
  }
  buffer[n] = 0;
  return 1;
}

// A word starting with "*" gives -1; the end of the stream gives 0, just like a stored zero.
int get_int(FILE *stream) {
  char word[64];
  if (!get_word(stream, word)) return 0;
  if (word[0] == '*') return -1;
  return atoi(word);
}

unsigned long get_long(FILE *stream) {
  char word[64];
  if (!get_word(stream, word)) return 0;
  if (word[0] == '*') return static_cast<unsigned long>(-1);
  return strtoul(word, nullptr, 10);
}

uint64_t get_longlong(FILE *stream) {
  char word[64];
  if (!get_word(stream, word)) return 0;
  if (word[0] == '*') return static_cast<uint64_t>(-1);
  return strtoull(word, nullptr, 10);
}

static bool get_stored(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '|' || c == '~';
}

// buffer needs 1024 bytes. Quoted and plain parts join into one keyword: ab"c d"e gives "abc de".
int get_keyword(FILE *stream, char *buffer) {
  int n = 0;
  auto store = [&](int c) {
    if (n < 1023) buffer[n++] = static_cast<char>(c);  // beyond 1023 characters: dropped
  };
  int c;
  do c = get_char(stream);
  while (c == ' ');
  for (;;) {
    if (c == -1) return -1;
    if (c == '\'' || c == '"') {
      while ((c = get_char(stream)) != -1 && c != '\'' && c != '"') {
        if (c == '\\') {
          c = get_char(stream);
          if (c == -1) break;
        }
        store(c);
      }
      c = get_char(stream);  // after the end of the stream this is the end again
      continue;
    }
    if (c == ',' || c == ';' || c == '{' || c == '}') {
      // Punctuation is a keyword by itself. After other text it is pushed back, so "name{" gives
      // "name" and then "{".
      if (n == 0)
        store(c);
      else
        ungetc(c, stream);
      break;
    }
    // The character that ends the keyword here is consumed.
    if (!get_stored(c)) break;
    store(c);
    c = get_char(stream);
  }
  buffer[n] = 0;
  return 0;
}

// The caller owns the copy and releases it with free.
char *get_string(FILE *stream) {
  char buffer[1024];
  char *copy = nullptr;
  if (get_keyword(stream, buffer) == 0) copy = strdup(buffer);
  if (!copy) fprintf(stderr, "Error parsing %s - in get_string()\r\n", "davadezu.conf");
  return copy;
}

// Gives the sum of the callback's results, or -1 when the directory cannot be opened. The string
// passed to the callback is valid just during that call.
int fnmatch_func(const char *pattern, const char *directory, fnmatch_func_t function, int flags, void *argument) {
  weft_dir_owner dir(opendir(directory));
  if (!dir) return -1;
  int glob = flags & ~(FNMATCH_FUNC_FILES | FNMATCH_FUNC_DIRS | FNMATCH_FUNC_NAME);
  int sum = 0;
  struct dirent *e;
  while ((e = readdir(dir.get()))) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    // Some file systems report no type, so DT_UNKNOWN entries pass and the callback may get
    // another kind.
    if ((flags & FNMATCH_FUNC_FILES) && e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
    if ((flags & FNMATCH_FUNC_DIRS) && e->d_type != DT_UNKNOWN && e->d_type != DT_DIR) continue;
    if (wfnmatch(pattern, e->d_name, glob) != 0) continue;
    if (flags & FNMATCH_FUNC_NAME) {
      sum += function(e->d_name, argument);
    } else {
      char path[1024];
      snprintf(path, sizeof path, "%s/%s", directory, e->d_name);
      sum += function(path, argument);
    }
  }
  return sum;
}
