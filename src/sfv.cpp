// Release states from SFV and MD5 lists, their state files, markers and incomplete directories.
#include "sfv.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "check.h"
#include "file.h"
#include "global.h"
#include "irc.h"
#include "le.h"
#include "log.h"
#include "login.h"
#include "main.h"
#include "misc.h"
#include "race.h"
#include "section.h"
#include "socket.h"
#include "user.h"
#include "weft_own.h"

// Tracks which files of a release have arrived intact, from the checksums in its SFV or MD5 list.
// This list holds the states in memory; lookups search it first, then the state files of the
// directory, and may at last build states from the lists themselves. A changed status goes through
// sfv_state_save, which writes the state file and then brings the markers and the incomplete
// directory into line. Saving a complete release frees its state, so pointers to it must not be
// used after a save that returned 0. Files are changed with root rights where the server has them.
std::list<sfv_state> sfv_state_head;

namespace {

// State record and entry layout.
constexpr size_t ST_PATH = 0, ST_FILENAME = 256, ST_STATEFILE = 512, ST_USER = 768, ST_COUNT = 780, ST_TYPE = 784,
                 ST_ENTRY = 788, ST_NEXT = 792;
// Byte offsets of the stored form: 796 bytes for a state, then 300 for each entry. ST_ENTRY,
// ST_NEXT and EN_NEXT are slots that the writer leaves zero and the reader ignores.
constexpr size_t EN_FILENAME = 0, EN_CRC = 256, EN_STATUS = 292, EN_NEXT = 296;
// These checks tie the offsets to the field sizes in memory, so resizing a field stops the build
// instead of shifting the stored form.
static_assert(ST_NEXT + 4 == SFV_STATE_SIZE);
static_assert(EN_NEXT + 4 == SFV_ENTRY_SIZE);
static_assert(sizeof(sfv_state::path) == ST_FILENAME - ST_PATH);
static_assert(sizeof(sfv_state::filename) == ST_STATEFILE - ST_FILENAME);
static_assert(sizeof(sfv_state::statefilename) == ST_USER - ST_STATEFILE);
static_assert(sizeof(sfv_state::user) == ST_COUNT - ST_USER);
static_assert(sizeof(sfv_state_entry::filename) == EN_CRC - EN_FILENAME);
// A checksum takes 33 bytes, 32 digits and the final zero; 3 bytes of padding put the status at
// 292, a multiple of 4.
static_assert(sizeof(sfv_state_entry::crc) + 3 == EN_STATUS - EN_CRC);
static_assert(ST_ENTRY == ST_TYPE + 4 && EN_NEXT == EN_STATUS + 4);

// Matches the "INCOMPLETE" markers too, since "*" takes in the "IN". The site name is left open,
// so markers made under an earlier greeting are found as well.
constexpr const char *COMPLETE_GLOB = "-*COMPLETE_*_OF_*_FILES_*-";
constexpr const char *CLEAN_GLOB = "-*_*COMPLETE_*_OF_*_FILES_*-";

bool glob_case(const char *pattern, const char *name) { return fnmatch(pattern, name, FNM_CASEFOLD) == 0; }

// Directories are compared as plain text with sfv_state::path, so trailing slashes have to go
// first; "/" alone stays.
std::string strip(const char *dir) {
  std::string s = dir ? dir : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Cuts text that is too long and ends it with a zero; null gives an empty field. max sets a
// tighter limit than the array, such as 10 characters in the 12-byte user field.
template <size_t N>
void set_field(char (&field)[N], const char *text, size_t max = N - 1) {
  snprintf(field, N, "%.*s", static_cast<int>(max), text ? text : "");
}

bool plain_name(const char *name) { return sfv_plain_name(name) != 0; }

bool hex_text(const std::string &s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!misc_ishex(static_cast<unsigned char>(c))) return false;
  return true;
}

// Cuts at the last dot: "foo.bar.sfv" gives ".state-foo.bar".
std::string state_file_name(const char *list) {
  std::string s = list;
  size_t dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  return ".state-" + s;
}

// Names are compared without regard to case. Both places that add entries ask here first, so a
// name occurs once per state.
sfv_state_entry *entry_of(sfv_state *st, const char *name) {
  for (sfv_state_entry &e : st->entries)
    if (!strcasecmp(e.filename, name)) return &e;
  return nullptr;
}

// The release owner's ids: those of the list, else of the state file.
void owner_ids(sfv_state *st) {
  struct stat sb;
  std::string list = std::string(st->path) + "/" + st->filename;
  std::string state = std::string(st->path) + "/" + st->statefilename;
  // The second stat runs just when the first fails, so sb describes whichever file was found. With
  // neither there, the ids stay as they are.
  if (stat(list.c_str(), &sb) == 0 || stat(state.c_str(), &sb) == 0) {
    st->owner_uid = sb.st_uid;
    st->owner_gid = sb.st_gid;
  }
}

// Makes an empty marker, never through a link, and gives it the ids.
void marker_make(const std::string &path, uid_t uid, gid_t gid) {
  std::optional<file_asroot> root;
  if (server_hasroot) root.emplace();
  // There is no O_EXCL, so a marker that already exists is kept and gets the ids. O_NOFOLLOW
  // refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a FIFO of that name
  // from blocking the server.
  weft_fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        static_cast<mode_t>(server_permfile)));
  if (!fd.valid()) return;
  struct stat sb;
  // Checks the file that was opened, not the name, which could have been replaced in the meantime.
  if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  if (server_hasroot && uid != static_cast<uid_t>(-1)) (void)!fchown(fd.get(), uid, gid);
}

