// Custom SITE commands from the sitecust blocks: the configured list, the argument rules and
// the program's environment. Running a command is the session layer's (sitecust_run.h).
// Results: lookups give the command or null; sitecust_checkargs gives 0 or the refusal below;
// int predicates give nonzero for yes. Exception: sitecust_add ends the process when memory runs out.
#pragma once

#include <string>
#include <vector>

struct login_node;

constexpr int SITECUST_TEXT = 1;
constexpr int SITECUST_EXEC = 2;

constexpr int SITECUST_MAX_WORDS = 98;    // words of a command line passed on; more are dropped
constexpr int SITECUST_ARG_SPACE = 2048;  // bytes all checked arguments share
constexpr int SITECUST_ARG_RESERVE = 11;  // an argument starts only with this much space left
constexpr int SITECUST_ARGS_MAX = 100;    // highest argument count of a pattern

enum sitecust_arg_t {
  SITECUST_ARG_ANY = 0,
  SITECUST_ARG_DIR = 1,
  SITECUST_ARG_FILE = 2,
  SITECUST_ARG_DIRORFILE = 3,
  SITECUST_ARG_SECTION = 4,
  SITECUST_ARG_USER = 5,
  SITECUST_ARG_GROUP = 6,
  SITECUST_ARG_INTEGER = 7,
  SITECUST_ARG_STRING = 8,
};

// One configured command, newest first.
struct sitecust {
  char *name = nullptr;               // owned: the SITE word, any case
  int type = 0;                       // SITECUST_TEXT or SITECUST_EXEC
  char *exec = nullptr;               // owned: file to show or program to run
  char *desc = nullptr;               // owned: help text
  int flags = 0;                      // UF_ bits needed, any of them; UF_ALL: level exactly UF_ALL; 0 everybody
  int exact = 0;                      // argument count: 0 exactly, 1 at least, -1 at most
  int args = 0;                       // argument count of the pattern
  std::vector<sitecust_arg_t> types;  // kinds of the first arguments
  sitecust *next = nullptr;
};

extern sitecust *site_cust_head;

// Adds a command at the head of the list; owns name, exec and desc, reads args at once.
void sitecust_add(char *name, char *type, char *exec, char *desc, int flags, const char *args);
void sitecust_free();                       // frees every command
sitecust *sitecust_find(const char *name);  // by name, any case; or null

sitecust_arg_t sitecust_typestr2type(const char *word);  // a word of the argument pattern
const char *sitecust_type_text(sitecust_arg_t type);     // its name in the type refusal

// The rights and the argument rules.
int sitecust_permitted(const sitecust *sc, const login_node *t);  // the session may run it
int sitecust_count_ok(const sitecust *sc, size_t n);              // n arguments fit the argument pattern
std::vector<std::string> sitecust_split(const char *line);        // words of the rest of the line
// Checks the words by the argument pattern and rewrites paths and sections in place: 0, the
// 1-based number of the argument of the wrong kind, or SITECUST_NO_SPACE.
constexpr int SITECUST_NO_SPACE = -1;
int sitecust_checkargs(login_node *t, const sitecust *sc, std::vector<std::string> *words);

// The program's eight Z_ variables, "NAME=value" each.
std::vector<std::string> sitecust_environment(const login_node *t, const char *command);
