// One listing inside a helper: read the directory (and its subdirectories),
// collect, sort and write the entries as ls -l lines, names or XML, into a
// listing file or back over the channel.
//
// Pipe mode frames every listing line as ">" and the line, so that no name
// can pass for a reply or a stop line; names never carry CR or LF into a
// line (they show as "?"), and XML escapes them.
#include "dirlist_child.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <thread>
#include <bsd/string.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "weft_own.h"
#include "weft_path.h"

namespace {

constexpr size_t kRootPath = 4095;      // longest root_path
constexpr time_t kRecent = 15724800;    // 182 days: newer times show hh:mm
constexpr size_t kGenre = 20;           // characters of a .genre text
constexpr size_t kFlushAt = 64 * 1024;  // output is written in pieces of about this size

// The longest line pipe mode can send: a heading or an XML element with the
// whole path (escaped, six bytes a character at worst) and the precat of a
// request line. It must fit the channel that carries it.
static_assert(6 * (kRootPath + 2048) + 512 < static_cast<size_t>(DIRLIST_CHANNEL_BUFFER),
              "a listing line must fit the channel");

// Listing files this helper still holds open after its reply.
constexpr size_t kHeldFiles = 32;
constexpr time_t kHoldSeconds = 2;
std::deque<std::pair<int, time_t>> held_files;

struct looked;

struct widths {
  unsigned user = 0, group = 0, size = 0;
};

struct listing {
  weft_t channel = nullptr;
  unsigned id = 0;
  int flags = 0;
  bool pipe = false, xml = false, names_only = false, show_dot = false;
  std::string precat;
  int fd = -1;      // the listing file
  std::string out;  // bytes not yet written
  bool write_failed = false;
  int write_errno = 0;
  const char *eol = "\n";
  size_t eol_len = 1;
  std::string root_path;
  size_t top_len = 0;
  bool has_pattern = false;
  std::string pattern;
  time_t now = 0;
  std::vector<file_t *> table;                   // a stack of the levels being listed
  std::vector<std::pair<dev_t, ino_t>> entered;  // the directories being listed, top first
  const dirlist_request_extra *extra = nullptr;
  std::string canon_root, canon_groups;  // the confining paths with their links resolved
  std::unordered_map<unsigned long, std::string> users, groups;
  std::vector<unsigned char> types;  // d_type of the entries of the level being read
  std::vector<struct looked> looks;  // what stat() found of them
  // The entries of a directory mostly share owner and group: the last ones are kept at hand.
  uid_t last_uid = static_cast<uid_t>(-1);
  gid_t last_gid = static_cast<gid_t>(-1);
  const std::string *last_user = nullptr, *last_group = nullptr;
};

// ---- output ----

void flush(listing &L) {
  if (L.out.empty()) return;
  if (L.pipe) {
    weft_output(L.channel, L.out.data(), static_cast<int>(L.out.size()));
  } else if (!L.write_failed) {
    const char *p = L.out.data();
    size_t left = L.out.size();
    while (left > 0) {
      ssize_t n = write(L.fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        L.write_failed = true;
        L.write_errno = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  L.out.clear();
}

void put(listing &L, const char *s, size_t n) { L.out.append(s, n); }

void put(listing &L, const char *s) { L.out.append(s); }

void put(listing &L, const std::string &s) { L.out.append(s); }

void put_uint(listing &L, unsigned long long v) {
  char buf[24];
  char *e = buf + sizeof buf, *p = e;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  L.out.append(p, static_cast<size_t>(e - p));
}

void pad(listing &L, size_t n) { L.out.append(n, ' '); }

// Text of a line: CR and LF would end the line, so they show as "?".
void put_text(listing &L, const char *s, size_t n) {
  if (!memchr(s, '\n', n) && !memchr(s, '\r', n)) {
    L.out.append(s, n);
    return;
  }
  const char *stop = s + n;
  while (s < stop) {
    const char *brk = s;
    while (brk < stop && *brk != '\r' && *brk != '\n') brk++;
    L.out.append(s, static_cast<size_t>(brk - s));
    if (brk == stop) break;
    L.out.push_back('?');
    s = brk + 1;
  }
}

void put_text(listing &L, const std::string &s) { put_text(L, s.data(), s.size()); }

// Length of the well-formed UTF-8 sequence at s (a character XML allows), or 0.
size_t utf8_char(const unsigned char *s, const unsigned char *stop) {
  unsigned c = s[0];
  size_t n;
  unsigned cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(stop - s) < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((s[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) return 0;  // overlong or too large
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return 0;         // not a character of XML
  return n;
}

// An XML attribute value: markup escaped, line ends and tabs as references,
// bytes that are no XML character as "?".
void put_xml(listing &L, const char *s, size_t n) {
  auto *p = reinterpret_cast<const unsigned char *>(s), *stop = p + n;
  while (p < stop) {
    unsigned c = *p;
    switch (c) {
      case '&': put(L, "&amp;"); break;
      case '<': put(L, "&lt;"); break;
      case '>': put(L, "&gt;"); break;
      case '"': put(L, "&quot;"); break;
      case '\'': put(L, "&apos;"); break;
      case '\t': put(L, "&#9;"); break;
      case '\n': put(L, "&#10;"); break;
      case '\r': put(L, "&#13;"); break;
      default:
        if (c < 0x20) {
          L.out.push_back('?');
        } else if (c < 0x80) {
          L.out.push_back(static_cast<char>(c));
        } else if (size_t len = utf8_char(p, stop)) {
          L.out.append(reinterpret_cast<const char *>(p), len);
          p += len;
          continue;
        } else {
          L.out.push_back('?');
        }
    }
    p++;
  }
}

void put_xml(listing &L, const std::string &s) { put_xml(L, s.data(), s.size()); }

// Names and paths in the listing's own form.
void put_name(listing &L, const std::string &s) {
  if (L.xml)
    put_xml(L, s);
  else
    put_text(L, s);
}

void line_begin(listing &L) {
  if (L.pipe) L.out.push_back('>');
}

void line_end(listing &L) {
  if (L.pipe)
    L.out.push_back('\n');
  else
    L.out.append(L.eol, L.eol_len);
  if (L.out.size() >= kFlushAt) flush(L);
}

// An empty line (pipe mode sends a single blank, as ls -R output has it).
void blank_line(listing &L) {
  line_begin(L);
  if (L.pipe) L.out.push_back(' ');
  line_end(L);
}

void reply_error(listing &L, int err) { weft_printf(L.channel, "%u %d %s\n", L.id, err, strerror(err)); }

// ---- names of owners ----

// A looked-up name is shown as it is, but for line ends.
std::string line_safe(const char *name) {
  std::string s = name;
  for (char &ch : s)
    if (ch == '\r' || ch == '\n') ch = '?';
  return s;
}

const std::string &uid_name(listing &L, uid_t uid) {
  if (L.last_user && uid == L.last_uid) return *L.last_user;
  L.last_uid = uid;
  auto it = L.users.find(uid);
  if (it != L.users.end()) return *(L.last_user = &it->second);
  const char *name = dirlist_uid_lookup ? dirlist_uid_lookup(static_cast<int>(uid)) : nullptr;
  char num[32];
  if (!name) {
    struct passwd *pw = getpwuid(uid);
    if (pw) name = pw->pw_name;
  }
  if (!name) {
    snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(uid));
    name = num;
  }
  return *(L.last_user = &L.users.emplace(uid, line_safe(name)).first->second);
}

const std::string &gid_name(listing &L, gid_t gid) {
  if (L.last_group && gid == L.last_gid) return *L.last_group;
  L.last_gid = gid;
  auto it = L.groups.find(gid);
  if (it != L.groups.end()) return *(L.last_group = &it->second);
  const char *name = dirlist_gid_lookup ? dirlist_gid_lookup(static_cast<int>(gid)) : nullptr;
  char num[32];
  if (!name) {
    struct group *gr = getgrgid(gid);
    if (gr) name = gr->gr_name;
  }
  if (!name) {
    snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(gid));
    name = num;
  }
  return *(L.last_group = &L.groups.emplace(gid, line_safe(name)).first->second);
}

// ---- what a directory holds ----

bool dot_or_dotdot(const char *name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

bool hidden(const char *name) {
  for (const auto &p : dirlist_hide_patterns)
    if (wfnmatch(p.c_str(), name, FNM_CASEFOLD) == 0) return true;
  return false;
}

// Sum of the regular files directly inside the directory name (in dir).
weft64u_t dir_size(int dir, const char *name) {
  weft_fd_owner owner(openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!owner.valid()) return 0;
  int fd = owner.get();
  weft_dir_owner d(fdopendir(fd));
  if (!d) return 0;
  owner.release();  // the stream holds it now
  weft64u_t sum = 0;
  while (struct dirent *de = readdir(d.get())) {
    if (de->d_type != DT_REG && de->d_type != DT_LNK && de->d_type != DT_UNKNOWN)
      continue;  // no regular file, no stat needed
    struct stat st;
    if (fstatat(fd, de->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) sum += static_cast<weft64u_t>(st.st_size);
  }
  return sum;
}

// First line of a directory's .genre file, blanks as "_"; false when unreadable.
bool genre(int dir, const char *name, std::string *text) {
  std::string path = std::string(name) + "/.genre";
  int fd = openat(dir, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO must not hold the helper
  if (fd < 0) return false;
  struct stat st;
  char line[256];
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, line, sizeof line - 1) : -1;
  close(fd);
  if (n <= 0) return false;
  line[n] = 0;
  line[strcspn(line, "\r\n")] = 0;
  if (strlen(line) > kGenre) line[kGenre] = 0;
  for (char *p = line; *p; p++)
    if (*p == ' ' || (*p >= '\t' && *p <= '\r')) *p = '_';
  *text = line;
  return true;
}

unsigned digits(weft64u_t v) {
  unsigned n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

std::string sort_text(int flags) {
  static const struct {
    int flag;
    const char *word;
  } words[] = {{DIRLIST_SORT_NAME, "name"},
               {DIRLIST_SORT_DATE, "date"},
               {DIRLIST_SORT_SIZE, "size"},
               {DIRLIST_SORT_CASE, "case-insensitive"},
               {DIRLIST_SORT_DIRFIRST, "directories-first"},
               {DIRLIST_RECURSIVE, "recursive"}};
  std::string s;
  for (const auto &w : words) {
    if (flags & w.flag) {
      if (!s.empty()) s += ", ";
      s += w.word;
    }
  }
  return s;
}

std::string relative_path(const listing &L) {
  const char *rel = L.root_path.c_str() + L.top_len;
  while (*rel == '/') rel++;
  return rel;
}

const std::string &precat_or_dot(const listing &L) {
  static const std::string dot = "./";
  return L.precat.empty() ? dot : L.precat;
}

// The 12 columns of the ls date, cached per minute: entries of a directory
// often share their minutes, and the local time is the dear part.
void put_date(listing &L, time_t t) {
  struct slot {
    time_t minute = -1;
    bool recent = false;
    char text[12];
  };
  static slot cache[256];
  time_t minute = t >= 0 ? t / 60 : (t - 59) / 60;
  bool recent = L.now - t < kRecent;
  slot &s = cache[static_cast<size_t>(minute) & 255];
  if (s.minute != minute || s.recent != recent) {
    std::string d = dirlist_child_date(t, L.now);
    memcpy(s.text, d.data(), sizeof s.text);
    s.minute = minute;
    s.recent = recent;
  }
  put(L, s.text, sizeof s.text);
}

// ---- the formats ----

void write_directory_element(listing &L, const file_t &dot, const widths &w, bool root) {
  put(L, "<dir:directory ");
  if (root) put(L, "xmlns:dir=\"urn:scrivel:dirlist\" ");  // the prefix is declared once, on the root
  put(L, "name=\"");
  put_xml(L, dot.dot_name);
  put(L, "\" size=\"");
  put_uint(L, dot.size);
  put(L, "\" lastModified=\"");
  put_uint(L, static_cast<unsigned long>(dot.date));
  put(L, "\" full_path=\"");
  put_xml(L, precat_or_dot(L));
  put_xml(L, relative_path(L));
  put(L, "\"");
  line_end(L);
  line_begin(L);
  put(L, "    date=\"");
  put_date(L, dot.date);
  put(L, "\" sort=\"");
  put(L, sort_text(L.flags));
  put(L, "\" reverse=\"");
  put(L, (L.flags & DIRLIST_SORT_REVERSE) ? "true" : "false");
  put(L, "\"");
  line_end(L);
  line_begin(L);
  put(L, "    longest_user=\"");
  put_uint(L, w.user);
  put(L, "\" longest_group=\"");
  put_uint(L, w.group);
  put(L, "\" longest_size=\"");
  put_uint(L, w.size);
  put(L, "\">");
  line_end(L);
}

// Left-aligned in exactly n columns, cut when longer.
void put_column(listing &L, const std::string &s, unsigned n) {
  size_t len = std::min<size_t>(s.size(), n);
  put(L, s.data(), len);
  pad(L, n - len);
}

void write_entry(listing &L, const file_t *f, const widths &w) {
  int flags = L.flags;
  if (L.xml) {
    line_begin(L);
    if (L.names_only) {
      put(L, "  <dir:name name=\"");
      put_xml(L, L.precat);
      put_xml(L, f->name);
      put(L, "\"/>");
      line_end(L);
      return;
    }
    put(L, f->type == 2 ? "  <dir:directory name=\"" : "  <dir:file name=\"");
    put_xml(L, L.precat);
    put_xml(L, f->name);
    put(L, "\" size=\"");
    put_uint(L, f->size);
    put(L, "\" lastModified=\"");
    put_uint(L, static_cast<unsigned long>(f->date));
    put(L, "\" user=\"");
    put_xml(L, f->user);
    put(L, "\" group=\"");
    put_xml(L, f->group);
    put(L, "\" permissions=\"");
    put_xml(L, f->perm);
    put(L, "\" date=\"");
    put_date(L, f->date);
    put(L, "\"/>");
    line_end(L);
  } else if (flags & DIRLIST_SHORT) {
    line_begin(L);
    put_text(L, L.precat);
    put_text(L, f->name);
    line_end(L);
  } else if (flags & DIRLIST_LONG) {
    // "%11.11s 1 %-*.*s %-*.*s %*llu %12.12s %s%s"
    line_begin(L);
    size_t plen = std::min<size_t>(f->perm.size(), 11);
    pad(L, 11 - plen);
    put(L, f->perm.data(), plen);
    put(L, " 1 ");
    put_column(L, f->user, w.user);
    put(L, " ");
    put_column(L, f->group, w.group);
    put(L, " ");
    unsigned sd = digits(f->size);
    if (sd < w.size) pad(L, w.size - sd);
    put_uint(L, f->size);
    put(L, " ");
    put_date(L, f->date);
    put(L, " ");
    put_text(L, L.precat);
    put_text(L, f->name);
    line_end(L);
  }
}

// A line "ls: <name>: <text>" inside the listing.
void ls_line(listing &L, const std::string &name, const char *text) {
  line_begin(L);
  put(L, "ls: ");
  put_name(L, name);
  put(L, ": ");
  put(L, text);
  line_end(L);
}

// ---- what recursion may enter ----

// Another group's directory under grouppath (letters in any case), for a
// requester whose groups are known.
bool other_group(const listing &L, const std::string &path, const std::string &grouppath) {
  if (!L.extra || !L.extra->check_groups || !weft_path_under(path, grouppath, true)) return false;
  size_t p = grouppath.size();
  while (p < path.size() && path[p] == '/') p++;
  if (p >= path.size()) return false;  // grouppath itself
  std::string name = path.substr(p, path.find('/', p) - p);
  for (const auto &g : L.extra->groups)
    if (strcasecmp(g.c_str(), name.c_str()) == 0) return false;
  return true;
}

std::string canonical(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Whether the path check of the server would refuse the subdirectory at
// root_path: another group's directory, or a link that leads out of the
// root or into another group's directory.
bool refused(listing &L, const file_t *entry) {
  if (other_group(L, L.root_path, dirlist_confine_groups)) return true;
  if (!entry->link || (dirlist_confine_root.empty() && dirlist_confine_groups.empty())) return false;
  std::string real = canonical(L.root_path);
  if (real.empty()) return true;  // a link that cannot be followed to its end
  if (!dirlist_confine_root.empty()) {
    if (L.canon_root.empty()) L.canon_root = canonical(dirlist_confine_root);
    if (L.canon_root.empty() || !weft_path_under(real, L.canon_root)) return true;
  }
  if (!dirlist_confine_groups.empty()) {
    if (L.canon_groups.empty()) L.canon_groups = canonical(dirlist_confine_groups);
    if (!L.canon_groups.empty() && other_group(L, real, L.canon_groups)) return true;
  }
  return false;
}

bool norecurse(const listing &L) {
  for (const auto &pat : dirlist_norecurse_patterns)
    if (wfnmatch(pat.c_str(), L.root_path.c_str(), FNM_CASEFOLD) == 0) return true;
  return false;
}

// ---- one directory ----

// Entries are kept for the next listing, so that their strings keep their room.
struct entry_pool {
  std::vector<file_t *> entries;
  ~entry_pool() {
    for (file_t *f : entries) delete f;
  }
} spare;

file_t *new_entry() {
  if (spare.entries.empty()) return new (std::nothrow) file_t;
  file_t *f = spare.entries.back();
  spare.entries.pop_back();
  f->type = 1;
  f->size = 0;
  f->date = 0;
  f->link = false;
  f->perm.clear();
  f->dot_name.clear();
  return f;
}

void free_entry(file_t *f) {
  try {
    if (spare.entries.size() < 4096) {
      spare.entries.push_back(f);
      return;
    }
  } catch (const std::bad_alloc &) {}
  delete f;
}

// ---- stat() of a directory's entries ----

// stat() is most of a listing's time and needs nothing but the directory and
// a name, so the entries of a large directory are looked at by a few threads
// at once. They are made in the helper (never in the server), on first need.
constexpr size_t kParallelFrom = 128;  // fewer entries: this thread alone
constexpr size_t kChunk = 32;          // entries a thread takes at a time
constexpr unsigned kMaxThreads = 8;

// What the look at one entry found.
struct looked {
  struct stat st;
  bool ok;     // stat() succeeded
  bool genre;  // the group text is a directory's genre
};

struct stat_job {
  int dir = -1;
  int flags = 0;
  file_t *const *entries = nullptr;
  const unsigned char *types = nullptr;  // d_type of each entry
  looked *out = nullptr;
  size_t count = 0;
};

// Chunks are claimed from a cursor that carries the job's number, so that a
// thread that wakes late claims nothing of a job that is done; the helper's
// own thread waits only for the chunks claimed, never for a thread's wake.
struct stat_pool {
  pid_t pid = 0;         // the process whose threads these are
  unsigned threads = 0;  // besides the calling one
  std::mutex m;
  std::condition_variable go, done;
  uint32_t generation = 0;  // the job's number
  uint32_t wake = 0;        // raised when a job is about to come
  stat_job job;
  std::atomic<uint64_t> cursor{0};  // generation << 32 | next entry
  std::atomic<size_t> finished{0};  // entries of the job looked at
};

stat_pool *pool = nullptr;  // never freed: its threads may wait on it until the process ends

// Everything of an entry but its owner names, which only the helper's own
// thread looks up: stat() and the fields it gives, link, directory size,
// genre and mode text.
void look(const stat_job &j, int dir, size_t i, mode_t &last_mode, char *last_perm) {
  file_t *f = j.entries[i];
  looked &r = j.out[i];
  const char *name = f->name.c_str();
  r.genre = false;
  r.ok = fstatat(dir, name, &r.st, 0) == 0;
  if (!r.ok) return;
  const struct stat &st = r.st;
  f->type = S_ISDIR(st.st_mode) ? 2 : 1;
  f->size = static_cast<weft64u_t>(st.st_size);
  f->date = st.st_mtime;
  if (f->type == 2) {
    if (j.types[i] == DT_LNK) {
      f->link = true;
    } else if (j.types[i] == DT_UNKNOWN) {
      struct stat lst;
      f->link = fstatat(dir, name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
    }
    if ((j.flags & DIRLIST_DIRSIZE) && !dot_or_dotdot(name)) f->size = dir_size(dir, name);
    if (j.flags & DIRLIST_GENRE) r.genre = genre(dir, name, &f->group);
  }
  if (st.st_mode != last_mode || !last_perm[0]) {
    strmode(st.st_mode, last_perm);
    last_mode = st.st_mode;
  }
  f->perm.assign(last_perm, strnlen(last_perm, 16));
}

// The next chunk of job gen: its first entry, or false when none is left.
bool claim(stat_pool &P, uint32_t gen, size_t count, size_t *first) {
  uint64_t c = P.cursor.load();
  for (;;) {
    if (static_cast<uint32_t>(c >> 32) != gen || (c & 0xffffffffu) >= count) return false;
    if (P.cursor.compare_exchange_weak(c, c + kChunk)) {
      *first = static_cast<size_t>(c & 0xffffffffu);
      return true;
    }
  }
}

// One thread's share of job j (number gen): chunks until none is left. A
// thread of the pool opens the directory for itself (a descriptor shared
// by threads is counted at every use).
void look_share(stat_pool &P, const stat_job &j, uint32_t gen, bool own_fd) {
  int dir = -1, use = j.dir;
  mode_t last_mode = 0;
  char last_perm[16] = "";
  size_t i;
  while (claim(P, gen, j.count, &i)) {
    if (own_fd && dir < 0) {
      dir = openat(j.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      own_fd = false;
      if (dir >= 0) use = dir;
    }
    size_t end = std::min(i + kChunk, j.count);
    for (size_t k = i; k < end; k++) look(j, use, k, last_mode, last_perm);
    if (P.finished.fetch_add(end - i) + (end - i) == j.count) {
      std::lock_guard<std::mutex> lock(P.m);
      P.done.notify_one();
    }
  }
  if (dir >= 0) close(dir);
}

// A woken thread waits this long for the job by watching for it (a wake
// from sleep takes a good part of a listing's time on some machines).
constexpr long kWatchNs = 500 * 1000;

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void stat_worker(stat_pool *P) {
  uint32_t seen = 0, woken = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(P->m);
      P->go.wait(lock, [&] { return P->generation != seen || P->wake != woken; });
      woken = P->wake;
    }
    long long until = now_ns() + kWatchNs;
    while (static_cast<uint32_t>(P->cursor.load() >> 32) == seen && now_ns() < until) cpu_relax();
    stat_job job;
    {
      std::lock_guard<std::mutex> lock(P->m);
      if (P->generation == seen) continue;  // no job came: back to sleep
      seen = P->generation;
      job = P->job;
    }
    look_share(*P, job, seen, true);
  }
}

// Threads besides this one: the CPUs this process may use, shared among the
// helpers, at most kMaxThreads in all.
unsigned wanted_threads() {
  cpu_set_t set;
  unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
  unsigned helpers = dirlist_helper_count > 0 ? static_cast<unsigned>(dirlist_helper_count) : 1;
  unsigned n = std::max(1u, std::min(kMaxThreads, cpus / helpers));
  return n - 1;
}

stat_pool *pool_get() {
  pid_t me = getpid();
  if (pool && pool->pid == me) return pool->threads ? pool : nullptr;
  // none yet, or one of the process this helper was forked from (its threads are not here)
  pool = new (std::nothrow) stat_pool;
  if (!pool) return nullptr;
  pool->pid = me;
  unsigned want = wanted_threads();
  if (want == 0) return nullptr;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // signals stay with the helper's own thread
  for (unsigned i = 0; i < want; i++) {
    try {
      std::thread(stat_worker, pool).detach();
      pool->threads++;
    } catch (const std::exception &) {
      break;  // fewer threads then
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pool->threads ? pool : nullptr;
}

void look_all(const stat_job &job) {
  stat_pool *P = job.count >= kParallelFrom ? pool_get() : nullptr;
  if (!P) {
    mode_t last_mode = 0;
    char last_perm[16] = "";
    for (size_t i = 0; i < job.count; i++) look(job, job.dir, i, last_mode, last_perm);
    return;
  }
  uint32_t gen;
  {
    std::lock_guard<std::mutex> lock(P->m);
    gen = ++P->generation;
    P->job = job;
    P->finished.store(0);
    P->cursor.store(static_cast<uint64_t>(gen) << 32);
  }
  P->go.notify_all();
  look_share(*P, job, gen, false);
  long long until = now_ns() + kWatchNs;
  while (P->finished.load() != job.count && now_ns() < until) cpu_relax();  // the last chunks are being looked at
  std::unique_lock<std::mutex> lock(P->m);
  P->done.wait(lock, [&] { return P->finished.load() == job.count; });
}

// The threads are woken while the directory is still being read: they are
// up when its entries are ready.
void look_soon() {
  stat_pool *P = pool_get();
  if (!P) return;
  {
    std::lock_guard<std::mutex> lock(P->m);
    P->wake++;
  }
  P->go.notify_all();
}

// Under a confining root nothing outside it shows: a link that leads out
// is listed as the link itself, and ".." of the root is the root.
void confine_entry(listing &L, int dir, size_t i, file_t *f, looked &r) {
  const char *name = f->name.c_str();
  if (L.canon_root.empty()) L.canon_root = canonical(dirlist_confine_root);
  struct stat st;
  if (strcmp(name, "..") == 0) {
    if (L.canon_root.empty() || canonical(L.root_path) != L.canon_root || fstat(dir, &st) != 0) return;
  } else {
    if (L.types[i] != DT_LNK && L.types[i] != DT_UNKNOWN) return;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return;
    std::string real = canonical(L.root_path + "/" + f->name);
    if (!real.empty() && !L.canon_root.empty() && weft_path_under(real, L.canon_root)) return;
    r.genre = false;
    f->type = 1;
    f->link = false;
  }
  r.st = st;
  f->size = static_cast<weft64u_t>(st.st_size);
  f->date = st.st_mtime;
  char perm[16];
  strmode(st.st_mode, perm);
  f->perm.assign(perm, strnlen(perm, sizeof perm));
}

// The entries read into table[base..] are looked at; those that vanished
// in between are left out, the order of the rest kept.
void stat_entries(listing &L, int dir, size_t base) {
  size_t count = L.table.size() - base;
  if (count == 0) return;
  try {
    if (L.looks.size() < count) L.looks.resize(count);
  } catch (const std::bad_alloc &) {
    for (size_t i = base; i < L.table.size(); i++) free_entry(L.table[i]);
    L.table.resize(base);  // no room to look at them: none shown
    return;
  }
  stat_job job;
  job.dir = dir;
  job.flags = L.flags;
  job.entries = L.table.data() + base;
  job.types = L.types.data();
  job.out = L.looks.data();
  job.count = count;
  look_all(job);
  size_t out = base;
  for (size_t i = 0; i < count; i++) {
    file_t *f = L.table[base + i];
    looked &r = L.looks[i];
    if (!r.ok) {
      free_entry(f);
      continue;
    }
    if (!dirlist_confine_root.empty()) confine_entry(L, dir, i, f, r);
    f->user = uid_name(L, r.st.st_uid);
    if (!r.genre) f->group = gid_name(L, r.st.st_gid);
    L.table[out++] = f;
  }
  L.table.resize(out);
}

bool list_dir(listing &L, int parent, const std::string &p, int depth, const file_t *entry);

void list_subdirs(listing &L, int dir, size_t base, size_t count, int depth) {
  for (size_t i = base; i < base + count; i++) {
    const file_t *f = L.table[i];
    const char *name = f->name.c_str();
    if (f->type != 2 || dot_or_dotdot(name) || (name[0] == '.' && !L.show_dot)) continue;
    size_t keep = L.root_path.size();
    if (keep + 1 + f->name.size() > kRootPath) {
      if (!L.xml) ls_line(L, f->name, strerror(ENAMETOOLONG));
      continue;
    }
    L.root_path += "/";
    L.root_path += f->name;
    file_t sub = *f;  // the table may move while the level below is listed
    list_dir(L, dir, sub.name, depth + 1, &sub);
    L.root_path.resize(keep);
  }
}

// Lists directory p (relative to the directory parent when depth > 0).
// At depth 0 a failure is the request's reply (false); deeper it is a line.
bool list_dir(listing &L, int parent, const std::string &p, int depth, const file_t *entry) {
  if (depth > 0) {
    if (refused(L, entry)) return true;  // not a directory of this requester: skipped
    if (!L.xml) {
      blank_line(L);
      line_begin(L);
      put_text(L, precat_or_dot(L));
      put_text(L, relative_path(L));
      put(L, ":");
      line_end(L);
    }
    if (norecurse(L) || depth > DIRLIST_MAX_DEPTH) {
      ls_line(L, p, "Recursion Denied");
      return true;
    }
  }

  weft_fd_owner owner(openat(depth > 0 ? parent : AT_FDCWD, p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int fd = owner.get();
  weft_dir_owner d(fd >= 0 ? fdopendir(fd) : nullptr);
  if (d) owner.release();  // the stream holds it now
  struct stat self;
  if (!d || fstat(fd, &self) < 0) {
    int err = errno ? errno : EIO;
    d.reset();
    owner.reset();
    if (depth == 0)
      reply_error(L, err);
    else if (!L.xml)
      ls_line(L, p, strerror(err));
    return depth > 0;
  }
  for (const auto &up : L.entered) {
    if (up.first == self.st_dev && up.second == self.st_ino) {
      d.reset();
      ls_line(L, p, "Recursion Denied");  // a link back up: a loop
      return true;
    }
  }

  size_t base = L.table.size();
  L.types.clear();
  while (struct dirent *de = readdir(d.get())) {
    const char *name = de->d_name;
    if (L.has_pattern && wfnmatch(L.pattern.c_str(), name, 0) != 0) continue;
    if (!dirlist_hide_patterns.empty() && hidden(name)) continue;
    file_t *f = new_entry();
    if (!f) continue;
    try {
      f->name = name;
      if (name[0] == '.' && name[1] == 0) f->dot_name = depth == 0 ? "." : p;
      L.types.push_back(de->d_type);
      L.table.push_back(f);
      if (L.types.size() == kParallelFrom && !L.names_only) look_soon();
    } catch (const std::bad_alloc &) {
      if (L.types.size() > L.table.size() - base) L.types.pop_back();
      free_entry(f);
    }
  }
  if (!L.names_only) stat_entries(L, fd, base);  // names-only listings need no stat()
  size_t count = L.table.size() - base;
  dirlist_child_sort(L.flags, L.table.data() + base, static_cast<int>(count));

  widths w;
  if (!L.names_only) {
    weft64u_t largest = 0;
    for (size_t i = base; i < base + count; i++) {
      const file_t *f = L.table[i];
      w.user = std::max<unsigned>(w.user, static_cast<unsigned>(f->user.size()));
      w.group = std::max<unsigned>(w.group, static_cast<unsigned>(f->group.size()));
      largest = std::max(largest, f->size);
    }
    w.size = digits(largest);
    w.user++;
    w.group++;
  }

  if (depth == 0) {
    if (L.pipe) {
      put(L, std::to_string(L.id));
      put(L, " start\n");
    }
    if (L.xml) {
      line_begin(L);
      put(L, "<?xml version=\"1.0\" standalone=\"yes\"?>");
      line_end(L);
    }
  }
  if (L.xml) {
    // The directory's element holds its entries and, nested, its
    // subdirectories' elements: one root, whatever the order.
    file_t dot;
    dot.dot_name = depth == 0 ? "." : p;
    if (!L.names_only) {
      dot.size = static_cast<weft64u_t>(self.st_size);
      dot.date = self.st_mtime;
    }
    line_begin(L);
    write_directory_element(L, dot, w, depth == 0);
  }
  for (size_t i = base; i < base + count; i++) {
    const file_t *f = L.table[i];
    if (f->name[0] == '.' && !L.show_dot) continue;
    write_entry(L, f, w);
  }

  if (L.flags & DIRLIST_RECURSIVE) {
    L.entered.emplace_back(self.st_dev, self.st_ino);
    list_subdirs(L, fd, base, count, depth);
    L.entered.pop_back();
  }
  if (L.xml) {
    line_begin(L);
    put(L, "</dir:directory>");
    line_end(L);
  }

  for (size_t i = base; i < L.table.size(); i++) free_entry(L.table[i]);
  L.table.resize(base);
  return true;
}

// The listing file: the one the server named (made here, exclusively), or a
// new one in "name".
int open_listing_file(const dirlist_request_extra *extra, char *name, size_t size) {
  if (extra && !extra->file.empty()) {
    if (extra->file.compare(0, DIRLIST_FILE_PREFIX_LEN, DIRLIST_FILE_PREFIX) != 0 || extra->file.size() >= size) {
      errno = EINVAL;
      return -1;
    }
    snprintf(name, size, "%s", extra->file.c_str());
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  snprintf(name, size, "%sXXXXXXXX", DIRLIST_FILE_PREFIX);
  return mkostemp(name, O_CLOEXEC);
}

}  // namespace

std::string dirlist_child_date(time_t t, time_t now) {
  char buf[64];
  struct tm tm;
  if (!localtime_r(&t, &tm) || !asctime_r(&tm, buf) || strlen(buf) < 24) return std::string(12, ' ');
  std::string s(buf + 4, 7);  // "Mon dd "
  if (now - t < kRecent)
    s.append(buf + 11, 5);  // hh:mm
  else
    s.append(" ").append(buf + 20, 4);
  return s;
}

void dirlist_child_process(weft_t channel, unsigned id, int flags, const char *precat, const char *path,
                           const dirlist_request_extra *extra) {
  listing L;
  L.channel = channel;
  L.id = id;
  L.flags = flags;
  L.precat = precat ? precat : "";
  L.pipe = (flags & DIRLIST_PIPE) != 0;
  L.xml = (flags & DIRLIST_XML) != 0;
  L.names_only = (flags & DIRLIST_SHORT) != 0;
  L.show_dot = (flags & DIRLIST_SHOW_DOT) != 0;
  L.eol = (flags & DIRLIST_CRLF) ? "\r\n" : "\n";
  L.eol_len = strlen(L.eol);
  L.now = time(nullptr);
  L.extra = extra;
  L.table.reserve(1000);
  L.out.reserve(kFlushAt + 8192);

  char tmpname[64] = "";
  if (!L.pipe) {
    L.fd = open_listing_file(extra, tmpname, sizeof tmpname);
    if (L.fd < 0) {
      reply_error(L, errno);
      return;
    }
  }

  std::string dir = path ? path : "";
  struct stat st;
  if ((stat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) && dir.find('/') != std::string::npos) {
    size_t cut = dir.rfind('/');
    L.pattern = dir.substr(cut + 1);
    L.has_pattern = true;
    dir.resize(cut);
    if (dir.empty()) dir.push_back('/');  // it was "/x": the root
  }
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  bool ok = false;
  if (dir.size() > kRootPath) {
    reply_error(L, ENAMETOOLONG);
  } else {
    L.root_path = dir;
    L.top_len = dir.size();
    ok = list_dir(L, AT_FDCWD, L.root_path, 0, nullptr);
  }
  if (L.pipe) {
    if (ok) {
      put(L, std::to_string(id));
      put(L, " stop\n");
    }
    flush(L);
    return;
  }
  if (ok) flush(L);
  L.out.clear();
  if (ok && !L.write_failed) {
    // The server opens the file and removes its name; the last close then
    // frees the file, which is work for this process rather than the server.
    held_files.push_back({L.fd, time(nullptr)});
    if (held_files.size() > kHeldFiles) dirlist_child_release(false);
    weft_printf(channel, "%u 0 %s\n", id, tmpname);
    return;
  }
  close(L.fd);
  unlink(tmpname);
  if (ok) reply_error(L, L.write_errno);  // a cut listing is no listing
}

void dirlist_child_release(bool all) {
  time_t now = time(nullptr);
  while (!held_files.empty() &&
         (all || held_files.size() > kHeldFiles || now - held_files.front().second >= kHoldSeconds)) {
    close(held_files.front().first);
    held_files.pop_front();
  }
}