void marker_unlink(const std::string &path) {
  std::optional<file_asroot> root;
  if (server_hasroot) root.emplace();
  unlink(path.c_str());
}

// The file name is lowercased but not the directory: "Foo.R00" with "-missing" gives
// "foo.r00-missing". Making and removing markers must both go through here, or they would miss
// each other's files.
std::string marker_path(const char *dir, const char *name, const char *suffix) {
  std::string m = std::string(name) + suffix;
  strlower(m.data());
  return std::string(dir) + "/" + m;
}

// marked remembers the status the markers on disk were last made for, so an unchanged entry costs
// no file operations. A failed file ends up with "-failed", a missing one with "-missing" and an
// intact one with no marker.
void entry_markers(sfv_state *st, sfv_state_entry &e) {
  if (e.marked == e.status) return;
  auto drop = [&](const char *suffix) { marker_unlink(marker_path(st->path, e.filename, suffix)); };
  auto make = [&](const char *suffix) {
    marker_make(marker_path(st->path, e.filename, suffix), st->owner_uid, st->owner_gid);
  };
  if (e.status == SFV_FAILED) {
    drop("-missing");
    drop("-unknown");
    make("-failed");
  } else if (e.status == SFV_OK) {
    drop("-failed");
    drop("-missing");
    drop("-unknown");
  } else {
    drop("-failed");
    drop("-unknown");
    make("-missing");
  }
  e.marked = e.status;
}

const char *site_name() { return server_greeting && *server_greeting ? server_greeting : localhost_a; }

void remove_matching(const char *dir, const char *pattern) {
  std::optional<file_asroot> root;
  if (server_hasroot) root.emplace();
  weft_dir_owner d(opendir(dir));
  if (!d) return;
  // Names are collected before the first unlink, because what readdir returns while entries are
  // being deleted is not defined.
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d.get()))
    if (glob_case(pattern, e->d_name)) names.push_back(e->d_name);
  for (const std::string &n : names) unlink((std::string(dir) + "/" + n).c_str());
}

// The kind of name chooses the comparison: a list name finds the state of that list, a ".state-*"
// name the state stored there, and another name the state that lists such a file.
sfv_state *find_in_memory(const std::string &dir, const char *name) {
  bool list = sfv_is_list(name);
  bool state = glob_case(".state-*", name);
  for (sfv_state &st : sfv_state_head) {
    if (dir != st.path) continue;
    if (list    ? !strcasecmp(st.filename, name)
        : state ? !strcasecmp(st.statefilename, name)
                : entry_of(&st, name) != nullptr)
      return &st;
  }
  return nullptr;
}

void list_names(const char *dir, const char *pattern, std::vector<std::string> &out) {
  weft_dir_owner d(opendir(dir));
  if (!d) return;
  while (struct dirent *e = readdir(d.get()))
    if (glob_case(pattern, e->d_name)) out.push_back(e->d_name);
}

