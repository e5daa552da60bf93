// Configuration file: the item grammar, the key table and the blocks.
#include "conf.h"

#include "dirlist.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "global.h"
#include "log.h"
#include "misc.h"
#include "section.h"
#include "sitecust.h"
#include "weft_misc.h"
#include "weft_own.h"

// The items of the latest reading; earlier lists stay alive in conf_readings.
conf_item *conf_item_head = nullptr;

// Every reading's list stays in memory: SITE command settings point into it.
static std::vector<conf_item *> *const conf_readings = new std::vector<conf_item *>;  // never destroyed

constexpr size_t CONF_NAME_MAX = 255;
// Longer text is cut to this length, while a name over its own limit costs the whole item.
constexpr size_t CONF_VALUE_MAX = 511;

// Appends a new item, so the list keeps the order of the file. A string is copied; a block's list
// is taken over as it is. Without memory the program ends.
conf_item *conf_add(conf_item **list, const char *name, conf_value value, int type, int line) {
  conf_item *item = static_cast<conf_item *>(calloc(1, sizeof(conf_item)));
  if (!item) {
    perror("malloc");
    exit(-1);
  }
  snprintf(item->name, sizeof item->name, "%s", name);
  item->type = type;
  item->line = line;
  if (type == CONF_STRING) {
    item->value.string = strdup(value.string ? value.string : "");
    if (!item->value.string) {
      perror("malloc");
      exit(-1);
    }
  } else {
    item->value = value;
  }
  // Follows the links themselves and not the items, so an empty list needs no case of its own.
  conf_item **tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = item;
  return item;
}

// Reads one byte, counting line feeds.
static int conf_getc(FILE *f, int *line) {
  int c = getc(f);
  if (c == '\n') (*line)++;
  return c;
}

// Puts one byte back, uncounting a line feed.
static void conf_ungetc(int c, FILE *f, int *line) {
  if (c == EOF) return;
  // The byte will be read and counted again, so the count must go back with it.
  if (c == '\n') (*line)--;
  ungetc(c, f);
}

static void conf_skip_line(FILE *f, int *line) {
  int c;
  while ((c = conf_getc(f, line)) != EOF && c != '\n') {}
}

static void conf_skip_block_comment(FILE *f, int *line) {
  int prev = 0, c;
  while ((c = conf_getc(f, line)) != EOF) {
    if (prev == '*' && c == '/') return;
    prev = c;
  }
}

// Drops everything to the next semicolon. An item lacking its own semicolon therefore swallows the
// item after it.
static void conf_skip_item(FILE *f, int *line) {
  int c;
  while ((c = conf_getc(f, line)) != EOF && c != ';') {}
}

// In ASCII the span from "A" to "z" also takes in the underscore and a few other signs between the
// two alphabets.
static bool conf_isnamestart(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'z') || c == '-'; }

static int conf_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Reads the letters of an on/off word after its first letter; -1 when none.
static int conf_boolword(int first, FILE *f, int *line) {
  // The letters still expected once the word can be told: "on" and "off" differ only at the second
  // letter, so "o" has to read one more.
  const char *rest;
  int value;
  int c = conf_lower(first);
  if (c == 'o') {
    int d = conf_getc(f, line);
    // Nothing after the word is looked at, so "only" counts as on; the caller skips the rest of
    // the item.
    if (conf_lower(d) == 'n') return 1;
    if (conf_lower(d) != 'f') {
      conf_ungetc(d, f, line);
      return -1;
    }
    rest = "f";
    value = 0;
  } else if (c == 'y') {
    rest = "es";
    value = 1;
  } else {
    // The caller passes only o, y or n, so this is "no".
    rest = "o";
    value = 0;
  }
  for (; *rest; rest++) {
    int d = conf_getc(f, line);
    if (conf_lower(d) != *rest) {
      conf_ungetc(d, f, line);
      return -1;
    }
  }
  return value;
}

