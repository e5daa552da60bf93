// Sections of the served tree: lookup by path, switches with defaults from "/", relay targets.
#include "section.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "file_path.h"
#include "global.h"
#include "groups.h"
#include "login.h"
#include "log.h"
#include "misc.h"
#include "weft.h"

// From the file module: folds "." and ".." parts in place.

section_node *section_node_head = nullptr;

// Hands out zeroed memory, so a new node starts with null pointers and zero counts. A failed
// allocation ends the process, which is why callers use the result untested.
static void *section_alloc(size_t size) {
  void *p = calloc(1, size);
  if (!p) {
    perror("malloc");
    exit(-1);
  }
  return p;
}

section_node *section_add(const char *path) {
  section_node *s = static_cast<section_node *>(section_alloc(sizeof(section_node)));
  std::string p(path ? path : "");
  if (p.size() > 1 && p.back() == '*') p.pop_back();
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  s->path = mystrcpy(p.c_str());
  s->dupecheck = s->announce = s->filecheck = s->deletebad = s->racestats = SECTION_UNSET;
  s->ratio = SECTION_UNSET;
  s->convertmkdspace = s->convertstorspace = s->extractmp3genre = s->extractimdb = SECTION_UNSET;
  s->uppercasedir = s->lowercasefile = s->stealth = s->request = s->incompletes = SECTION_UNSET;
  // -1 tells section_apply_defaults that this section has not yet borrowed the "/" patterns.
  s->patts_inherited = -1;
  s->remote_port = 21;
  s->next = section_node_head;
  section_node_head = s;
  return s;
}

// The integer switches of a section, in one place for the defaults step.
static int *const *section_switches(section_node *s, int *count) {
  // The array is static and shared: a second call overwrites the pointers of the first, so a
  // caller must copy the values it wants to keep before asking for another section. A new integer
  // switch needs a slot here, and both this size and rootvals in section_apply_defaults must grow
  // with it.
  static int *slots[15];
  int n = 0;
  slots[n++] = &s->dupecheck;
  slots[n++] = &s->announce;
  slots[n++] = &s->filecheck;
  slots[n++] = &s->deletebad;
  slots[n++] = &s->racestats;
  slots[n++] = &s->convertmkdspace;
  slots[n++] = &s->convertstorspace;
  slots[n++] = &s->extractmp3genre;
  slots[n++] = &s->extractimdb;
  slots[n++] = &s->uppercasedir;
  slots[n++] = &s->lowercasefile;
  slots[n++] = &s->stealth;
  slots[n++] = &s->request;
  slots[n++] = &s->incompletes;
  slots[n++] = &s->ratio;
  *count = n;
  return slots;
}

// Gives unset switches the built-in defaults, 3 for the ratio and 0 for the others; the ratio is
// told apart by its address. Setting patts_inherited to 0 marks the patterns as the section's own.
static void section_fill_own(section_node *s) {
  int n;
  int *const *sw = section_switches(s, &n);
  for (int i = 0; i < n; i++)
    if (*sw[i] == SECTION_UNSET) *sw[i] = (sw[i] == &s->ratio) ? 3 : 0;
  if (s->patts_inherited < 0) s->patts_inherited = 0;
}

// Completes the sections once the configuration is read, and may run again: switches already
// filled are no longer SECTION_UNSET and patterns are borrowed once, so a later call changes just
// the sections added since. With dupecheck 1 on "/", a section that left it out gets 1, and one
// that set 0 keeps 0.
void section_apply_defaults() {
  section_node *root = section_find("/");
  if (!root) {
    for (section_node *s = section_node_head; s; s = s->next) section_fill_own(s);
    return;
  }
  section_fill_own(root);
  int n;
  int *const *rsw = section_switches(root, &n);
  int rootvals[15];
  // The values are copied out because the next section_switches call reuses the array rsw points
  // to.
  for (int i = 0; i < n; i++) rootvals[i] = *rsw[i];
  for (section_node *s = section_node_head; s; s = s->next) {
    if (s == root) continue;
    int *const *sw = section_switches(s, &n);
    for (int i = 0; i < n; i++)
      if (*sw[i] == SECTION_UNSET) *sw[i] = rootvals[i];
    if (s->patts_inherited >= 0) continue;
    // Borrow the "/" patterns (same texts) in front of the section's own, once.
    misc_patt *head = nullptr, **tail = &head;
    // k counts the borrowed nodes. They must stay at the front of the list, since section_free
    // takes that many off the head without freeing their texts.
    int k = 0;
    for (misc_patt *p = root->patts; p; p = p->next) {
      misc_patt *c = static_cast<misc_patt *>(section_alloc(sizeof(misc_patt)));
      c->patt = p->patt;
      c->type = p->type;
      *tail = c;
      tail = &c->next;
      k++;
    }
    *tail = s->patts;
    s->patts = head;
    s->patts_inherited = k;
  }
}