// Reads the bytes of a state file without taking it into memory.
std::optional<sfv_state> read_state_file(const std::string &dir, const std::string &name) {
  // The same precautions as for markers: no symbolic link, no wait on a FIFO, and below just a
  // regular file is read.
  weft_fd_owner fd(open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  sfv_state st{};
  if (!sfv_state_read_image(bytes, dir.c_str(), name.c_str(), st)) return std::nullopt;
  // The owner of the state file is carried along, so the next save gives the new file the same
  // ids.
  st.owner_uid = sb.st_uid;
  st.owner_gid = sb.st_gid;
  return st;
}

}  // namespace

// A name that passes stays within its directory: no slash, no ".." anywhere, even inside as in
// "a..b", and no control characters that could disturb a console line or a reply.
int sfv_plain_name(const char *name) {
  if (!name || !*name || strchr(name, '/') || strstr(name, "..")) return 0;
  for (const char *p = name; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return 0;
  return 1;
}

// ---- stored form ----

std::string sfv_state_image(const sfv_state &st) {
  // The string starts as zeros, so padding and unused slots need no writing. Two entries make 796
  // + 2 * 300 = 1396 bytes.
  std::string out(SFV_STATE_SIZE + st.entries.size() * SFV_ENTRY_SIZE, '\0');
  unsigned char *p = reinterpret_cast<unsigned char *>(out.data());
  le_put_text(p + ST_PATH, st.path, sizeof st.path);
  le_put_text(p + ST_FILENAME, st.filename, sizeof st.filename);
  le_put_text(p + ST_STATEFILE, st.statefilename, sizeof st.statefilename);
  le_put_text(p + ST_USER, st.user, sizeof st.user);
  le_put_s32(p + ST_COUNT, static_cast<int32_t>(st.entries.size()));
  le_put_s32(p + ST_TYPE, st.type);
  p += SFV_STATE_SIZE;
  for (const sfv_state_entry &e : st.entries) {
    le_put_text(p + EN_FILENAME, e.filename, sizeof e.filename);
    le_put_text(p + EN_CRC, e.crc, sizeof e.crc);
    le_put_s32(p + EN_STATUS, e.status);
    p += SFV_ENTRY_SIZE;
  }
  return out;
}

// Rebuilds a state from stored bytes. A bad header refuses the file, while a bad entry is skipped
// and the rest kept. The stored path, state file name and count are not used: the first two come
// from the arguments, the count from the entries accepted.
int sfv_state_read_image(const std::string &bytes, const char *dir, const char *name, sfv_state &st) {
  if (bytes.size() < SFV_STATE_SIZE) {
    consolef("** WARNING: Corrupt sfv statefile: %s\n", name);
    return 0;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  st = sfv_state{};
  le_get_text(st.filename, p + ST_FILENAME, sizeof st.filename, sizeof st.filename - 1);
  le_get_text(st.user, p + ST_USER, sizeof st.user, 10);
  // Keeps the list type in the low byte and the complete flag; other bits are dropped.
  st.type = le_get_s32(p + ST_TYPE) & (0xff | SFV_TYPE_COMPLETE);
  // The names come from where the file was found; a list name that leads elsewhere refuses the file.
  if (strlen(dir) >= sizeof st.path || strlen(name) >= sizeof st.statefilename || !plain_name(st.filename) ||
      !sfv_is_list(st.filename) || (st.type & 0xff) > SFV_TYPE_MD5) {
    consolef("** WARNING: Corrupt sfv statefile: %s\n", name);
    return 0;
  }
  set_field(st.path, dir);
  set_field(st.statefilename, name);
  size_t crc_len = (st.type & 0xff) == SFV_TYPE_MD5 ? 32 : 8;
  size_t off = SFV_STATE_SIZE;
  // Runs over whole records. With 1406 bytes it reads two entries, and the 10 left over bring a
  // warning after the loop.
  for (; off + SFV_ENTRY_SIZE <= bytes.size(); off += SFV_ENTRY_SIZE) {
    const unsigned char *q = p + off;
    sfv_state_entry e{};
    le_get_text(e.filename, q + EN_FILENAME, sizeof e.filename, sizeof e.filename - 1);
    le_get_text(e.crc, q + EN_CRC, sizeof e.crc, sizeof e.crc - 1);
    e.status = le_get_s32(q + EN_STATUS);
    bool status_ok = e.status == SFV_MISSING || e.status == SFV_FAILED || e.status == SFV_OK;
    if (!plain_name(e.filename) || !hex_text(e.crc, crc_len) || !status_ok || entry_of(&st, e.filename)) {
      consolef("** WARNING: Corrupt sfv statefile entry: %s\n", name);
      continue;
    }
    // Inserting at the front reverses the stored order, which does no harm since entries are
    // looked up by name.
    st.entries.insert(st.entries.begin(), e);
  }
  if (off != bytes.size()) consolef("** WARNING: Corrupt sfv statefile entry: %s\n", name);
  st.count = static_cast<int>(st.entries.size());
  return 1;
}

// Splits one line into name and checksum. MD5 lists put the checksum first: 32 digits, blanks, an
// optional "*" and the name. SFV lists put it last. Comment lines starting with ";" and lines
// starting with a blank give 0.
int sfv_parse_line(const char *line, int type, std::string &name, std::string &crc) {
  if (!line || !*line || *line == ';' || *line == ' ' || *line == '\t') return 0;
  size_t len = strcspn(line, "\r\n");
  if (type == SFV_TYPE_MD5) {
    size_t tok = strcspn(line, " \t\r\n");
    crc.assign(line, tok);
    if (!hex_text(crc, 32)) return 0;
    size_t p = tok;
    while (p < len && (line[p] == ' ' || line[p] == '\t')) p++;
    if (p < len && line[p] == '*') p++;
    name.assign(line + p, len - p);
    return name.empty() ? 0 : 1;
  }
  // From the end: back over what is no hex digit, then to the blank before the checksum.
  size_t end = strlen(line);
  while (end > 0 && !misc_ishex(static_cast<unsigned char>(line[end - 1]))) end--;
  if (end == 0) return 0;
  size_t blank = end;
  while (blank > 0 && line[blank - 1] != ' ' && line[blank - 1] != '\t') blank--;
  if (blank == 0) return 0;
  // Searching from the end lets names contain blanks. For "a b.rar 1A2B3C4D" blank is 8, so the
  // name is the first 7 characters and the checksum starts at 8.
  name.assign(line, blank - 1);
  crc.assign(line + blank, strcspn(line + blank, " \t\r\n"));
  return !name.empty() && hex_text(crc, 8) ? 1 : 0;
}

// ---- writing ----

// Writes path whole or not at all: a temporary file beside it, renamed into place, with root
// rights, mode permfile and the given ids. 1 written, 0 failed (the old file stays).
int sfv_write_file(const std::string &path, const std::string &bytes, uid_t uid, gid_t gid) {
  std::optional<file_asroot> root;
  if (server_hasroot) root.emplace();
  size_t slash = path.rfind('/');
  std::string pattern = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.tmp-XXXXXX";
  weft_temp_file tmp;
  if (tmp.create(pattern.c_str(), "wb") != 0) return 0;
  int fd = fileno(tmp.file.get());
  // One write of the whole image: nothing went through the stream's buffer.
  bool ok = true;
  // write may take fewer bytes than asked for, so the loop goes on from where it stopped.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fchmod(fd, static_cast<mode_t>(server_permfile)) == 0;
  if (ok && server_hasroot && uid != static_cast<uid_t>(-1)) (void)!fchown(fd, uid, gid);
  // close stands on the left of && so that it runs even after an earlier failure; its own error
  // also keeps the old file in place.
  ok = tmp.file.close() == 0 && ok;
  if (!ok || rename(tmp.path(), path.c_str()) != 0) return 0;
  tmp.keep();
  return 1;
}

// ---- states ----

void sfv_entry_add(sfv_state *st, const char *name, const char *crc) {
  if (!st || !name || !crc) return;
  // The list itself, and files check_isfree lets through, would hold the release back if they
  // counted, so they get no entry.
  if (check_isfree(name) || sfv_is_list(name)) return;
  if (!plain_name(name) || strlen(name) >= sizeof(sfv_state_entry::filename)) {
    consolef("[sfv] ignoring list entry '%s': no plain file name\n", name);
    return;
  }
  if (entry_of(st, name)) return;  // listed twice: one entry, or the release never completes
  sfv_state_entry e{};
  set_field(e.filename, name);
  set_field(e.crc, crc, (st->type & 0xff) == SFV_TYPE_MD5 ? 32 : 8);
  e.status = SFV_MISSING;
  st->entries.insert(st->entries.begin(), e);
  st->count = static_cast<int>(st->entries.size());
  if (section_racestats(st->path))
    if (race *r = race_state_load(st->path, st->filename)) race_file_new(r, name, false);
}

// Builds a new state from a list, with all files missing, and replaces an older state of the same
// list. Null means that the list could not be read, its path was too long, or no usable entry
// remained.
sfv_state *sfv_file_load(const char *path) {
  if (!path) return nullptr;
  std::string full = path;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos || full.size() > 1023) return nullptr;
  std::string dir = strip(full.substr(0, slash).c_str()), list = full.substr(slash + 1);
  // Refused rather than cut: a shortened path would match the wrong directory in later lookups.
  if (dir.size() >= sizeof(sfv_state::path) || list.size() >= sizeof(sfv_state::filename)) {
    consolef("[sfv] `-> path of %s too long for a release state, not tracked\n", path);
    return nullptr;
  }
  weft_file_owner f(fopen(path, "r"));
  if (!f) {
    consolef("[sfv] `-> Unable to open SFV file %s: %s\n", path, strerror(errno));
    return nullptr;
  }
  sfv_state fresh{};
  set_field(fresh.path, dir.c_str());
  set_field(fresh.filename, list.c_str());
  set_field(fresh.statefilename, state_file_name(list.c_str()).c_str());
  fresh.type = glob_case("*.md5", list.c_str()) ? SFV_TYPE_MD5 : SFV_TYPE_SFV;
  struct stat sb;
  if (stat(path, &sb) == 0) {
    // System ids of users begin at server_useridstart; if that is 1000, uid 1005 is looked up as
    // user 5.
    const char *owner = user_get_name_by_uid(static_cast<int>(sb.st_uid) - server_useridstart);
    set_field(fresh.user, owner ? owner : "unknown", 10);
    fresh.owner_uid = sb.st_uid;
    fresh.owner_gid = sb.st_gid;
  } else {
    set_field(fresh.user, "nobody", 10);
  }
  // The list is parsed in full before an older state is touched, so one without usable lines
  // leaves that state alone.
  std::vector<std::pair<std::string, std::string>> lines;
  char line[1024];
  while (fgets(line, sizeof line, f.get())) {
    std::string name, crc;
    if (sfv_parse_line(line, fresh.type, name, crc)) lines.emplace_back(name, crc);
  }
  f.reset();
  if (lines.empty()) return nullptr;  // no state and no race for a list without usable lines

  // A list read again replaces the older state of that list, in memory and on disk.
  std::optional<sfv_state> old;
  for (auto it = sfv_state_head.begin(); it != sfv_state_head.end(); ++it)
    if (dir == it->path && !strcasecmp(it->filename, fresh.filename)) {
      old = std::move(*it);
      sfv_state_head.erase(it);
      break;
    }
  if (!old) old = read_state_file(dir, fresh.statefilename);
  if (old)
    for (const sfv_state_entry &e : old->entries) {
      // The new list may no longer name these files, and nothing would remove their markers later.
      // The save below makes markers for the new entries.
      marker_unlink(marker_path(old->path, e.filename, "-missing"));
      marker_unlink(marker_path(old->path, e.filename, "-failed"));
    }

  // The race must exist before the entries are added, because sfv_entry_add enters each file in
  // it.
  if (section_racestats(dir.c_str())) race_new(dir.c_str(), list.c_str());
  sfv_state_head.push_front(std::move(fresh));
  sfv_state *st = &sfv_state_head.front();
  for (auto &[name, crc] : lines) sfv_entry_add(st, name.c_str(), crc.c_str());
  if (race *r = race_state_find(dir.c_str(), list.c_str())) {
    // The race follows the list read again: files it no longer names leave it.
    std::vector<race_file *> gone;
    // Files to drop are gathered first, as removing them inside the loop would change the list
    // being walked.
    for (race_file &f : r->files)
      if (!entry_of(st, f.file)) gone.push_back(&f);
    for (race_file *f : gone) race_file_remove(r, f);
    if (r->filestotal == 0) {  // nothing to race for
      marker_unlink(dir + "/" + r->statefile);
      race_delete(r);
    } else {
      race_state_save(r);
    }
  }
  // sfv_entry_add may have turned down all the lines; the state then goes before a state file is
  // written for it.
  if (st->entries.empty()) {
    sfv_state_head.pop_front();
    return nullptr;
  }
  sfv_state_save(st);  // all missing: it stays in memory
  consolef("[sfv] %s loaded with %d entries\n", list.c_str(), st->count);
  if (server_goodfile) {
    std::optional<file_asroot> root;
    if (server_hasroot) root.emplace();
    chmod(path, static_cast<mode_t>(server_goodfile));
  }
  return st;
}

// 1 when the state stays in memory, 0 when it was complete and freed (or could not be written).
int sfv_state_save(sfv_state *st) {
  if (!st) return 0;
  // A state without entries also counts as complete, 0 of 0.
  bool complete = sfv_state_count(st, SFV_OK) == st->count;
  bool announce = false;
  int type = st->type;
  if (complete && !(st->type & SFV_TYPE_COMPLETE)) {
    st->type |= SFV_TYPE_COMPLETE;
    announce = true;
  }
  if (st->owner_uid == static_cast<uid_t>(-1)) owner_ids(st);
  std::string dir = st->path;
  if (!sfv_write_file(dir + "/" + st->statefilename, sfv_state_image(*st), st->owner_uid, st->owner_gid)) {
    consolef("WARNING: Cannot open %s for writing\n", st->statefilename);
    // With the flag put back, the next save that succeeds still sees the change to complete and
    // announces it.
    st->type = type;
    return 1;
  }
  for (sfv_state_entry &e : st->entries) entry_markers(st, e);

  int ok = sfv_state_count(st, SFV_OK);
  char marker[1024];
  // One of two files gives "-[site]_INCOMPLETE_50%_1_OF_2_FILES_[site]-". The cast cuts the
  // fraction, so 2 of 3 shows 66%.
  snprintf(marker, sizeof marker, "-[%s]_%sCOMPLETE_%d%%_%d_OF_%d_FILES_[%s]-", site_name(), complete ? "" : "IN",
           st->count ? static_cast<int>(static_cast<float>(ok) * 100 / static_cast<float>(st->count)) : 0, ok,
           st->count, site_name());
  if (st->complete_marker != marker) {
    // An empty name means that this state has not made its marker since it came into memory, so
    // whatever an earlier one left is removed by pattern; afterwards the exact name is known.
    if (st->complete_marker.empty())
      remove_matching(st->path, COMPLETE_GLOB);
    else
      marker_unlink(dir + "/" + st->complete_marker);
    // A greeting with a slash would make the marker lead to another directory, so none is made
    // then.
    if (plain_name(marker)) marker_make(dir + "/" + marker, st->owner_uid, st->owner_gid);
    st->complete_marker = marker;
  }
  if (!complete) {
    consolef("[sfv] checking is section has incompletes..\n");
    if (section_incompletes(st->path)) sfv_incomplete(st->path, 0);
    return 1;
  }
  // The complete flag is stored with the state and is not cleared when a file fails later, so a
  // release is announced once unless its list is read again.
  if (announce && section_announce(st->path))
    irc_announce_complete(section_name(st->path), st->user, section_rlsfind(st->path));
  if (section_incompletes(st->path)) sfv_incomplete(st->path, 1);
  sfv_state_free(st);
  return 0;
}

// Takes the path of a state file or of its list. Null also means that the state is already in
// memory, so a null here does not say that there is none.
sfv_state *sfv_state_load(const char *path) {
  if (!path || strlen(path) > 511) return nullptr;
  std::string full = path;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) return nullptr;
  std::string dir = strip(full.substr(0, slash).c_str()), name = full.substr(slash + 1);
  if (sfv_is_list(name.c_str())) name = state_file_name(name.c_str());
  if (find_in_memory(dir, name.c_str())) return nullptr;
  std::optional<sfv_state> st = read_state_file(dir, name);
  if (!st) return nullptr;
  sfv_state_head.push_front(std::move(*st));
  return &sfv_state_head.front();
}