// Reads items up to the closing brace or the end of the file, and calls itself for a block inside.
// The same function reads the whole file at the top level. Null means that no item was kept.
conf_item *conf_parseblock(int *line, FILE *f) {
  conf_item *list = nullptr;
  for (;;) {
    int c = conf_getc(f, line);
    if (c == EOF || c == '}') return list;
    if (c == '#') {
      conf_skip_line(f, line);
      continue;
    }
    // A slash that opens no comment is dropped, and the byte after it is looked at afresh.
    if (c == '/') {
      int d = conf_getc(f, line);
      if (d == '/')
        conf_skip_line(f, line);
      else if (d == '*')
        conf_skip_block_comment(f, line);
      else
        conf_ungetc(d, f, line);
      continue;
    }
    // Blanks, line feeds and stray semicolons between items pass by here.
    if (!conf_isnamestart(c)) continue;

    // Name: up to "=" or "{", blanks, tabs and line feeds left out.
    std::string name;
    bool toolong = false;
    while (c != EOF && c != '=' && c != '{') {
      // Blanks are dropped inside a name too, so "data_ bind_port" reads as "data_bind_port".
      if (c != ' ' && c != '\t' && c != '\n') {
        if (name.size() < CONF_NAME_MAX)
          name += static_cast<char>(c);
        else
          toolong = true;
      }
      c = conf_getc(f, line);
    }
    if (c == EOF) return list;
    if (name.empty()) {
      fprintf(stderr, "%d: garbage field\n", *line);
      conf_skip_item(f, line);
      continue;
    }
    // The first byte of the value decides its type. A brace right after the name and one after "="
    // both open a block.
    int v;
    if (c == '{') {
      v = '{';
    } else {
      do v = conf_getc(f, line);
      while (v == ' ' || v == '\t' || v == '\n');
    }

    conf_value value{};
    int type = 0;
    std::string text;
    if (v == '{') {
      value.block = conf_parseblock(line, f);
      type = CONF_BLOCK;
    } else if (v == '"') {
      int d;
      // There is no escape for a quote, and a string may run over several lines. Text past the
      // limit is still read, so that the parser finds the closing quote.
      while ((d = conf_getc(f, line)) != EOF && d != '"')
        if (text.size() < CONF_VALUE_MAX) text += static_cast<char>(d);
      type = CONF_STRING;
    } else if (v > 0 && strchr("oOyYnN", v)) {
      int b = conf_boolword(v, f, line);
      // A word that is neither on nor off leaves the type at 0, which is reported below and adds
      // no item.
      if (b >= 0) {
        value.number = b;
        type = CONF_BOOL;
      }
    } else if ((v >= '0' && v <= '9') || v == '-') {
      text += static_cast<char>(v);
      int d;
      while ((d = conf_getc(f, line)) != EOF && d >= '0' && d <= '9')
        if (text.size() < CONF_VALUE_MAX) text += static_cast<char>(d);
      // The byte after the digits is often the semicolon; without putting it back the skip at the
      // end would eat the next item.
      conf_ungetc(d, f, line);
      errno = 0;
      // A leading 0 means octal, as file modes are written: "0644" gives 420. "-010" starts with
      // its sign and so is decimal, -10.
      long n = strtol(text.c_str(), nullptr, text[0] == '0' ? 8 : 10);
      // Numbers beyond int are held at its ends: 9999999999 becomes 2147483647.
      if (n > INT_MAX) n = INT_MAX;
      if (n < INT_MIN) n = INT_MIN;
      value.number = static_cast<int>(n);
      type = CONF_INT;
    } else {
      // Put back because it may be the semicolon that ends this very item, as in "port = ;".
      conf_ungetc(v, f, line);
    }

    // An empty string is reported but still added below; an item without a type is not.
    if (type == 0 || (type == CONF_STRING && text.empty()))
      fprintf(stderr, "%d: garbage value for field %s\n", *line, name.c_str());
    if (toolong) {
      fprintf(stderr, "%d: field name too long, item ignored\n", *line);
    } else if (type == CONF_STRING) {
      // Pointing into the local text is enough, since conf_add makes its own copy.
      value.string = text.data();
      conf_add(&list, name.c_str(), value, type, *line);
    } else if (type) {
      // The line stored is the one where the value ended; for a block that is the line of its
      // closing brace.
      conf_add(&list, name.c_str(), value, type, *line);
    }
    if (v == EOF) return list;
    // A block needs a semicolon after its brace as well, or this skip runs on into the next item.
    conf_skip_item(f, line);
  }
}