// Grows the array by one slot and stores a private copy of text. The new pointer goes into the
// section at once, as realloc may have moved the block.
static void section_append(char ***array, int *count, const char *text, const char *what) {
  char **grown = static_cast<char **>(realloc(*array, sizeof(char *) * (*count + 1)));
  char *copy = grown ? strdup(text) : nullptr;
  if (!grown || !copy) {
    perror(what);
    if (grown) *array = grown;
    *count = 0;
    return;
  }
  *array = grown;
  (*array)[(*count)++] = copy;
}

// Tokens are cut from a copy, so the caller's text stays unchanged. Repeated calls add to the
// list: "a,b" and then "c" gives three groups.
void section_add_groups(section_node *s, const char *text) {
  if (!s || !text) return;
  std::string copy(text);
  char *cursor = copy.data();
  char *name;
  while ((name = misc_digtoken(&cursor, ",\r\n"))) section_append(&s->groups, &s->num_groups, name, "add_group:");
}

// The text is kept whole as one name; section_expand later uses it both as a pattern and as the
// name of the link.
void section_add_expand(section_node *s, const char *text) {
  if (!s || !text) return;
  section_append(&s->expand_paths, &s->num_expand_paths, text, "expand_path:");
}

// Reads two digits per byte, so "AB:cd" starts with 0xAB and 0xCD. The bytes collect in a local
// array and reach the section after the whole text has passed, so a malformed line leaves an
// earlier fingerprint in force.
void section_add_fingerprint(section_node *s, const char *text) {
  unsigned char pin[sizeof s->remote_pin];
  size_t n = 0;
  const char *p = text ? text : "";
  while (*p && n < sizeof pin) {
    if (!misc_ishex(p[0]) || !misc_ishex(p[1])) break;
    pin[n++] = static_cast<unsigned char>(strtoul(std::string(p, 2).c_str(), nullptr, 16));
    p += 2;
    // A colon is skipped just while more bytes are due; one after the last byte remains unread and
    // makes the check below refuse the text.
    if (*p == ':' && n < sizeof pin) p++;
  }
  if (n != sizeof pin || *p) {
    consolef("[section] 'remote_fingerprint' must be the 64 hex digits of a SHA-256, ignored\n");
    return;
  }
  memcpy(s->remote_pin, pin, sizeof pin);
  s->remote_pinned = 1;
}

void section_add_remote(section_node *s, const char *text) {
  if (!s || !text) return;
  std::string copy(text);
  char *cursor = copy.data();
  char *user = misc_digtoken(&cursor, ":");
  if (!user) {
    consolef("[section] parse error reading 'user' field in 'remote' type.\n");
    return;
  }
  char *pass = misc_digtoken(&cursor, "@:");
  if (!pass) {
    consolef("[section] parse error reading 'pass' field in 'remote' type.\n");
    return;
  }
  // The delimiter that ended the password chooses TLS. It must be read here, before the next
  // misc_digtoken call can replace it.
  int ssl = misc_digtoken_optchar == ':' ? 1 : 0;
  char *host = misc_digtoken(&cursor, ":\r\n");
  if (!host) {
    consolef("[section] parse error reading 'host' field in 'remote' type.\n");
    return;
  }
  unsigned long addr = weft_addr(host);
  if (addr == 0xFFFFFFFFUL) {
    consolef("[section] 'host' field must be in IP dot-formation for 'remote' type, sorry\n");
    return;
  }
  char *port = misc_digtoken(&cursor, "\r\n");
  int p = port ? atoi(port) : 0;
  free(s->remote_user);
  free(s->remote_pass);
  s->remote_host = addr;
  s->remote_port = p > 0 ? p : 21;
  s->remote_pass = mystrcpy(pass);
  s->remote_user = mystrcpy(user);
  s->remote_ssl = ssl;
}

static void section_free_strings(char **array, int count) {
  for (int i = 0; i < count; i++) free(array[i]);
  free(array);
}