// Searches in widening steps: memory, the state files of the directory, then its lists. The lists
// are parsed just when no state file was newly loaded, and not when name is itself a list. A
// lookup can therefore fill sfv_state_head and, through sfv_file_load, write files.
sfv_state *sfv_state_find(const char *name, const char *dir_in) {
  if (!name || !dir_in) return nullptr;
  std::string dir = strip(dir_in);
  if (sfv_state *st = find_in_memory(dir, name)) return st;
  if (glob_case(".state-*", name)) return nullptr;
  std::vector<std::string> states;
  list_names(dir.c_str(), ".state-*", states);
  int loaded = 0;
  for (const std::string &s : states)
    if (sfv_state_load((dir + "/" + s).c_str())) loaded++;
  if (loaded) return find_in_memory(dir, name);
  if (sfv_is_list(name)) return nullptr;
  std::vector<std::string> lists, fresh;
  list_names(dir.c_str(), "*.sfv", lists);
  list_names(dir.c_str(), "*.md5", lists);
  for (const std::string &l : lists)
    if (!find_in_memory(dir, l.c_str()) && sfv_file_load((dir + "/" + l).c_str())) fresh.push_back(l);
  return fresh.empty() ? nullptr : find_in_memory(dir, name);
}

// Sets the status of one file and saves. st may be freed by that save, so it is not touched
// afterwards.
int sfv_state_update(const char *name, const char *dir, int status) {
  sfv_state *st = sfv_state_find(name, dir);
  if (!st) {
    // A directory whose state does not list the file still has one: its markers are written again.
    std::string d = strip(dir);
    for (sfv_state &s : sfv_state_head)
      if (d == s.path) st = &s;
    if (!st) return 0;
  }
  if (sfv_state_entry *e = entry_of(st, name)) e->status = status;
  sfv_state_save(st);
  return 1;
}