namespace {

// Parses a file into a list of its own: 0 and the items, or -1 after the CRITICAL line.
int conf_read(const char *path, conf_item **items) {
  *items = nullptr;
  weft_file_owner f(fopen(path, "r"));
  if (!f) {
    consolef("[conf] CRITICAL: failed to load %s: %s\n", path, strerror(errno));
    return -1;
  }
  int line = 1;
  *items = conf_parseblock(&line, f.get());
  if (!*items) {
    consolef("[conf] CRITICAL: empty config file %s\n", path);
    return -1;
  }
  return 0;
}

// The listening port the items name (their last `port` item) must be one a socket can have.
int conf_check_port(conf_item *items) {
  // The last one is tested because conf_apply goes through the items in order and a later value
  // replaces an earlier one. A file without the key passes, since the default stands.
  conf_item *last = nullptr;
  for (conf_item *i = items; i; i = i->next)
    if (mystrccmp(i->name, "port") == 0) last = i;
  if (!last || (last->type == CONF_INT && last->value.number >= 1 && last->value.number <= 65535)) return 0;
  consolef("[conf] CRITICAL: port at line %d must be a whole number from 1 to 65535\n", last->line);
  return -1;
}

// Every string setting is unset before the items apply: the user file must be named.
int conf_check_userfile(conf_item *items) {
  // One string that is not empty is enough; an entry of another type does not count.
  for (conf_item *i = items; i; i = i->next)
    if (mystrccmp(i->name, "userfile") == 0 && i->type == CONF_STRING && i->value.string[0]) return 0;
  consolef("[conf] You must specify an 'userfile' file!\n");
  return -1;
}

}  // namespace

// Reads a file and makes it the current list, without testing the port or the user file and
// without changing a setting.
int conf_load(const char *path) {
  conf_item *items;
  if (conf_read(path, &items) != 0) return -1;
  conf_item_head = items;
  conf_readings->push_back(items);
  return 0;
}

// Reads and tests a file while the settings stay untouched, so a caller can still refuse it. On
// success the caller holds the items and passes them to conf_apply_items or conf_items_free; on
// failure *items is null.
int conf_check(const char *path, conf_item **items) {
  if (conf_read(path, items) != 0) return -1;
  if (conf_check_port(*items) == 0 && conf_check_userfile(*items) == 0) return 0;
  conf_items_free(*items);
  *items = nullptr;
  return -1;
}

// For lists that were never applied. An applied one stays in conf_readings, where settings may
// point into it.
void conf_items_free(conf_item *items) {
  while (conf_item *i = items) {
    items = i->next;
    if (i->type == CONF_STRING) free(i->value.string);
    if (i->type == CONF_BLOCK) conf_items_free(i->value.block);
    free(i);
  }
}

// The result points into the item and is no copy. A wrong type is reported and gives null; a null
// item gives null silently.
char *conf_getstring_from(conf_item *item) {
  if (item && item->type == CONF_STRING) return item->value.string;
  if (item) consolef("[conf] Warning: Field %s at line %d is not a string and should be!\n", item->name, item->line);
  return nullptr;
}

// 0 stands for a missing item or a wrong type as well as for a written 0, so callers cannot tell
// them apart.
int conf_getint_from(conf_item *item) {
  if (item && item->type == CONF_INT) return item->value.number;
  if (item) consolef("[conf] Warning: Field %s at line %d is not an integer and should be!\n", item->name, item->line);
  return 0;
}

int conf_getbool_from(conf_item *item) {
  if (item && item->type == CONF_BOOL) return item->value.number;
  if (item) consolef("[conf] Warning: Field %s at line %d is not a boolean and should be!\n", item->name, item->line);
  // Differs from both on and off, so a wrong type can be told from a real value.
  return -2;
}