// Takes the sections off the head one by one. Borrowed pattern nodes go first and without their
// texts, so it makes no difference whether "/" is released before or after its borrowers. A
// patts_inherited of -1 skips that loop.
void section_free() {
  while (section_node_head) {
    section_node *s = section_node_head;
    section_node_head = s->next;
    for (int k = 0; k < s->patts_inherited && s->patts; k++) {
      misc_patt *p = s->patts;
      s->patts = p->next;
      free(p);  // the text belongs to the "/" section
    }
    misc_patt_free(&s->patts);
    free(s->path);
    free(s->name);
    free(s->smartpath);
    section_free_strings(s->groups, s->num_groups);
    section_free_strings(s->expand_paths, s->num_expand_paths);
    free(s->remote_user);
    free(s->remote_pass);
    free(s);
  }
}

// The result points into path and lives as long as it does. With the root "/srv/ftp",
// "/srv/ftp/mp3/x" gives "/mp3/x" and "/srv/ftp" gives an empty text. A path outside the root
// comes back unchanged, so callers may also pass one that is already relative to the root.
const char *section_rootfind(const char *path) {
  const char *root = file_root();
  if (!path || !root || !*root) return path;
  size_t n = strlen(root);
  if (strncmp(path, root, n) != 0) return path;
  const char *rest;
  if (root[n - 1] == '/')
    rest = path + n - 1;  // keep the "/" that ends the root
  else if (path[n] == '/' || path[n] == 0)
    rest = path + n;
  else
    return path;  // "/srv/ftpX" is not under "/srv/ftp"
  while (rest[0] == '/' && rest[1] == '/') rest++;
  return rest;
}

// "/mp3/Artist-Album/CD1" gives "Artist-Album/CD1". A path with one component, such as "/mp3",
// gives that component itself.
const char *section_rlsfind(const char *path) {
  const char *p = section_rootfind(path);
  if (!p) return p;
  if (*p == '/') p++;
  const char *slash = strchr(p, '/');
  return slash ? slash + 1 : p;
}

// FNM_LEADING_DIR lets "/mp3" match whatever lies below it. The longest pattern text wins: for
// "/mp3/old/x", "/mp3/old" with 8 characters beats "/mp3" with 4. The result is a node of the
// list, valid until section_free.
section_node *section_find(const char *path) {
  if (!path) return nullptr;
  const char *rel = section_rootfind(path);
  section_node *best = nullptr;
  size_t bestlen = 0;
  for (section_node *s = section_node_head; s; s = s->next) {
    if (!s->path) continue;
    size_t len = strlen(s->path);
    if (wfnmatch(s->path, rel, FNM_LEADING_DIR | FNM_CASEFOLD) == 0) {
      if (!best || len > bestlen) {
        best = s;
        bestlen = len;
      }
    } else if (!best && strcmp(s->path, "/") == 0) {
      // "/" does not match "/mp3" under FNM_LEADING_DIR, because the match would have to end just
      // before a slash. It is therefore taken by hand as the fallback, and its length of 1 lets a
      // longer match replace it.
      best = s;
      bestlen = len;
    }
  }
  return best;
}

// The first match in list order wins here, so the newest section comes first whatever the pattern
// lengths. One leading "/" is dropped from the path, so smartpaths are matched without it.
const char *section_find_smartpath(const char *path) {
  if (!path) return nullptr;
  const char *p = path;
  if (*p == '/') p++;
  for (section_node *s = section_node_head; s; s = s->next)
    if (s->smartpath && wfnmatch(s->smartpath, p, FNM_LEADING_DIR | FNM_CASEFOLD) == 0) return s->path;
  return nullptr;
}

section_node *section_find_byname(const char *name) {
  if (!name) return nullptr;
  for (section_node *s = section_node_head; s; s = s->next)
    if (s->name && mystrccmp(s->name, name) == 0) return s;
  return nullptr;
}

// Null can mean that there is no section or that the section has no name.
const char *section_name(const char *path) {
  section_node *s = section_find(path);
  return s ? s->name : nullptr;
}

// Generates one getter per switch. Each call searches the section list anew, and 0 stands both for
// a switch that is off and for a path without a section.
#define SECTION_ACCESSOR(field)           \
  int section_##field(const char *path) { \
    section_node *s = section_find(path); \
    return s ? s->field : 0;              \
  }
