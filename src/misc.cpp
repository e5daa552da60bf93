// Shared helpers for texts, user rights, pattern lists and paths.
#include "misc.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "file_path.h"
#include "global.h"
#include "log.h"
#include "weft_misc.h"
#include "weft_wfnmatch.h"

// Turns sizes, times and user rights into text, reads rights back from text, matches glob pattern
// lists and cuts lines and paths in place. Many of the texts lie in static buffers, so a caller
// uses or copies one before the next call of the same function. flagstoa writes into the shared
// genbuf, where a later writer replaces its result. The path helpers return pointers into the
// caller's own string.
char genbuf[2048];

// Takes the largest unit the value reaches, with one decimal: 1536 gives "1.5 KB". The unit is
// chosen before rounding, so 1048575 gives "1024.0 KB".
char *misc_bytestr(uint64_t bytes) {
  static char bufs[4][100];
  // One printf can take up to four results; the fifth call reuses the first buffer.
  static int next = 0;
  char *buf = bufs[next];
  next = (next + 1) % 4;
  float f = static_cast<float>(bytes);
  if (bytes >= (1ULL << 40))
    snprintf(buf, 100, "%.1f TB", f / static_cast<float>(1ULL << 40));
  else if (bytes >= (1ULL << 30))
    snprintf(buf, 100, "%.1f GB", f / static_cast<float>(1ULL << 30));
  else if (bytes >= (1ULL << 20))
    snprintf(buf, 100, "%.1f MB", f / static_cast<float>(1ULL << 20));
  else if (bytes >= 1024)
    snprintf(buf, 100, "%.1f KB", f / 1024.0f);
  else
    snprintf(buf, 100, "%.1f B", f);
  return buf;
}

// Appends "%d<unit>" and the ending to out, joined by sep.
static void misc_part(std::string &out, const char *sep, const char *text) {
  // The separator goes in only between parts, so callers can leave out zero parts.
  if (!out.empty()) out += sep;
  out += text;
}

// Names the nonzero parts: 1049600 gives "1 meg, 1 k". The lowest ten bits are dropped, so 1023
// gives "0".
char *byte_str(uint64_t bytes) {
  static char buf[100];
  unsigned long long gig = bytes >> 30;
  unsigned meg = static_cast<unsigned>((bytes >> 20) & 1023);
  unsigned k = static_cast<unsigned>((bytes >> 10) & 1023);
  std::string out;
  char part[64];
  if (gig) {
    snprintf(part, sizeof part, "%llu gig%s", gig, gig >= 2 ? "s" : "");
    misc_part(out, ", ", part);
  }
  if (meg) {
    snprintf(part, sizeof part, "%u meg%s", meg, meg >= 2 ? "s" : "");
    misc_part(out, ", ", part);
  }
  if (k) {
    snprintf(part, sizeof part, "%u k%s", k, k >= 2 ? "'s" : "");
    misc_part(out, ", ", part);
  }
  if (out.empty()) out = "0";
  snprintf(buf, sizeof buf, "%s", out.c_str());
  return buf;
}

// Shared body of idletime and idletime2. Zero parts are left out: 3605 gives "1h, 5s", or " 1h
// 5s" when wide. A negative span counts as zero.
static void misc_idle(char *buf, size_t size, time_t seconds, bool wide) {
  long long t = seconds < 0 ? 0 : static_cast<long long>(seconds);
  long long d = t / 86400, h = (t / 3600) % 24, m = (t / 60) % 60, s = t % 60;
  const char *sep = wide ? " " : ", ";
  std::string out;
  char part[48];
  if (d) {
    snprintf(part, sizeof part, "%lldd", d);
    misc_part(out, sep, part);
  }
  if (h) {
    snprintf(part, sizeof part, wide ? "%2lldh" : "%lldh", h);
    misc_part(out, sep, part);
  }
  if (m) {
    snprintf(part, sizeof part, wide ? "%2lldm" : "%lldm", m);
    misc_part(out, sep, part);
  }
  if (s) {
    snprintf(part, sizeof part, wide ? "%2llds" : "%llds", s);
    misc_part(out, sep, part);
  }
  if (out.empty()) out = "0 seconds";
  snprintf(buf, size, "%s", out.c_str());
}