// An empty block gives null too, because its list has no items; the block readers below then treat
// it as missing its fields.
conf_item *conf_getblock_from(conf_item *item) {
  if (item && item->type == CONF_BLOCK) return item->value.block;
  if (item) consolef("[conf] Warning: Field %s at line %d is not a block and should be!\n", item->name, item->line);
  return nullptr;
}

// Takes the first item that has both the name and the right type. One of a wrong type is only
// reported, and the search goes on.
char *conf_getstring(conf_item *list, const char *name) {
  for (conf_item *i = list; i; i = i->next) {
    if (mystrccmp(i->name, name) != 0) continue;
    if (i->type == CONF_STRING) return i->value.string;
    // Called for its warning; the result is known to be null.
    conf_getstring_from(i);
  }
  return nullptr;
}

int conf_getint(conf_item *list, const char *name) {
  for (conf_item *i = list; i; i = i->next) {
    if (mystrccmp(i->name, name) != 0) continue;
    if (i->type == CONF_INT) return i->value.number;
    conf_getint_from(i);
  }
  return 0;
}

// Returns 0 when nothing fits, so a missing switch reads as off.
int conf_getbool(conf_item *list, const char *name) {
  for (conf_item *i = list; i; i = i->next) {
    if (mystrccmp(i->name, name) != 0) continue;
    if (i->type == CONF_BOOL) return i->value.number;
    conf_getbool_from(i);
  }
  return 0;
}

// Takes the first item of that name whatever its type, which suits messages about a bad value.
int conf_getline(conf_item *list, const char *name) {
  for (conf_item *i = list; i; i = i->next)
    if (mystrccmp(i->name, name) == 0) return i->line;
  return 0;
}

// An on/off value: a boolean as it is, an integer as 0 off and other on; else warn and keep.
static void conf_setbool(int *slot, conf_item *item) {
  // A value of another type leaves the slot as it was, unlike an integer key in conf_apply, which
  // becomes 0.
  if (item->type == CONF_BOOL)
    *slot = item->value.number;
  else if (item->type == CONF_INT)
    *slot = item->value.number != 0;
  else
    conf_getbool_from(item);
}

static void conf_setstring(char **slot, conf_item *item) {
  // The slot gets a copy of its own, as it is freed on the next change while the item keeps its
  // text. A wrong type keeps the old setting.
  char *v = conf_getstring_from(item);
  if (!v) return;
  free(*slot);
  *slot = mystrcpy(v);
}