SECTION_ACCESSOR(uppercasedir)
SECTION_ACCESSOR(lowercasefile)
SECTION_ACCESSOR(announce)
SECTION_ACCESSOR(filecheck)
SECTION_ACCESSOR(deletebad)
SECTION_ACCESSOR(racestats)
SECTION_ACCESSOR(ratio)
SECTION_ACCESSOR(convertmkdspace)
SECTION_ACCESSOR(convertstorspace)
SECTION_ACCESSOR(extractmp3genre)
SECTION_ACCESSOR(extractimdb)
SECTION_ACCESSOR(stealth)
SECTION_ACCESSOR(incompletes)
#undef SECTION_ACCESSOR

int section_grouped(const char *path) {
  section_node *s = section_find(path);
  return s ? s->num_groups : 0;
}

const char *section_remote(const char *path) {
  section_node *s = section_find(path);
  return s ? s->remote_user : nullptr;
}

int section_denyfile(const char *path) {
  section_node *s = section_find(path);
  return s ? misc_patt_match(s->patts, PATT_DENYFILE, path) : 0;
}

// Inside a request section the answer is the path as given. Elsewhere it is the pattern of the
// first request section in the list.
const char *section_request(const char *path) {
  section_node *s = section_find(path);
  if (!s) return nullptr;
  if (s->request) return path;
  for (section_node *r = section_node_head; r; r = r->next)
    if (r->request) return r->path;
  return nullptr;
}

// Null covers both a section open to everybody and a user in none of its groups; section_grouped
// tells the two apart.
const char *section_group_ismember(const char *path, const login_node *login) {
  section_node *s = section_find(path);
  if (!s || s->num_groups <= 0) return nullptr;
  for (int i = 0; i < s->num_groups; i++)
    if (login && group_hasuser_byname(s->groups[i], login->account.user)) return s->groups[i];
  return nullptr;
}

// Replaces a followed link in path by its target. With section "/mp3", name "new" and a link to
// "../incoming", "/srv/ftp/mp3/new/x" becomes "/srv/ftp/mp3/../incoming/x", which file_undot folds
// to "/srv/ftp/incoming/x". The result sits in a static buffer that the next call overwrites.
char *section_expand(const char *path) {
  static char result[8192];
  section_node *s = section_find(path);
  if (!s || s->num_expand_paths <= 0) return nullptr;
  const char *rel = section_rootfind(path);
  const char *name = nullptr;
  for (int i = 0; i < s->num_expand_paths && !name; i++) {
    std::string patt = std::string(s->path) + "/" + s->expand_paths[i];
    if (wfnmatch(patt.c_str(), rel, FNM_LEADING_DIR | FNM_CASEFOLD) == 0) name = s->expand_paths[i];
  }
  if (!name) return nullptr;
  char link[8192];
  snprintf(link, sizeof link, "%s/%s/%s", file_root() ? file_root() : "", s->path, name);
  char target[8192];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) {
    perror("readlink");
    return nullptr;
  }
  // readlink does not end its text with a zero, hence the byte left spare in the call above.
  target[n] = 0;
  const char *at = strstr(path, name);
  if (!at) return nullptr;
  std::string out(path, static_cast<size_t>(at - path));
  out += target;
  out += at + strlen(name);
  snprintf(result, sizeof result, "%s", out.c_str());
  consolef("[section] expand result '%s'\n", result);
  file_undot(result);
  return result;
}

static const char *section_onoff(int v) { return v ? "On" : "Off"; }