char *idletime(time_t seconds) {
  static char buf[100];
  misc_idle(buf, sizeof buf, seconds, false);
  return buf;
}

char *idletime2(time_t seconds) {
  static char buf[100];
  misc_idle(buf, sizeof buf, seconds, true);
  return buf;
}

char *misc_format_ratio(int ratio) {
  static char buf[16];
  if (ratio == -1)
    snprintf(buf, sizeof buf, "leech");
  else if (ratio == 0)
    snprintf(buf, sizeof buf, "none");
  else
    snprintf(buf, sizeof buf, "1:%d", ratio);
  return buf;
}

std::string misc_format(const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length of the uncut text, which may exceed buf, so the copy is held to
  // the 2047 characters written.
  return std::string(buf, n < static_cast<int>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf - 1);
}

char misc_printable_byte(char c) {
  // Read as unsigned, bytes from 0x80 up lie above the control range and pass unchanged; as
  // negative chars they would become "?".
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f ? '?' : c;
}

char *misc_printable(char *text) {
  for (char *p = text; p && *p; p++) *p = misc_printable_byte(*p);
  return text;
}

const char *postnumber(int n) {
  // Unsigned negation also works for INT_MIN, whose positive value does not fit an int.
  unsigned v = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  // The last two digits are tested first: 111 gives "th", while 121 goes on to "st".
  if (v % 100 >= 11 && v % 100 <= 13) return "th";
  switch (v % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

char *misc_itoa(int n) {
  static char buf[40];
  snprintf(buf, sizeof buf, "%d", n);
  return buf;
}

// Writes six bits per character, lowest first: value 64 with n 2 gives "./". Bits beyond the nth
// group are ignored.
void to64(char *buffer, unsigned long value, int n) {
  static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < n; i++) {
    buffer[i] = alphabet[value & 0x3f];
    value >>= 6;
  }
}

namespace {
// misc_flagkeys holds the blank-padded keys that atoflags compares; misc_flagnames keeps full
// names in key for flagstoa.
struct misc_flagname {
  const char *key;  // first four characters, upper case
  int bits;
};
const misc_flagname misc_flagkeys[] = {
    {"NONE", UF_NONE},     {"OVER", UF_OVERWRITE}, {"DELE", UF_DELETE},  {"DIRD", UF_DIRDELETE}, {"GROU", UF_GROUP},
    {"PASS", UF_PASSWORD}, {"STAT", UF_STAT},      {"PUNI", UF_PUNISH},  {"MOVE", UF_MOVE},      {"SETF", UF_SETFLAGS},
    {"KICK", UF_KICK},     {"DUPE", UF_DUPE},      {"CRED", UF_CREDITS}, {"ADDU", UF_ADDUSER},   {"SETI", UF_SETIP},
    {"SETR", UF_SETRATIO}, {"SETL", UF_SETLIMIT},  {"SEEA", UF_SEEALL},  {"ALL ", UF_ALL},
};
// flagstoa's order.
const misc_flagname misc_flagnames[] = {
    {"UF_OVERWRITE", UF_OVERWRITE}, {"UF_DELETE", UF_DELETE},     {"UF_DIRDELETE", UF_DIRDELETE},
    {"UF_GROUP", UF_GROUP},         {"UF_PASSWORD", UF_PASSWORD}, {"UF_STAT", UF_STAT},
    {"UF_PUNISH", UF_PUNISH},       {"UF_MOVE", UF_MOVE},         {"UF_DUPE", UF_DUPE},
    {"UF_CREDITS", UF_CREDITS},     {"UF_ADDUSER", UF_ADDUSER},   {"UF_SETIP", UF_SETIP},
    {"UF_SETRATIO", UF_SETRATIO},   {"UF_SETLIMIT", UF_SETLIMIT}, {"UF_SEEALL", UF_SEEALL},
    {"UF_SETFLAGS", UF_SETFLAGS},   {"UF_KICK", UF_KICK},
};
}  // namespace

// Applies the words from left to right, so order matters: "ALL|~KICK" leaves KICK out, while
// "~KICK|ALL" gives every right. An unknown word is reported on the console and skipped.
int atoflags(const char *text) {
  int level = 0;
  if (!text) return 0;
  std::string copy(text);
  char *cursor = copy.data();
  char *word;
  while ((word = digtoken(&cursor, "|"))) {
    bool remove = false;
    if (*word == '~') {
      remove = true;
      word++;
    }
    const char *shown = word;
    const char *rest = word;
    // Dropping the prefix, which must be upper case, lets the names from flagstoa read back:
    // "UF_DELETE" becomes "DELE".
    if (strncmp(rest, "UF_", 3) == 0) rest += 3;
    while (*rest == ' ') rest++;
    // Four characters decide, in any case and padded with blanks: "delete" becomes "DELE" and
    // "all" becomes "ALL ".
    char key[5] = "    ";
    for (int i = 0; i < 4 && rest[i]; i++) key[i] = static_cast<char>(toupper(static_cast<unsigned char>(rest[i])));
    const misc_flagname *hit = nullptr;
    for (const auto &f : misc_flagkeys)
      if (memcmp(f.key, key, 4) == 0) hit = &f;
    if (!hit) {
      consolef("Unknown user flag '%s'\n", shown);
      continue;
    }
    if (remove)
      level &= ~hit->bits;
    else
      level |= hit->bits;
  }
  return level;
}

// UF_NONE and UF_ALL come first, as the loop would give an empty text for one and a list of names
// for the other. Bits without a name are left out.
char *flagstoa(int level) {
  if (level == UF_NONE) {
    snprintf(genbuf, sizeof genbuf, "UF_NONE");
    return genbuf;
  }
  if (level == UF_ALL) {
    snprintf(genbuf, sizeof genbuf, "UF_ALL");
    return genbuf;
  }
  std::string out;
  for (const auto &f : misc_flagnames)
    if (level & f.bits) misc_part(out, "|", f.key);
  snprintf(genbuf, sizeof genbuf, "%s", out.c_str());
  return genbuf;
}

const char *flagtowhat(int right) {
  switch (right) {
    case UF_NONE: return "No Flags";
    case UF_OVERWRITE: return "Can Overwrite Files";
    case UF_DELETE: return "Can Delete Files";
    case UF_DIRDELETE: return "Can Delete Directories";
    case UF_GROUP: return "Can Add/Remove Groups";
    case UF_PASSWORD: return "Can Change Passwords";
    case UF_STAT: return "Can Stat?";
    case UF_PUNISH: return "Can Nuke";
    case UF_MOVE: return "Can Move Files";
    case UF_KICK: return "Can Kick Users";
    case UF_DUPE: return "Can Dupe/Undupe";
    case UF_CREDITS: return "Can Give Credits";
    case UF_ADDUSER: return "Can Add/Edit/Del Users";
    case UF_SETIP: return "Can Add/Edit/Del IPs";
    case UF_SETRATIO: return "Can Set Ratios";
    case UF_SETLIMIT: return "Can Set Limits";
    case UF_SEEALL: return "Can See Users In Stealth Sections";
    case UF_ALL: return "Godly Siteop";
    default: return "Unknown Flag";
  }
}

// The list runs newest first: adding a, then b makes misc_patt_list give " b a". The pattern must
// come from malloc, because misc_patt_free frees it.
void misc_patt_add(misc_patt **list, int type, char *pattern) {
  misc_patt *node = static_cast<misc_patt *>(malloc(sizeof(misc_patt)));
  if (!node) {
    perror("malloc");
    exit(-1);
  }
  node->patt = pattern;
  node->type = type;
  node->next = *list;
  *list = node;
}

// A node counts when its type shares at least one bit with mask. Case is ignored, and a null text
// matches nothing.
int misc_patt_match(const misc_patt *list, int mask, const char *text) {
  if (!text) return 0;
  for (const misc_patt *p = list; p; p = p->next)
    if ((p->type & mask) && p->patt && wfnmatch(p->patt, text, FNM_CASEFOLD) == 0) return 1;
  return 0;
}

char *misc_patt_list(const misc_patt *list, int mask) {
  static char buf[512];
  std::string out;
  bool any = false;
  for (const misc_patt *p = list; p; p = p->next) {
    if (!(p->type & mask)) continue;
    any = true;
    out += ' ';
    out += p->patt ? p->patt : "";
  }
  if (!any) return nullptr;
  snprintf(buf, sizeof buf, "%s", out.c_str());
  return buf;
}

// The head moves on before its node is freed, so next is not read from freed memory and *list ends
// null, ready for reuse.
void misc_patt_free(misc_patt **list) {
  while (*list) {
    misc_patt *p = *list;
    *list = p->next;
    free(p->patt);
    free(p);
  }
}

char *chop(char *line) {
  if (line) misc_strip(line);
  return line;
}

char *chop2(char *line) {
  if (!line) return line;
  for (char *p = line; *p; p++) {
    if (*p == '\r') *p = ' ';
    if (*p == '\n') {
      *p = 0;
      break;
    }
  }
  return line;
}

char *digtoken(char **cursor, const char *separators) { return misc_token_cut(cursor, separators, false, nullptr); }

const char *path2file(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char *path2file(char *path) { return const_cast<char *>(path2file(const_cast<const char *>(path))); }

char *pathsplit(char *path) {
  char *slash = strrchr(path, '/');
  if (!slash) return path;
  *slash = 0;
  return slash + 1;
}

void pathfixsplit(char *path, char *file) {
  // Without a slash pathsplit returns path itself, and file > path then fails, so nothing is
  // written. Otherwise the byte before file is the slash that was zeroed.
  if (path && file && file > path) file[-1] = '/';
}

// Counts slashes from the end: "/a/b/c" with 2 gives "b/c". Too few slashes give the whole path,
// and a leading slash is not counted.
const char *path2deepest(const char *path, int n) {
  size_t len = strlen(path);
  int seen = 0;
  for (size_t i = len; i > 1; i--) {
    if (path[i - 1] == '/' && ++seen == n) return path + i;
  }
  return path;
}

char *path2deepest(char *path, int n) { return const_cast<char *>(path2deepest(const_cast<const char *>(path), n)); }

char *stripslashes(char *path) {
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = 0;
  return path;
}

// With root "/srv/ftp", "/srv/ftp/x" gives "x" and the root itself gives "". A path outside the
// root comes back unchanged, as does any path while no root is set.
const char *hide_path(const char *path) {
  const char *root = file_root();
  if (!root || !*root || !path) return path;
  size_t n = strlen(root);
  if (strncmp(path, root, n) != 0) return path;
  // Only at a component boundary: "/srv/ftpX" is not under "/srv/ftp".
  if (root[n - 1] != '/' && path[n] != '/' && path[n] != 0) return path;
  const char *rest = path + n;
  while (*rest == '/') rest++;
  return rest;
}

char *hide_path(char *path) { return const_cast<char *>(hide_path(const_cast<const char *>(path))); }

char *strlower(char *text) {
  for (char *p = text; p && *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

int cmptail(const char *text, const char *tail) {
  size_t a = strlen(text), b = strlen(tail);
  // A longer tail is turned away first, or the compare would start before text. An empty tail
  // matches every text.
  if (b > a) return 0;
  return strcasecmp(text + a - b, tail) == 0 ? 1 : 0;
}

int misc_ishex(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') ? 1 : 0; }

void misc_getargs(const char *line, char *options, char *rest) {
  const char *p = line;
  char *o = options;
  while (*p == ' ') p++;
  while (*p == '-') {
    if (p[1] == '-') {
      while (*p == '-' || *p == ' ') p++;
      break;
    }
    while (*p && *p != ' ') *o++ = *p++;
    while (*p == ' ') p++;
  }
  *o = 0;
  strcpy(rest, p);
  consolef("getargs(): '%s' to '%s' and '%s'\n", line, options, rest);
}