static void conf_section(conf_item *item) {
  if (item->type != CONF_BLOCK) {
    consolef("[conf] Warning: bad section entry line %d, please rectify.\n", item->line);
    return;
  }
  conf_item *block = item->value.block;
  // Looked up ahead of the other fields, since the node they are written to is added under its
  // path. The path may thus stand anywhere in the block.
  char *path = conf_getstring(block, "path");
  if (!path) {
    consolef("[conf] Warning: section entry at line %d needs 'path' field.\n", item->line);
    return;
  }
  section_node *s = section_add(path);
  // Built anew on each call because the slots lie inside this section's node.
  struct {
    const char *key;
    int *slot;
  } const switches[] = {
      {"dupecheck", &s->dupecheck},
      {"announce", &s->announce},
      {"filecheck", &s->filecheck},
      {"stealth", &s->stealth},
      {"request", &s->request},
      {"incompletes", &s->incompletes},
      {"deletebad", &s->deletebad},
      {"racestats", &s->racestats},
      {"convertmkdspace", &s->convertmkdspace},
      {"convertstorspace", &s->convertstorspace},
      {"extractmp3genre", &s->extractmp3genre},
      {"extractimdb", &s->extractimdb},
      {"uppercasedir", &s->uppercasedir},
      {"lowercasefile", &s->lowercasefile},
  };
  for (conf_item *i = block; i; i = i->next) {
    if (mystrccmp(i->name, "path") == 0) continue;
    if (mystrccmp(i->name, "smartpath") == 0) {
      // The old text goes before the type is known, so a wrong type leaves the field null. The
      // name below works the same way.
      free(s->smartpath);
      s->smartpath = nullptr;
      if (char *v = conf_getstring_from(i)) s->smartpath = mystrcpy(v);
      continue;
    }
    if (mystrccmp(i->name, "name") == 0) {
      free(s->name);
      s->name = nullptr;
      if (char *v = conf_getstring_from(i)) s->name = mystrcpy(v);
      continue;
    }
    if (mystrccmp(i->name, "ratio") == 0) {
      s->ratio = conf_getint_from(i);
      continue;
    }
    if (mystrccmp(i->name, "groups") == 0) {
      // Several entries of this key may follow one another; each is passed on in turn, as are
      // expand, remote and remote_fingerprint.
      if (char *v = conf_getstring_from(i)) section_add_groups(s, v);
      continue;
    }
    if (mystrccmp(i->name, "expand") == 0) {
      if (char *v = conf_getstring_from(i)) section_add_expand(s, v);
      continue;
    }
    if (mystrccmp(i->name, "remote") == 0) {
      if (char *v = conf_getstring_from(i)) section_add_remote(s, v);
      continue;
    }
    if (mystrccmp(i->name, "remote_fingerprint") == 0) {
      if (char *v = conf_getstring_from(i)) section_add_fingerprint(s, v);
      continue;
    }
    if (mystrccmp(i->name, "hidefile") == 0 || mystrccmp(i->name, "denyfile") == 0) {
      bool hide = mystrccmp(i->name, "hidefile") == 0;
      if (i->type != CONF_STRING)
        consolef(hide ? "[conf]: Warning: bad hidefile pattern at line %d\n"
                      : "[conf]: Warning: bad denyfile pattern at line %d\n",
                 i->line);
      else
        misc_patt_add(&s->patts, hide ? PATT_HIDEFILE : PATT_DENYFILE, mystrcpy(i->value.string));
      continue;
    }
    bool done = false;
    for (const auto &sw : switches) {
      if (mystrccmp(i->name, sw.key) != 0) continue;
      conf_setbool(sw.slot, i);
      done = true;
      break;
    }
    if (done) {
      // One section with the check on turns on the server-wide switch. A value of the wrong type
      // can leave the field at SECTION_UNSET, which must not count as on.
      if (mystrccmp(i->name, "dupecheck") == 0 && s->dupecheck && s->dupecheck != SECTION_UNSET) server_dupecheck = 1;
      continue;
    }
    consolef("[conf]: Warning: unknown field %s at line %d\n", i->name, i->line);
  }
}

// Owners put their functions here. While a hook is null, its entries are read and checked but go
// nowhere, so it has to be set before the items are applied.
conf_block_hooks conf_blocks = {nullptr, nullptr};

static void conf_filecheck(conf_item *item) {
  conf_item *block = conf_getblock_from(item);
  // Without a block both texts stay null, so one test below covers a wrong type, an empty block
  // and a missing field.
  char *ext = block ? conf_getstring(block, "ext") : nullptr;
  char *prog = block ? conf_getstring(block, "prog") : nullptr;
  if (!ext || !prog) {
    consolef("[conf] Warning: bad filecheck entry line %d, please rectify.\n", block ? block->line : item->line);
    return;
  }
  // A missing "ret" is passed as 0. The hook gets fresh copies here, while the ircbot hook below
  // gets pointers into the items.
  if (conf_blocks.filecheck) conf_blocks.filecheck(mystrcpy(ext), mystrcpy(prog), conf_getint(block, "ret"));
}

static void conf_ircbot(conf_item *item) {
  conf_item *block = conf_getblock_from(item);
  char *host = block ? conf_getstring(block, "host") : nullptr;
  int port = block ? conf_getint(block, "port") : 0;
  char *pass = block ? conf_getstring(block, "pass") : nullptr;
  // Port 0 counts as missing, since conf_getint gives 0 in both cases.
  if (!host || !port || !pass) {
    conf_item *first = block ? block : item;
    consolef("[conf] Warning: bad %s entry line %d, please rectify.\n", first->name, first->line);
    return;
  }
  if (conf_blocks.ircbot) conf_blocks.ircbot(host, port, pass);
}