// Fills buf in both cases: without a section it holds a complete "200" reply, so the caller can
// send it whatever the result. Text longer than size is cut by snprintf.
int section_screen(const char *cwd, char *buf, size_t size) {
  section_node *s = section_find(cwd);
  if (!s) {
    snprintf(buf, size, "200 Sorry, you are not in a section right now.\r\n");
    return -1;
  }
  char ratio[8];
  // Ratio 0 leaves the user's own ratio in force, so the server's default is shown in its place.
  snprintf(ratio, sizeof ratio, "1:%d", s->ratio ? s->ratio : server_userquotaratio);
  ratio[4] = 0;
  char hidden[50], denied[40], groups[48];
  const char *h = misc_patt_list(s->patts, PATT_HIDEFILE);
  // Copied before misc_patt_list is called again, so it does not matter whether both results share
  // a buffer.
  snprintf(hidden, sizeof hidden, "%s", h ? h : "None");
  const char *d = misc_patt_list(s->patts, PATT_DENYFILE);
  snprintf(denied, sizeof denied, "%s", d ? d : "None");
  std::string g;
  for (int i = 0; i < s->num_groups; i++) {
    // A name of 47 characters or more would fill the 48-byte field, so the list ends before it.
    if (strlen(s->groups[i]) >= 47) break;
    g += s->groups[i];
    g += ' ';
  }
  snprintf(groups, sizeof groups, "%s", g.empty() ? "None" : g.c_str());
  std::string out;
  char line[256];
  auto add = [&](const char *fmt, auto... args) {
    snprintf(line, sizeof line, fmt, args...);
    out += line;
  };
  auto sw = [&](const char *fmt, int v) { add(fmt, section_onoff(v)); };
  out += "200-[ SECTION START ]\r\n";
  out += ".------------------------------------------------------------------------------.\r\n";
  // Width and precision are equal in these columns: short texts are padded and long ones cut,
  // which keeps the right border in line.
  add("| Name: %-10.10s | Path: %-29.29s | Smartpath: %-8.8s |\r\n", s->name ? s->name : "None", s->path,
      s->smartpath ? s->smartpath : "None");
  out += "|------------------------------------------------------------------------------|\r\n";
  sw("| Files added to dupe database? (dupecheck)                  : %-3.3s             |\r\n", s->dupecheck);
  sw("| Files checked for integrity? (filecheck)                   : %-3.3s             |\r\n", s->filecheck);
  sw("| Delete files failing integrity? (deletebad)                : %-3.3s             |\r\n", s->deletebad);
  sw("| Record racestats? (racestats)                              : %-3.3s             |\r\n", s->racestats);
  sw("| Announce information to IRC bot? (announce)                : %-3.3s             |\r\n", s->announce);
  sw("| Convert spaces to _ when creating dir? (convertmkdspace)   : %-3.3s             |\r\n", s->convertmkdspace);
  sw("| Convert spaces to _ when creating files? (convertstorspace): %-3.3s             |\r\n", s->convertstorspace);
  sw("| Convert all new directories to uppercase? (uppercasedir)   : %-3.3s             |\r\n", s->uppercasedir);
  sw("| Convert all new files to lowercase? (lowercasefile)        : %-3.3s             |\r\n", s->lowercasefile);
  sw("| Extract MP3 genre to file on disk? (extractmp3genre)       : %-3.3s             |\r\n", s->extractmp3genre);
  add("| Ratio for this section. (ratio)                            : %-4.4s            |\r\n", ratio);
  sw("| Hidden area (stealth)                                      : %-4.4s            |\r\n", s->stealth);
  sw("| Request area (request)                                     : %-4.4s            |\r\n", s->request);
  sw("| Incompletes dirs (incompletes)                             : %-4.4s            |\r\n", s->incompletes);
  sw("| Remote area (remote)                                       : %-4.4s            |\r\n",
     s->remote_user != nullptr);
  add("| Hidden files/dirs (hidefile): %-46.46s |\r\n", hidden);
  add("| Denied files/dirs files (denyfile): %-40.40s |\r\n", denied);
  add("| Limited to groups (groups): %-48.48s |\r\n", groups);
  out += "`" + std::string(78, '-') + "'\r\n";
  out += "200 [ SECTION END ]\r\n";
  snprintf(buf, size, "%s", out.c_str());
  return 0;
}

// ---- sections per group ----

section_node *group_auto_section(const char *gname) {
  // For a "_groups_default_" section at "/groups", the group "ABC" gets "/groups/ABC". Null means
  // that there is no such parent or that the section already exists.
  section_node *parent = section_find_byname("_groups_default_");
  if (!parent || !parent->path || !gname) return nullptr;
  std::string path = std::string(parent->path) + "/" + gname;
  section_node *s = section_find(path.c_str());
  // The paths are compared in full because section_find also returns the parent or "/" when the
  // group has no section of its own.
  if (s && s->path && !mystrccmp(s->path, path.c_str())) return nullptr;
  s = section_add(path.c_str());
  s->name = mystrcpy(gname);
  section_apply_defaults();
  // These two follow the parent section rather than "/", so they replace what
  // section_apply_defaults has just filled in.
  s->stealth = parent->stealth;
  s->racestats = parent->racestats;
  section_add_groups(s, gname);
  return s;
}

// Every group group_load reads gets its section.
namespace {
// Initialising this constant installs the hook, so no other code has to call for it; the value
// itself carries nothing.
const bool group_sections_known = [] {
  group_load_hook = [](const char *gname) { group_auto_section(gname); };
  return true;
}();
}  // namespace
