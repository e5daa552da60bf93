// Configuration file: the item reader, typed lookups, and the settings it fills.
// Results: int functions give 0 or -1; lookups give the value, or null/0 when the item is absent.
// Exceptions: conf_init and conf_mandatory run at start-up and end the process on failure; conf_add
// ends it when memory runs out.
#pragma once
#include <cstdio>

// Item value types.
constexpr int CONF_STRING = 1;
constexpr int CONF_INT = 2;
constexpr int CONF_BOOL = 4;
constexpr int CONF_BLOCK = 8;

struct conf_item;

union conf_value {
  char *string;      // CONF_STRING: own copy
  int number;        // CONF_INT, CONF_BOOL (1 or 0)
  conf_item *block;  // CONF_BLOCK: the items inside
};

// One parsed item; lists are in file order.
struct conf_item {
  char name[256];  // compared without case
  conf_value value;
  int type;  // CONF_*
  int line;  // line where the value ended (a block: its closing brace)
  conf_item *next;
};

extern conf_item *conf_item_head;  // items of the last reading (kept for the life of the process)

// Reading.
void conf_init(const char *path);                     // load, apply, defaults; exits -1 on failure
int conf_load(const char *path);                      // parse into conf_item_head; 0 or -1
int conf_check(const char *path, conf_item **items);  // read and check, not applied: 0 and the items, or -1 told
void conf_apply_items(conf_item *items);              // items from conf_check become the settings (after conf_free)
void conf_items_free(conf_item *items);               // items from conf_check that are not applied
conf_item *conf_parseblock(int *line, FILE *f);       // items up to "}" or the end of the file
conf_item *conf_add(conf_item **list, const char *name, conf_value value, int type, int line);
void conf_mandatory();    // exits without userfile; unset strings with a default get it
void conf_free();         // string settings, sections, SITE commands, patterns
void conf_set_default();  // every key's setting to its default from the key table (lists stay)

// Every name of the key table in table order, with its kind: "string", "integer",
// "on/off", "mode", "flags", "pattern" or "block".
void conf_keys_visit(void (*visit)(const char *name, const char *kind, void *arg), void *arg);

// Lookups by name (first item of the right type; others warn).
char *conf_getstring(conf_item *list, const char *name);
int conf_getint(conf_item *list, const char *name);
int conf_getbool(conf_item *list, const char *name);
int conf_getline(conf_item *list, const char *name);  // 0 when absent

// Typed reads of one item: value, or warning and null / 0 / -2 / null.
char *conf_getstring_from(conf_item *item);
int conf_getint_from(conf_item *item);
int conf_getbool_from(conf_item *item);
conf_item *conf_getblock_from(conf_item *item);

// Blocks whose records modules of the session layer keep: each module sets
// its hook when it is linked in. A block whose hook is unset is checked and
// dropped.
struct conf_block_hooks {
  void (*filecheck)(char *ext, char *prog, int ret);                 // one filecheck block; owns both texts
  void (*ircbot)(const char *host, int port, const char *password);  // one ircbot block
};
extern conf_block_hooks conf_blocks;