// The type decides which field names the target: TEXT takes "file", EXEC takes "exec". "flags" and
// "args" may be left out; args is then null.
static void conf_sitecust(conf_item *item) {
  conf_item *block = conf_getblock_from(item);
  char *name = block ? conf_getstring(block, "name") : nullptr;
  char *desc = block ? conf_getstring(block, "desc") : nullptr;
  char *type = block ? conf_getstring(block, "type") : nullptr;
  char *args = block ? conf_getstring(block, "args") : nullptr;
  char *flagtext = block ? conf_getstring(block, "flags") : nullptr;
  int flags = flagtext ? atoflags(flagtext) : 0;
  char *target = nullptr;
  if (type && mystrccmp(type, "TEXT") == 0) {
    target = conf_getstring(block, "file");
    if (!target) {
      consolef("[conf] Warning: missing 'FILE' inside 'SITECUST' block line %d\n", item->line);
      return;
    }
  } else if (type && mystrccmp(type, "EXEC") == 0) {
    target = conf_getstring(block, "exec");
    if (!target) {
      consolef("[conf] Warning: missing 'EXEC' inside 'SITECUST' block line %d\n", item->line);
      return;
    }
  } else {
    // Does not return here: target is still null, so the test below reports the entry and ends the
    // function.
    consolef("[conf] Warning: bad type entry line %d\n", block ? conf_getline(block, "type") : 0);
  }
  if (!name || !type || !desc || !target) {
    consolef("[conf] Warning: bad %s entry line %d,  please rectify.\n", "sitecust", item->line);
    return;
  }
  // type and args are passed as pointers into the items, so the list must outlive the command.
  sitecust_add(mystrcpy(name), type, mystrcpy(target), mystrcpy(desc), flags, args);
}