// The text belongs to the entry and goes with the state, so copy it before a save or
// sfv_state_free.
const char *sfv_state_crc(const char *name, const char *dir) {
  sfv_state *st = sfv_state_find(name, dir);
  sfv_state_entry *e = st ? entry_of(st, name) : nullptr;
  return e ? e->crc : nullptr;
}

int sfv_state_failed(const char *name, const char *dir) {
  if (!name || !dir || !plain_name(name)) return 0;
  sfv_state *st = sfv_state_find(name, dir);
  sfv_state_entry *e = st ? entry_of(st, name) : nullptr;
  // A listed file is judged by its state; the marker on disk counts just for files that no state
  // lists.
  if (e) return e->status == SFV_FAILED;
  struct stat sb;
  return lstat(marker_path(strip(dir).c_str(), name, "-failed").c_str(), &sb) == 0;
}

int sfv_state_count(const sfv_state *st, int status) {
  int n = 0;
  if (st)
    for (const sfv_state_entry &e : st->entries) n += e.status == status;
  return n;
}

void sfv_state_create(const char *dir, const char *name, const char *suffix, const char *owner) {
  if (!dir || !name || !suffix || !plain_name(name)) return;
  // Without an owner both ids are -1, which tells marker_make to leave the ownership alone.
  int uid = owner ? user_getuidbyname(owner) : -1;
  int gid = owner ? user_getgidbyname(owner) : -1;
  marker_make(marker_path(strip(dir).c_str(), name, suffix), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

void sfv_state_remove(const sfv_state *st, const sfv_state_entry *e, const char *suffix) {
  if (st && e && suffix) marker_unlink(marker_path(st->path, e->filename, suffix));
}

// Removes what the module left on disk for a list, loading the state first if necessary because
// its entries name the markers. The state is freed last, since its file name is needed until then.
void sfv_state_clean(const char *path) {
  if (!path) return;
  consolef("** Cleaning up SFV statefiles for %s\n", hide_path(path));
  std::string full = path;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) return;
  std::string dir = strip(full.substr(0, slash).c_str()), list = full.substr(slash + 1);
  sfv_state *st = sfv_state_find(list.c_str(), dir.c_str());
  if (!st) {
    consolef("`-> Unable to find SFV file in global SFV list\n");
    return;
  }
  for (const sfv_state_entry &e : st->entries) {
    sfv_state_remove(st, &e, "-failed");
    sfv_state_remove(st, &e, "-missing");
  }
  remove_matching(dir.c_str(), CLEAN_GLOB);
  marker_unlink(dir + "/" + st->statefilename);
  marker_unlink(dir + "/.message");
  if (section_incompletes(dir.c_str())) sfv_incomplete(dir.c_str(), 1);
  sfv_state_free(st);
}

// Compares addresses without reading st, so a pointer that is not in the list does nothing.
void sfv_state_free(sfv_state *st) {
  for (auto it = sfv_state_head.begin(); it != sfv_state_head.end(); ++it)
    if (&*it == st) {
      sfv_state_head.erase(it);
      return;
    }
}

// Drops the states of the directory from memory; their files on disk stay.
void sfv_release_forget(const char *dir) {
  std::string d = strip(dir);
  sfv_state_head.remove_if([&](const sfv_state &st) { return d == st.path; });
}

// Method 0 makes or touches the directory that advertises an unfinished release at the top of its
// section; another value removes it. In section "/mp3", the release "/mp3/Rel/CD1" gives
// "/mp3/Rel_CD1-(INCOMPLETE)", with slashes turned into "_" so that it stays one directory.
void sfv_incomplete(const char *path, int method) {
  consolef("[sfv] checking is section has incompletes..\n");
  section_node *s = path ? section_find(path) : nullptr;
  if (!s || !s->path) return;
  std::string rls = section_rlsfind(path);
  size_t lead = rls.find_first_not_of('/');
  rls = lead == std::string::npos ? std::string() : rls.substr(lead);
  while (!rls.empty() && rls.back() == '/') rls.pop_back();
  if (rls.empty()) return;
  for (char &c : rls)
    if (c == '/') c = '_';
  std::string top = s->path;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string want = top + "/" + rls + "-(INCOMPLETE)";
  if (want.size() >= FILE_PATH_MAX) return;
  char buf[FILE_PATH_MAX];
  snprintf(buf, sizeof buf, "%s", want.c_str());
  // The check works on buf itself, and the calls below use buf as it stands afterwards, not want.
  if (!file_pathchecklogin(nullptr, buf)) return;
  std::optional<file_asroot> root;
  if (server_hasroot) root.emplace();
  if (method == 0) {
    struct stat sb;
    if (lstat(buf, &sb) != 0)
      mkdir(buf, static_cast<mode_t>(server_permdir));
    else if (S_ISDIR(sb.st_mode))
      utimensat(AT_FDCWD, buf, nullptr, AT_SYMLINK_NOFOLLOW);
    consolef("[sfv] create/touch '%s'\n", buf);
  } else {
    // rmdir fails on a directory that is not empty, so anything put inside survives.
    rmdir(buf);
    consolef("[sfv] removed incompletes dir '%s'\n", buf);
  }
}

int sfv_fileremove(const char *path, void *) {
  if (path) marker_unlink(path);
  return 1;
}

int sfv_site_incompletes(login_node *t, char *) {
  socket_print(t, "200-[ INCOMPLETES BEGIN ]\r\n");
  socket_print(t, ".-----------------------------------------------------------------------------.\r\n");
  socket_print(t, "| Release                                                      | Files |   %%  |\r\n");
  socket_print(t, "|-----------------------------------------------------------------------------|\r\n");
  if (sfv_state_head.empty())
    socket_print(t, "| No incomplete releases!                                                     |\r\n");
  for (const sfv_state &st : sfv_state_head) {
    if (section_stealth(st.path)) continue;
    int ok = sfv_state_count(&st, SFV_OK);
    // The test avoids dividing by zero for a state without entries. printf rounds here, so 2 of 3
    // shows 67% where the marker says 66%.
    float pct = st.count ? static_cast<float>(ok) * 100 / static_cast<float>(st.count) : 0;
    socket_print(t, "| %-60.60s | %2d/%02d | % 3.0f%% |\r\n", path2deepest(st.path, 2), ok, st.count, pct);
  }
  socket_print(t, "`-----------------------------------------------------------------------------'\r\n");
  return socket_print(t, "200 [ INCOMPLETES END ]\r\n");
}

// Names this module writes itself, plus the nuke record, compared without regard to case. A new
// kind of marker or state file needs its pattern here.
int sfv_reserved_name(const char *name) {
  static const char *const patterns[] = {".state-*",    ".racestats-*",  ".check-rescan.txt", "*-missing",
                                         "*-failed",    "*-unknown",     COMPLETE_GLOB,       "*-(INCOMPLETE)",
                                         ".tmp-??????", FILE_NUKE_RECORD};
  if (!name) return 0;
  for (const char *p : patterns)
    if (glob_case(p, name)) return 1;
  return 0;
}

int sfv_is_list(const char *name) {
  return name && (fnmatch("*.sfv", name, FNM_CASEFOLD) == 0 || fnmatch("*.md5", name, FNM_CASEFOLD) == 0);
}
