// Custom SITE commands: the configured list, the argument rules and the program's environment.
#include "sitecust.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/stat.h>

#include "file_path.h"
#include "global.h"
#include "group_record.h"
#include "groups.h"
#include "login.h"
#include "misc.h"
#include "section.h"
#include "user.h"
#include "weft_misc.h"

// Keeps the configured custom SITE commands in a linked list and prepares a call to one of them.
// sitecust_add turns a configuration entry and its argument pattern into a node, and sitecust_free
// empties the list. A typed line is split into words by sitecust_split; sitecust_count_ok then
// judges their number, and sitecust_checkargs their kinds, rewriting paths and sections in place.
// sitecust_environment builds the variables that describe the caller.
sitecust *site_cust_head = nullptr;

namespace {

struct type_name {
  const char *word;  // in the argument pattern; null: none reads as it
  const char *text;  // in the type refusal
};
// Indexed by the value of sitecust_arg_t, so the rows must stay in the order of that enum.
const type_name type_names[] = {
    {nullptr, "any"},       {"DIR", "directory"}, {"FILE", "file"},   {"DIRORFILE", "directory or file"},
    {"SECTION", "section"}, {"USER", "user"},     {"GROUP", "group"}, {"INTEGER", "integer"},
    {nullptr, "string"},
};

// "N", "N+" or "N-", then the kinds of the first arguments.
void parse_pattern(sitecust *sc, const char *pattern) {
  // Without a usable count the function returns early, leaving the node's argument fields as they
  // were constructed.
  if (!pattern) return;
  char *end = nullptr;
  errno = 0;
  long count = strtol(pattern, &end, 10);
  if (end == pattern || errno || count <= 0 || count > SITECUST_ARGS_MAX) return;
  sc->args = static_cast<int>(count);
  // "2+ DIR,USER" gives args 2, exact 1 and the types DIR and USER; "2-" sets exact to -1. With no
  // sign exact is left alone.
  if (*end == '+') {
    sc->exact = 1;
    end++;
  } else if (*end == '-') {
    sc->exact = -1;
    end++;
  }
  std::string rest = end;
  // An unknown word is stored as SITECUST_ARG_ANY instead of being skipped, so later kinds keep
  // their positions.
  char *cursor = rest.data();
  while (char *word = misc_digtoken(&cursor, " ,\r\n")) sc->types.push_back(sitecust_typestr2type(word));
}

// A decimal integer of 32 bits. The two extremes stay refused, as they always were.
bool is_integer(const std::string &s) {
  const char *p = s.c_str();
  if (*p == '-' || *p == '+') p++;
  // strtoll would skip leading blanks, so a digit is required right after the optional sign. "12x"
  // is refused further down because *end is not the terminator.
  if (*p < '0' || *p > '9') return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  return v > INT32_MIN && v < INT32_MAX;
}

bool is_regular(const char *path) {
  // stat follows links, so a link to a regular file counts as one.
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The path as users see it, from a real path that passed the path check.
std::string shown_path(const char *real) {
  std::string shown = "/";
  shown += hide_path(real);
  return shown;
}

// Checks one word by its kind; paths and sections are rewritten. false: of the wrong kind.
bool check_one(login_node *t, sitecust_arg_t kind, std::string *word) {
  switch (kind) {
    case SITECUST_ARG_DIR:
    case SITECUST_ARG_FILE:
    case SITECUST_ARG_DIRORFILE: {
      // The terminator has to fit as well, so the longest accepted word is FILE_PATH_MAX - 1
      // bytes.
      if (word->size() >= static_cast<size_t>(FILE_PATH_MAX)) return false;
      char path[FILE_PATH_MAX];
      memcpy(path, word->c_str(), word->size() + 1);
      if (!file_pathchecklogin(t, path)) return false;
      // The kind tests look at the checked buffer and not at the word typed, so they must come
      // after file_pathchecklogin.
      bool dir = is_directory(path);
      if (kind == SITECUST_ARG_DIR && !dir) return false;
      if (kind == SITECUST_ARG_FILE && !is_regular(path)) return false;
      if (kind == SITECUST_ARG_DIRORFILE && !dir && !is_regular(path)) return false;
      *word = shown_path(path);
      // Only the DIR kind is given a closing slash, "/pub" becoming "/pub/"; a directory accepted
      // as DIRORFILE is left without.
      if (kind == SITECUST_ARG_DIR && word->back() != '/') *word += '/';
      return true;
    }
    case SITECUST_ARG_SECTION: {
      section_node *s = section_find(word->c_str());
      // A section without a path, or one whose path is the root itself, is refused.
      if (!s || !s->path || strcmp(s->path, "/") == 0) return false;
      *word = s->path;
      return true;
    }
    // This and the next two kinds only test the word; it stays as typed.
    case SITECUST_ARG_USER: return user_getuidbyname(word->c_str()) >= 0;
    case SITECUST_ARG_GROUP: return group_find_byname(word->c_str()) != nullptr;
    case SITECUST_ARG_INTEGER: return is_integer(*word);
    case SITECUST_ARG_ANY:
    case SITECUST_ARG_STRING: return true;
  }
  return true;
}

}  // namespace

// Takes over name, exec and desc, which must come from malloc: they are freed at once for an
// unknown type, else by sitecust_free. type and args are only read and stay the caller's.
void sitecust_add(char *name, char *type, char *exec, char *desc, int flags, const char *args) {
  int kind = 0;
  if (type && !mystrccmp(type, "TEXT")) kind = SITECUST_TEXT;
  if (type && !mystrccmp(type, "EXEC")) kind = SITECUST_EXEC;
  if (!kind) {
    free(name);
    free(exec);
    free(desc);
    return;
  }
  sitecust *sc = new (std::nothrow) sitecust;
  if (!sc) {
    perror("Failed to get memory for a new entry");
    exit(-1);
  }
  sc->name = name;
  sc->type = kind;
  sc->exec = exec;
  sc->desc = desc;
  sc->flags = flags;
  // New entries go to the front, so of two with the same name sitecust_find gives the one added
  // last.
  sc->next = site_cust_head;
  site_cust_head = sc;
  parse_pattern(sc, args);
}

void sitecust_free() {
  while (site_cust_head) {
    sitecust *sc = site_cust_head;
    // The link is read before the node is deleted.
    site_cust_head = sc->next;
    free(sc->name);
    free(sc->exec);
    free(sc->desc);
    delete sc;
  }
}

sitecust *sitecust_find(const char *name) {
  for (sitecust *sc = site_cust_head; sc; sc = sc->next)
    if (name && !mystrccmp(sc->name, name)) return sc;
  return nullptr;
}

sitecust_arg_t sitecust_typestr2type(const char *word) {
  for (int i = 0; i < static_cast<int>(sizeof type_names / sizeof type_names[0]); i++)
    if (word && type_names[i].word && !mystrccmp(word, type_names[i].word)) return static_cast<sitecust_arg_t>(i);
  return SITECUST_ARG_ANY;
}

const char *sitecust_type_text(sitecust_arg_t type) {
  int i = static_cast<int>(type);
  if (i < 0 || i >= static_cast<int>(sizeof type_names / sizeof type_names[0])) return "any";
  return type_names[i].text;
}

int sitecust_permitted(const sitecust *sc, const login_node *t) {
  // A command without flags is open to everyone; otherwise one shared bit is enough, and
  // server_defaultflags count as the caller's own.
  if (!sc->flags) return 1;
  // Needs its own case, because the bit test below would accept a caller who shares just one bit
  // of UF_ALL.
  if (sc->flags == UF_ALL) return t->account.level == UF_ALL;
  return ((t->account.level | server_defaultflags) & sc->flags) != 0;
}

int sitecust_count_ok(const sitecust *sc, size_t n) {
  // With args 2, three words pass for "2+", one passes for "2-", and a plain "2" takes exactly
  // two.
  size_t want = static_cast<size_t>(sc->args);
  if (sc->exact > 0) return n >= want;
  if (sc->exact < 0) return n <= want;
  return n == want;
}

std::vector<std::string> sitecust_split(const char *line) {
  std::vector<std::string> words;
  std::string copy = line ? line : "";
  char *cursor = copy.data();
  while (char *word = misc_digtoken(&cursor, " \t\r\n")) {
    // Words past the limit are dropped without an error.
    if (words.size() >= static_cast<size_t>(SITECUST_MAX_WORDS)) break;
    words.emplace_back(word);
  }
  return words;
}

int sitecust_checkargs(login_node *t, const sitecust *sc, std::vector<std::string> *words) {
  // Each checked word costs its length plus a terminator, so "/pub/" uses 6 bytes. Words beyond
  // the configured kinds are neither checked nor charged.
  size_t left = SITECUST_ARG_SPACE;
  for (size_t i = 0; i < words->size() && i < sc->types.size(); i++) {
    if (left < static_cast<size_t>(SITECUST_ARG_RESERVE)) return SITECUST_NO_SPACE;
    std::string &word = (*words)[i];
    // The result is the 1-based position of the bad word, as 0 means all passed. Words before it
    // may already be rewritten.
    if (!check_one(t, sc->types[i], &word)) return static_cast<int>(i) + 1;
    // Measured after check_one, since a rewritten path can differ in length from the typed one.
    if (word.size() + 1 > left) return SITECUST_NO_SPACE;  // never cut
    left -= word.size() + 1;
  }
  return 0;
}

std::vector<std::string> sitecust_environment(const login_node *t, const char *command) {
  // Ids are printed as unsigned 32-bit numbers, so -1 appears as 4294967295.
  auto u32 = [](long long v) { return std::to_string(static_cast<uint32_t>(v)); };
  const group *g = t->current_group;
  // Widened before the addition, which could overflow an int.
  long long gid = g ? static_cast<long long>(server_useridstart) + g->gid : -1;
  const char *root = file_root();
  std::vector<std::string> env;
  env.push_back(std::string("Z_USER=") + t->account.user);
  env.push_back("Z_UID=" + u32(user_getuid(&t->account)));
  env.push_back(std::string("Z_GROUP=") + (g ? g->name : server_nogroupname ? server_nogroupname : "NoGroup"));
  env.push_back("Z_GID=" + u32(gid));
  env.push_back(std::string("Z_CWD=") + (t->cwd ? t->cwd : "/"));
  env.push_back(std::string("Z_ROOT=") + (root ? root : ""));
  env.push_back(std::string("Z_CMD=") + (command ? command : ""));
  env.push_back("Z_EXE=./davadezu");
  return env;
}