namespace {

enum conf_keytype {
  KEY_STRING,
  KEY_INT,
  KEY_BOOL,
  KEY_PERM,       // integer mode; also clears the umask
  KEY_FLAGS,      // rights text
  KEY_PATT,       // pattern for the global list
  KEY_NORECURSE,  // pattern for the listing helpers
  KEY_BLOCK,      // handed to its owner
};

// One key: its setting and the setting's default, held until a file names the key.
struct conf_key {
  // Also the name of the variable behind it: the macros below build both from one word.
  const char *name;
  conf_keytype type;
  // Points to an int for the number kinds and to a char pointer for KEY_STRING; the casts in the
  // functions below rely on type telling which.
  void *slot;                      // the setting; null for lists and blocks
  int number;                      // KEY_INT, KEY_BOOL, KEY_PERM, KEY_FLAGS: the default
  const char *text;                // KEY_STRING: the default, null for unset
  int patt;                        // KEY_PATT: type bits
  void (*block)(conf_item *item);  // KEY_BLOCK: the owner's reader
};

// One word makes key and variable: S(email, ...) gives the key "email" and the slot server_email,
// so neither can be renamed alone.
#define S(k, d) \
  { #k, KEY_STRING, &server_##k, 0, d, 0, nullptr }
#define I(k, d) \
  { #k, KEY_INT, &server_##k, d, nullptr, 0, nullptr }
#define B(k, d) \
  { #k, KEY_BOOL, &server_##k, d, nullptr, 0, nullptr }
#define PERM(k, d) \
  { #k, KEY_PERM, &server_##k, d, nullptr, 0, nullptr }
#define FLAGS(k, d) \
  { #k, KEY_FLAGS, &server_##k, d, nullptr, 0, nullptr }
#define PATT(k, bits) \
  { #k, KEY_PATT, nullptr, 0, nullptr, bits, nullptr }
#define BLOCK(k, reader) \
  { #k, KEY_BLOCK, nullptr, 0, nullptr, 0, reader }

// Each key stands here once, with its default. goodfile is a plain integer and not a PERM key, so
// naming it does not clear the umask as permfile and permdir do.
constexpr conf_key conf_keys[] = {
    I(port, 21),
    S(bindif, nullptr),
    B(useident, 0),
    I(data_buffer_size, 1024),
    I(data_bind_port, 0),
    B(capping, 0),
    I(cap_download, 0),
    I(cap_upload, 0),
    I(cap_user_download, 0),
    I(cap_user_upload, 0),
    I(cap_total_download, 0),
    I(cap_total_upload, 0),
    PATT(nocapip, PATT_NOCAPIP),
    I(data_pasv_start, 0),
    I(data_pasv_end, 0),
    S(userfile, nullptr),
    S(msgpath, nullptr),
    S(wallpath, nullptr),
    S(quotafile, nullptr),
    S(dupedbfile, nullptr),
    S(logxfer, nullptr),
    S(loguser, nullptr),
    S(logadmin, nullptr),
    S(usechroot, nullptr),
    B(logrotate, 0),
    I(dupemaxdays, 0),
    B(usesoftchroot, 0),
    PERM(permfile, 0644),
    I(goodfile, 0444),
    PERM(permdir, 0755),
    S(mkdirstring, nullptr),
    {"norecurse", KEY_NORECURSE, nullptr, 0, nullptr, 0, nullptr},
    I(num_list_helpers, 1),
    BLOCK(section, conf_section),
    S(greeting, nullptr),
    S(rawgreeting, nullptr),
    S(email, "root@localhost"),
    B(walllogin, 0),
    I(maximumlogins, -1),
    I(userquotadaily, -1),
    I(userquotaratio, 3),
    I(userquotatime, -1),
    B(anonymous, 0),
    B(usesetuid, 1),
    I(useridstart, 10000),
    B(lookupuid, 0),
    S(nobody, "nobody"),
    I(useridle, 900),
    B(usermatch, 0),
    PATT(globalmatch, PATT_GLOBALMATCH),
    B(forceglobalonly, 0),
    B(showlastlogin, 1),
    B(forcetagline, 0),
    S(extractmp3format, nullptr),
    B(unnuke, 0),
    I(loginlimit, 0),
    I(uploadlimit, 0),
    I(downloadlimit, 0),
    I(usercredits, 15),
    S(defaulttagline, nullptr),
    FLAGS(defaultflags, 0),
    S(groupfile, nullptr),
    S(grouppath, nullptr),
    I(groupmaxlogins, -1),
    I(groupmaxidle, 900),
    I(groupmaxratio, 3),
    I(grouptotalslots, 5),
    I(groupleechslots, 0),
    S(nogroupname, "NoGroup"),
    I(group_pattern_limit, 0),
    BLOCK(filecheck, conf_filecheck),
    I(maxsizecheck, 0),
    B(backgroundtest, 1),
    I(checktimeout, 3600),
    B(irccmds, 0),
    I(irc_src_port, 0),
    S(autoextract_diz, nullptr),
    BLOCK(ircbot, conf_ircbot),
    B(allow_only_secure, 0),
    B(allow_only_secure_data, 0),
    B(allow_fxp, 1),
    I(remote_timeout, 30),
    S(tls_rsafile, nullptr),
    S(tls_ciphers, nullptr),
    S(egdsocket, nullptr),
    BLOCK(sitecust, conf_sitecust),
    I(sitecusttimeout, 600),
};

#undef S
#undef I
#undef B
#undef PERM
#undef FLAGS
#undef PATT
#undef BLOCK

}  // namespace

static void conf_apply(conf_item *item) {
  for (const conf_key &k : conf_keys) {
    if (mystrccmp(item->name, k.name) != 0) continue;
    switch (k.type) {
      case KEY_STRING: conf_setstring(static_cast<char **>(k.slot), item); break;
      // A value of the wrong type is stored as 0, not as the default.
      case KEY_INT: *static_cast<int *>(k.slot) = conf_getint_from(item); break;
      case KEY_BOOL: conf_setbool(static_cast<int *>(k.slot), item); break;
      case KEY_PERM:
        *static_cast<int *>(k.slot) = conf_getint_from(item);
        // With the umask at 0, files and directories get the configured modes in full; a umask of
        // 022 would turn 0666 into 0644.
        umask(0);
        break;
      case KEY_FLAGS: {
        char *v = conf_getstring_from(item);
        *static_cast<int *>(k.slot) = v ? atoflags(v) : 0;
        break;
      }
      case KEY_PATT:
        // Patterns add up, as nothing here empties the list; conf_free does that.
        if (char *v = conf_getstring_from(item)) misc_patt_add(&global_patts, k.patt, mystrcpy(v));
        break;
      case KEY_NORECURSE:
        if (char *v = conf_getstring_from(item)) dirlist_no_recursion(v);
        break;
      case KEY_BLOCK: k.block(item); break;
    }
    return;
  }
  // An unknown key is only reported, and the remaining items still apply.
  if (item->type == CONF_BLOCK)
    consolef("[conf] Warning: Unknown block %s at line %d\n", item->name, item->line);
  else
    consolef("[conf] Warning: Unknown field %s at line %d\n", item->name, item->line);
}

// Takes over the items for good. Keys they do not name keep their present values, so a caller
// wanting a fresh start resets them first.
void conf_apply_items(conf_item *items) {
  conf_item_head = items;
  conf_readings->push_back(items);
  for (conf_item *i = items; i; i = i->next) conf_apply(i);
  // Runs once all items are in, because it fills only those strings that are still unset; the
  // sections' defaults follow last.
  conf_mandatory();
  section_apply_defaults();
}

void conf_init(const char *path) {
  conf_item *items;
  // At the start a file that cannot be used ends the program; conf_check itself only returns -1.
  if (conf_check(path, &items) != 0) exit(-1);
  conf_apply_items(items);
}

// Ends the program without a user file, then gives each unset string its default. For email that
// means "root@localhost" whenever no address was named.
void conf_mandatory() {
  if (!server_userfile) {
    consolef("[conf] You must specify an 'userfile' file!\n");
    exit(-1);
  }
  // A rehash unsets every string setting; those with a default (the contact
  // address, the owner and group names) must stay usable.
  for (const conf_key &k : conf_keys) {
    // A string whose default is null may stay unset.
    if (k.type != KEY_STRING || !k.text) continue;
    char **slot = static_cast<char **>(k.slot);
    if (!*slot) *slot = mystrcpy(k.text);
  }
}

// Puts each setting back to the table's default. Strings are freed first, so a slot must hold null
// or heap memory, never a literal.
void conf_set_default() {
  for (const conf_key &k : conf_keys) {
    switch (k.type) {
      case KEY_STRING: {
        char **slot = static_cast<char **>(k.slot);
        free(*slot);
        *slot = k.text ? mystrcpy(k.text) : nullptr;
        break;
      }
      case KEY_INT:
      case KEY_BOOL:
      case KEY_PERM:
      case KEY_FLAGS: *static_cast<int *>(k.slot) = k.number; break;
      case KEY_PATT:
      case KEY_NORECURSE:
      case KEY_BLOCK: break;  // lists, kept by their owners
    }
  }
}

// Only strings are unset; numbers and switches keep their values until conf_set_default or a new
// file changes them. Setting the slots to null lets conf_mandatory see which strings to fill.
void conf_free() {
  for (const conf_key &k : conf_keys) {
    if (k.type != KEY_STRING) continue;
    char **slot = static_cast<char **>(k.slot);
    free(*slot);
    *slot = nullptr;
  }
  // These lists grow with each reading, so without emptying them a new file would add to the old
  // entries.
  section_free();
  sitecust_free();
  misc_patt_free(&global_patts);
}

// Calls visit once for each key in table order and hands arg through untouched. Both texts are
// constants, so the visitor may keep the pointers.
void conf_keys_visit(void (*visit)(const char *name, const char *kind, void *arg), void *arg) {
  for (const conf_key &k : conf_keys) {
    const char *kind = "block";
    switch (k.type) {
      case KEY_STRING: kind = "string"; break;
      case KEY_INT: kind = "integer"; break;
      case KEY_BOOL: kind = "on/off"; break;
      case KEY_PERM: kind = "mode"; break;
      case KEY_FLAGS: kind = "flags"; break;
      case KEY_PATT:
      case KEY_NORECURSE: kind = "pattern"; break;
      case KEY_BLOCK: break;
    }
    visit(k.name, kind, arg);
  }
}
