// NUKE and UNNUKE.
#include "site_nuke.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "file.h"
#include "global.h"
#include "irc.h"
#include "le.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "race.h"
#include "section.h"
#include "sfv.h"
#include "site.h"
#include "site_account.h"
#include "socket.h"
#include "user.h"
#include "weft.h"
#include "weft_own.h"

namespace {

constexpr char NUKE_MAGIC[4] = {'N', 'K', '0', '1'};
// Counts the terminating zero, so a name in the record holds at most 13 bytes.
constexpr size_t NAME_FIELD = 14;
constexpr size_t NAME_MAX_BYTES = 255;  // one path component
// The header is 16 bytes: magic, multiplier, ratio and number of entries. Encoder and decoder use
// fixed offsets, so a changed size must stop the build here.
static_assert(NUKE_RECORD_HEADER == 4 + 4 + 4 + 4);
// An entry is 48 bytes, with user at 0, group at 14, files at 28, bytes at 32 and charge at 40.
static_assert(NUKE_RECORD_ENTRY == NAME_FIELD + NAME_FIELD + 4 + 8 + 8);

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives an empty list.
std::vector<std::string> components(const char *path) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = path;; p++) {
    // The terminator is handled like a slash, which is what stores the last component before the
    // loop ends.
    if (*p == '/' || !*p) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// The release below the root is the root, a section's own directory, or holds a section.
bool section_path(const std::string &vpath) {
  if (vpath == "/") return true;
  std::vector<std::string> rel = components(vpath.c_str());
  for (section_node *s = section_node_head; s; s = s->next) {
    if (!s->path) continue;
    if (!strcasecmp(s->path, vpath.c_str()) || wfnmatch(s->path, vpath.c_str(), FNM_CASEFOLD) == 0) return true;
    std::vector<std::string> sec = components(s->path);
    // A section can lie below the release only when its path has more components. With a section
    // "/mp3/0101" and the release "/mp3", the first component matches, so "/mp3" is refused:
    // nuking it would take the section along.
    if (sec.size() <= rel.size()) continue;
    bool below = true;
    for (size_t i = 0; below && i < rel.size(); i++)
      below = wfnmatch(sec[i].c_str(), rel[i].c_str(), FNM_CASEFOLD) == 0;
    if (below) return true;
  }
  return false;
}

// "/a/b" gives "/a", and "/b" gives an empty text, so adding "/" and a name still yields a path in
// the same directory.
std::string parent_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The release argument to its real path; false after a refusal reply.
bool release_path(login_node *t, const char *arg, const char *typed, std::string *vpath, std::string *real) {
  std::vector<std::string> words = components(arg);
  // A release must be named by its last word, so "x/.." is refused here although nuke_resolve
  // could follow it. Dots earlier in the path are allowed.
  bool dots = !words.empty() && (words.back() == "." || words.back() == "..");
  const char *root = file_root();
  if (dots || !root || nuke_resolve(t->cwd, arg, vpath) < 0) {
    socket_number(t, 550, typed);
    return false;
  }
  char buf[FILE_PATH_MAX];
  if (vpath->size() >= sizeof buf) {
    socket_number(t, 550, typed);
    return false;
  }
  snprintf(buf, sizeof buf, "%s", vpath->c_str());
  struct stat st;
  // file_pathchecklogin comes first, since the later tests look at the real path it leaves in buf.
  // lstat does not follow a link, so a link to a directory is refused as well.
  if (!file_pathchecklogin(t, buf) || strlen(buf) > NAME_MAX_BYTES || lstat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) {
    socket_number(t, 550, typed);
    return false;
  }
  *real = buf;
  return true;
}

int nuke_ratio(const char *path) {
  // A section ratio of 0 falls back to the server's user ratio.
  int ratio = section_ratio(path);
  return ratio ? ratio : server_userquotaratio;
}

// The nine characters of the prefix are compared in any letter case. A directory that cannot be
// opened counts as unmarked.
bool has_marker(const char *dir) {
  weft_dir_owner d(opendir(dir));
  if (!d) return false;
  while (struct dirent *e = readdir(d.get()))
    if (!strncasecmp(e->d_name, "NUKED_by_", 9)) return true;
  return false;
}

// Creates an empty file that must not exist yet, never through a link.
bool make_new(const std::string &path, mode_t mode) {
  weft_fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return fd.valid();
}

bool write_new(const std::string &path, const std::vector<unsigned char> &data) {
  weft_fd_owner fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    // An interrupted write is repeated. A write of zero bytes counts as a failure, which keeps the
    // loop from running forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // EINVAL is accepted because some files do not support syncing. A failure can leave a partly
  // written file behind, which the undo in login_site_nuke removes.
  return fsync(fd.get()) == 0 || errno == EINVAL;
}

// The charge record of a nuked release, when it is a root-owned regular file.
bool read_record(const std::string &path, std::vector<nuke_charge> *charges) {
  weft_fd_owner fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Ownership is tested only when the server has root, since it then creates the record as root.
  if (server_hasroot && st.st_uid != 0) return false;
  // Limits the memory taken for a file of unexpected size. One MiB holds the header and exactly
  // 21845 entries: 16 + 21845 * 48 = 1048576.
  if (st.st_size > 1 << 20) return false;
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  // A short read counts as a failure. An empty file skips the read and is refused by the decoder
  // for its size.
  if (!data.empty() && read(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
  return nuke_record_decode(data.data(), data.size(), charges) == 0;
}

// The owner's user record: his first live session's, else the stored one.
bool owner_record(const char *name, user_record *out) {
  if (login_node *s = login_isloggedin(name)) {
    *out = s->account;
    return true;
  }
  if (user_record *p = user_findbyname(name)) {
    *out = *p;
    return true;
  }
  return false;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
double mb(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

}  // namespace

std::vector<unsigned char> nuke_record_encode(int multiplier, int ratio, const std::vector<nuke_charge> &charges) {
  // Filled with zeros, so names shorter than their field end in zeros. Two charges take 16 + 2 *
  // 48 = 112 bytes.
  std::vector<unsigned char> out(NUKE_RECORD_HEADER + charges.size() * NUKE_RECORD_ENTRY, 0);
  unsigned char *p = out.data();
  le_put_text(p, NUKE_MAGIC, 4);
  le_put_s32(p + 4, multiplier);
  le_put_s32(p + 8, ratio);
  le_put_u32(p + 12, static_cast<uint32_t>(charges.size()));
  p += NUKE_RECORD_HEADER;
  for (const nuke_charge &c : charges) {
    le_put_text(p, c.user.c_str(), std::min(c.user.size(), NAME_FIELD - 1));
    le_put_text(p + 14, c.group.c_str(), std::min(c.group.size(), NAME_FIELD - 1));
    le_put_u32(p + 28, c.files);
    le_put_u64(p + 32, c.bytes);
    le_put_s64(p + 40, c.charge);
    p += NUKE_RECORD_ENTRY;
  }
  return out;
}

// The list is emptied first and filled after all checks, so a refused record leaves no charges.
// The multiplier and ratio in the header are not read back, because each entry holds its final
// charge.
int nuke_record_decode(const unsigned char *data, size_t size, std::vector<nuke_charge> *charges) {
  charges->clear();
  if (size < NUKE_RECORD_HEADER || memcmp(data, NUKE_MAGIC, 4) != 0) return -1;
  uint32_t count = le_get_u32(data + 12);
  // The count is compared by dividing the size, so a huge count cannot overflow a product. 112
  // bytes match a count of 2; one byte more leaves a remainder and is refused.
  if ((size - NUKE_RECORD_HEADER) / NUKE_RECORD_ENTRY != count || (size - NUKE_RECORD_HEADER) % NUKE_RECORD_ENTRY)
    return -1;
  const unsigned char *p = data + NUKE_RECORD_HEADER;
  for (uint32_t i = 0; i < count; i++, p += NUKE_RECORD_ENTRY) {
    char user[NAME_FIELD], grp[NAME_FIELD];
    le_get_text(user, p, NAME_FIELD, NAME_FIELD - 1);
    le_get_text(grp, p + 14, NAME_FIELD, NAME_FIELD - 1);
    charges->push_back({user, grp, le_get_u32(p + 28), le_get_u64(p + 32), le_get_s64(p + 40)});
  }
  return 0;
}

// Takes plain digits, so a sign or a blank gives -1, as does a null word. At most ten digits
// cannot overflow the sum, and the last test refuses 2147483648 and above. Zero is valid and leads
// to charges of 0.
int nuke_multiplier(const char *word) {
  if (!word || !*word || strlen(word) > 10) return -1;
  long long v = 0;
  for (const char *p = word; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
  }
  return v > 2147483647LL ? -1 : static_cast<int>(v);
}

int nuke_charge_of(uint64_t bytes, int ratio, int multiplier, int64_t *charge) {
  *charge = 0;
  if (ratio <= 0 || multiplier <= 0 || bytes == 0) return 0;
  if (bytes > static_cast<uint64_t>(INT64_MAX)) return -1;
  int64_t r;
  // Each product is checked for overflow, and the charge stays 0 when one fails. 1000000 bytes at
  // ratio 3 and multiplier 2 cost 6000000.
  if (__builtin_mul_overflow(static_cast<int64_t>(bytes), static_cast<int64_t>(ratio), &r) ||
      __builtin_mul_overflow(r, static_cast<int64_t>(multiplier), &r))
    return -1;
  *charge = r;
  return 0;
}

// Works on the text alone and never looks at the disk. From "/mp3/x", "../y" gives "/mp3/y". Going
// above the root is an error and is not quietly held at the root.
int nuke_resolve(const char *cwd, const char *arg, std::string *out) {
  std::vector<std::string> parts;
  std::vector<std::string> words;
  if (arg[0] != '/' && cwd) words = components(cwd);
  for (const std::string &w : components(arg)) words.push_back(w);
  for (const std::string &w : words) {
    if (w == ".") continue;
    if (w == "..") {
      if (parts.empty()) return -1;
      parts.pop_back();
      continue;
    }
    parts.push_back(w);
  }
  out->clear();
  for (const std::string &p : parts) *out += "/" + p;
  if (out->empty()) *out = "/";
  return 0;
}

std::string nuke_reason_name(const char *reason, size_t max) {
  std::string s = reason;
  // The reason becomes part of a file name, so slashes and control characters turn into
  // underscores: "a/b" gives "a_b".
  for (char &c : s)
    if (c == '/' || static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  if (s.size() > max) s.resize(max);
  return s;
}

int login_site_nuke(login_node *t, char *args) {
  consolef("[NUKE] %s: %s\n", t->account.user, args);
  if (!login_hasright(t, UF_PUNISH)) return socket_print(t, "599 You do not have access to NUKE!\r\n");
  char *rel = digtoken(&args, " ");
  char *multword = digtoken(&args, " ");
  while (*args == ' ') args++;
  char *reason = args;
  int mult = nuke_multiplier(multword);
  const char *usage = "599 Usage: NUKE <RELEASE> <MULTI> <REASON>\r\n";
  if (!rel || !multword || !*reason || mult < 0) return socket_print(t, "%s", usage);
  std::string vpath, real;
  if (!release_path(t, rel, rel, &vpath, &real)) return 0;
  if (section_path(vpath) || !section_find(real.c_str())) return socket_print(t, "500 Invalid path\r\n");

  // Every charge must fit before anything changes.
  int ratio = nuke_ratio(real.c_str());
  wipedata *list = nullptr;
  // With 0 as the last argument the walk just adds up files and bytes for each owner. This first
  // pass serves the overflow check; the totals for the charges are taken again after the rename.
  file_wipe_recursive(real.c_str(), &list, 0);
  for (wipedata *w = list; w; w = w->next) {
    int64_t charge;
    if (nuke_charge_of(w->bytes, ratio, mult, &charge) < 0) {
      file_wipe_free(&list);
      return socket_print(t, "%s", usage);
    }
  }
  file_wipe_free(&list);

  // The new name stays in the same directory: ".../mp3/Rel" becomes ".../mp3/NUKED-Rel".
  std::string nuked = parent_of(real) + "/NUKED-" + base_of(real);
  if (base_of(nuked).size() > NAME_MAX_BYTES || nuked.size() >= static_cast<size_t>(FILE_PATH_MAX))
    return socket_number(t, 550, rel);
  int rc;
  {
    file_asroot root;
    // An earlier nuke under the same name makes this fail instead of being replaced.
    rc = renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, nuked.c_str(), RENAME_NOREPLACE);
  }
  if (rc < 0) return socket_print(t, "550 %s: cannot be moved aside: %s.\r\n", rel, strerror(errno));
  sfv_release_forget(real.c_str());
  race_release_forget(real.c_str());

  // The walk deletes and counts inside the renamed release.
  file_wipe_recursive(nuked.c_str(), &list, server_unnuke ? 0 : 1);
  if (!server_unnuke) {
    file_asroot root;
    // The deleting walk takes the directory as well, so it is made again to hold the marker.
    if (mkdir(nuked.c_str(), static_cast<mode_t>(server_permdir)) < 0) perror("[NUKE] mkdir");
  }
  // For user bob and multiplier 3 the prefix has 23 characters, "NUKED_by_bob_at_x3_for_", which
  // leaves 232 for the reason within the limit of 255.
  std::string prefix = "NUKED_by_" + std::string(t->account.user) + "_at_x" + std::to_string(mult) + "_for_";
  std::string marker = nuked + "/" + prefix +
                       nuke_reason_name(reason, prefix.size() < NAME_MAX_BYTES ? NAME_MAX_BYTES - prefix.size() : 0);
  std::vector<nuke_charge> charges;
  bool held = quota_isopen();
  for (wipedata *w = list; w; w = w->next) {
    if (!strcasecmp(w->user, "Unknown")) continue;
    nuke_charge c{w->user, w->group, static_cast<uint32_t>(w->files), w->bytes, 0};
    nuke_charge_of(w->bytes, ratio, mult, &c.charge);
    charges.push_back(c);
  }
  bool marked, recorded = true;
  {
    file_asroot root;
    // When unnuking is enabled, a missing marker or record cancels the nuke. Otherwise the files
    // are already gone, so a missing marker is merely logged.
    marked = make_new(marker, 0644);
    if (marked && server_unnuke)
      recorded = write_new(nuked + "/" + FILE_NUKE_RECORD, nuke_record_encode(mult, ratio, charges));
    if (server_unnuke && (!marked || !recorded)) {
      // Undo: the release goes back as it was and nobody is charged.
      if (marked) unlink(marker.c_str());
      unlink((nuked + "/" + FILE_NUKE_RECORD).c_str());
      rename(nuked.c_str(), real.c_str());
    }
  }
  if (server_unnuke && (!marked || !recorded)) {
    file_wipe_free(&list);
    return socket_number(t, 598, "nuke marker not written, release left as it was");
  }
  if (!marked) consolef("[NUKE] could not create the marker in %s\n", nuked.c_str());

  socket_print(t, "200-[ NUKE BEGIN ]\r\n200-Nuked : %s at x%d\r\n200-Reason: %s\r\n", rel, mult, reason);
  if (section_incompletes(real.c_str())) sfv_incomplete(real.c_str(), 1);
  int announce = section_announce(real.c_str());
  const char *sname = section_name(real.c_str());
  if (announce) irc_announce_nuke(sname, section_rlsfind(real.c_str()), t->account.user, mult, reason);
  if (!held) socket_print(t, "200- No quota file is in use: nobody is charged.\r\n");
  time_t now = global_clock();
  for (wipedata *w = list; w; w = w->next) {
    if (!strcasecmp(w->user, "Unknown")) continue;
    int64_t charge = 0;
    nuke_charge_of(w->bytes, ratio, mult, &charge);
    user_record rec;
    if (!owner_record(w->user, &rec)) {
      consolef("[NUKE] An error occured finding user %s to punish\n", w->user);
      continue;
    }
    site_quota b(rec);
    if (b.q) {
      b.q->got_nuked_files += static_cast<uint32_t>(w->files);
      b.q->got_nuked_bytes += w->bytes;
      b.q->last_nuked = now;
      // On overflow the credits stop at the lowest value instead of wrapping round to a large
      // positive one.
      if (__builtin_sub_overflow(b.q->credits, charge, &b.q->credits)) b.q->credits = INT64_MIN;
      b.q->dirty = 1;
    }
    if (announce) irc_announce_nukee(sname, w->user, w->group, w->files, mb(w->bytes), mb(charge));
    socket_print(t, "200- `--> %s/%s punished for %d files %.2f MB in size (%.2f MB creds)\r\n", w->user, w->group,
                 w->files, mb(w->bytes), mb(charge));
  }
  file_wipe_free(&list);
  // An empty file takes the release's old name. UNNUKE recognises it as a regular file of size 0
  // and removes it before moving the release back.
  if (!make_new(real, 0644)) consolef("[NUKE] could not create the placeholder %s\n", real.c_str());
  log_xfer("NUKE %s %s x%d %s\n", t->account.user, rel, mult, reason);
  return socket_print(t, "200 [ NUKE END ]\r\n");
}

int login_site_unnuke(login_node *t, char *args) {
  consolef("[UNNUKE] %s: %s\n", t->account.user, args);
  if (!server_unnuke) return socket_print(t, "599 Sorry, this server is not enabled for unnuking!\r\n");
  if (!login_hasright(t, UF_PUNISH)) return socket_print(t, "599 You do not have access to UNNUKE!\r\n");
  char *rel = digtoken(&args, " ");
  char *multword = digtoken(&args, " ");
  while (*args == ' ') args++;
  char *reason = args;
  // The multiplier is required and repeated in the replies, but it does not set the refund, which
  // comes from the stored record.
  int mult = nuke_multiplier(multword);
  if (!rel || !multword || !*reason || mult < 0)
    return socket_print(t, "599 Usage: UNNUKE <RELEASE> <MULTI> <REASON>\r\n");
  // One path component: the release beside the working directory's NUKED- entry.
  if (strchr(rel, '/') || !strcmp(rel, ".") || !strcmp(rel, "..") || strlen(rel) > NAME_MAX_BYTES - 6)
    return socket_number(t, 550, rel);
  std::string name = std::string("NUKED-") + rel;
  std::string vpath, nuked;
  // Looks up the NUKED- name but passes the typed one for refusals, so the user sees his own word.
  if (!release_path(t, name.c_str(), rel, &vpath, &nuked)) return 0;
  if (section_path(vpath) || !section_find(nuked.c_str())) return socket_print(t, "500 Invalid path\r\n");
  {
    weft_dir_owner d(opendir(nuked.c_str()));
    if (!d) return socket_print(t, "500 Failed to UNNUKE, couldn't find that dir!\r\n");
  }
  if (!has_marker(nuked.c_str())) return socket_print(t, "500 %s holds no nuke marker, not unnuked.\r\n", name.c_str());
  std::string real = parent_of(nuked) + "/" + rel;
  struct stat st;
  bool placeholder = lstat(real.c_str(), &st) == 0;
  // Anything but an empty regular file may be real content uploaded since the nuke, so the command
  // stops before it changes anything.
  if (placeholder && !(S_ISREG(st.st_mode) && st.st_size == 0))
    return socket_print(t, "553 %s exists and is no placeholder, not unnuked.\r\n", rel);
  std::vector<nuke_charge> charges;
  bool recorded;
  {
    file_asroot root;
    // Read before the move, because the record is deleted together with it. Without a usable
    // record the release is still restored, but without refunds.
    recorded = read_record(nuked + "/" + FILE_NUKE_RECORD, &charges);
  }
  // Tried with the current rights first and then as root. A file that has vanished in the meantime
  // is no error, since the name is then free.
  if (placeholder && unlink(real.c_str()) < 0) {
    file_asroot root;
    if (unlink(real.c_str()) < 0 && errno != ENOENT)
      return socket_print(t, "553 %s: placeholder not removed: %s.\r\n", rel, strerror(errno));
  }
  int rc;
  {
    file_asroot root;
    rc = renameat2(AT_FDCWD, nuked.c_str(), AT_FDCWD, real.c_str(), RENAME_NOREPLACE);
    // The refund is given once: the record goes with the rename.
    if (rc == 0) unlink((real + "/" + FILE_NUKE_RECORD).c_str());
  }
  if (rc < 0) {
    // errno is saved first, because making the placeholder again may change it before the reply is
    // built.
    int e = errno;
    if (placeholder) make_new(real, 0644);
    return socket_print(t, "550 %s: cannot be moved back: %s.\r\n", rel, strerror(e));
  }
  socket_print(t, "200-[ UNNUKE BEGIN ]\r\n200-UnNuked: %s at x%d\r\n200-Reason : %s\r\n", rel, mult, reason);
  {
    weft_dir_owner d(opendir(real.c_str()));
    while (d && (errno = 0, true)) {
      struct dirent *e = readdir(d.get());
      if (!e) break;
      // Every entry with the marker prefix is removed, whatever user, multiplier or reason its
      // name carries.
      if (strncasecmp(e->d_name, "NUKED_by_", 9)) continue;
      std::string m = real + "/" + e->d_name;
      consolef("Removing %s\n", m.c_str());
      if (unlink(m.c_str()) < 0) {
        file_asroot root;
        unlink(m.c_str());
      }
    }
  }
  int announce = section_announce(real.c_str());
  const char *sname = section_name(real.c_str());
  if (announce) irc_announce_unnuke(sname, rel, t->account.user, mult, reason);
  if (!recorded) socket_print(t, "200- No charge record in the release: nothing is refunded.\r\n");
  if (recorded && !quota_isopen()) socket_print(t, "200- No quota file is in use: nothing is refunded.\r\n");
  // The list is empty without a valid record, so the loop then does nothing. Each owner gets back
  // the stored charge, which stays exact even if the section's ratio has changed since the nuke.
  for (const nuke_charge &c : charges) {
    user_record rec;
    if (!owner_record(c.user.c_str(), &rec)) {
      consolef("[UNNUKE] An error occured finding user %s to reimberse\n", c.user.c_str());
      continue;
    }
    site_quota b(rec);
    if (b.q) {
      // The counters are unsigned, so they stop at 0: taking 5 files from a count of 3 gives 0 and
      // not a huge number.
      b.q->got_nuked_files = b.q->got_nuked_files > c.files ? b.q->got_nuked_files - c.files : 0;
      b.q->got_nuked_bytes = b.q->got_nuked_bytes > c.bytes ? b.q->got_nuked_bytes - c.bytes : 0;
      // The mirror of the nuke: credits that would overflow stop at the highest value.
      if (__builtin_add_overflow(b.q->credits, c.charge, &b.q->credits)) b.q->credits = INT64_MAX;
      b.q->dirty = 1;
    }
    if (announce)
      irc_announce_unnukee(sname, c.user.c_str(), c.group.c_str(), static_cast<int>(c.files), mb(c.bytes),
                           mb(c.charge));
    socket_print(t, "200- `--> %s/%s reimbursed for %d files %.2f MB in size (%.2f MB creds)\r\n", c.user.c_str(),
                 c.group.c_str(), static_cast<int>(c.files), mb(c.bytes), mb(c.charge));
  }
  return socket_print(t, "200 [ UNNUKE END ]\r\n");
}
