// Listing helpers: the request protocol, the choice of helper, and the
// listings themselves on a fixture tree with set owners, modes and times.
#include "data.h"
#include "dirlist.h"
#include "dirlist_child.h"
#include "login.h"
#include "queue.h"
#include "reply_fixture.h"
#include "weft_fixture.h"

#include <algorithm>
#include <bsd/string.h>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

namespace {

// The two named owners differ in length on purpose: "bobby_long" has ten characters, so the owner
// column of "cols" must come out eleven wide although the other names there are shorter. An id
// such as 4242 gets nullptr here and is expected in the listing as its number.
const char *test_uid_lookup(int uid) {
  if (uid == 1001) return "alice";
  if (uid == 1002) return "bobby_long";
  return nullptr;  // the system database, then the number
}

// Group 0 is left to the system database and 7777 to neither, so the "cols" files cover the three
// ways a group is shown: "staff", "root" and "7777".
const char *test_gid_lookup(int gid) { return gid == 2001 ? "staff" : nullptr; }

// The inodes of the flock() locks that other processes hold (servers of
// other tests that run at the same time).
std::set<ino_t> foreign_locks() {
  std::set<ino_t> out;
  std::ifstream in("/proc/locks");
  std::string line;
  // A line reads like "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF". A line that does not parse
  // into these fields, such as one for a process still waiting for a lock, is passed over, as are
  // other kinds of lock and the locks of this process.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string n, kind, advisory, mode, device;
    long pid = 0;
    if (!(words >> n >> kind >> advisory >> mode >> pid >> device) || kind != "FLOCK" || pid == getpid()) continue;
    // The last colon separates the inode from the device numbers: "08:01:5678" gives 5678. The
    // inode is written in decimal, unlike the two device numbers, so base 10 is needed here.
    size_t colon = device.rfind(':');
    if (colon != std::string::npos) out.insert(static_cast<ino_t>(strtoull(device.c_str() + colon + 1, nullptr, 10)));
  }
  return out;
}

// Listing files: in a helper's directory "/tmp/.dirlist.*/[01]", or in /tmp itself;
// the lock files of a helper's directory are none, and the directories of
// helpers that other processes hold are left out.
std::set<std::string> listing_files(bool directories = false) {
  std::set<std::string> out;
  std::set<ino_t> foreign = foreign_locks();
  // Finds the helper's directory by the first slash after "/tmp/": "/tmp/.dirlist.AbCd1234/0/x" is
  // judged by the inode of "/tmp/.dirlist.AbCd1234/lock". A path lying directly in /tmp has no
  // such slash and is not put down to another process.
  auto held_elsewhere = [&](const std::string &path) {
    size_t slash = path.find('/', strlen("/tmp/"));
    if (slash == std::string::npos) return false;
    struct stat st;
    return stat((path.substr(0, slash) + "/lock").c_str(), &st) == 0 && foreign.count(st.st_ino) > 0;
  };
  // One pattern for each depth at which an entry can lie: in /tmp itself, directly in a helper's
  // directory, and in its numbered subdirectory where the requests' files are made.
  for (const char *pattern : {"/tmp/.dirlist.*", "/tmp/.dirlist.*/*", "/tmp/.dirlist.*/*/*"}) {
    glob_t g;
    if (glob(pattern, 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; i++) {
        std::string name = g.gl_pathv[i];
        if (strcmp(pattern, "/tmp/.dirlist.*/*") == 0 && (name.ends_with("/lock") || name.ends_with("/lock.new")))
          continue;
        if (held_elsewhere(name)) continue;
        struct stat st;
        // Other processes remove their files while this loop runs, so a name that glob() found may
        // be gone by now; a failing lstat() just drops it.
        if (lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode) == directories) out.insert(name);
      }
    }
    globfree(&g);
  }
  return out;
}

// Listing files are made in /tmp by every process that lists (other tests
// too): this test's leftovers are the new ones that stay.
std::set<std::string> files_left_since(const std::set<std::string> &before) {
  // The set is rebuilt on each round, so a file that another process made and removed in the
  // meantime does not count. The wait ends at the first round with nothing new and lasts about one
  // second at most, 50 rounds of 20 ms; what the last round still finds is returned.
  std::set<std::string> left;
  for (int i = 0; i < 50; i++) {
    left.clear();
    for (const auto &f : listing_files())
      if (!before.count(f)) left.insert(f);
    if (left.empty()) break;
    usleep(20000);
  }
  return left;
}

// A file that cannot be opened reads as an empty string. The large directory test relies on this
// to tell directories without a ".genre" from those with one.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The terminator of the last line adds no empty element, but empty lines between others are kept:
// "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines. A last line without
// terminator is returned too.
std::vector<std::string> split_lines(const std::string &text, const char *eol = "\n") {
  std::vector<std::string> out;
  size_t pos = 0, n = strlen(eol);
  while (pos < text.size()) {
    size_t e = text.find(eol, pos);
    if (e == std::string::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    out.push_back(text.substr(pos, e - pos));
    pos = e + n;
  }
  return out;
}

// The last blank-separated word of an ls line, other lines as they are.
std::vector<std::string> names_of(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  // Headings such as "./sub:" and messages such as "ls: nore: Recursion Denied" begin with neither
  // '-' nor 'd' and pass whole, so a test can compare entries and headings in one vector. It fits
  // names without blanks, as an entry's name is cut at its last blank.
  for (const auto &l : lines) {
    if (!l.empty() && (l[0] == '-' || l[0] == 'd'))
      out.push_back(l.substr(l.rfind(' ') + 1));
    else
      out.push_back(l);
  }
  return out;
}

// Both forms are twelve characters wide, "Feb  3 04:05" and "Feb  3  2001", which keeps the name
// column in place. The caller decides which form applies; the result depends on the time zone that
// SetUp() fixes.
std::string ls_date(time_t t, bool recent) {
  char buf[32];
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(buf, sizeof buf, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  return buf;
}

// A small XML well-formedness check: one root element, balanced tags,
// quoted attributes without markup, references only of the known forms.
bool xml_well_formed(const std::string &doc, std::string *why) {
  // Stores the reason with up to 40 characters of the document from the given position, and
  // returns false so that a check can leave with one statement. The position must not lie beyond
  // the end of the document, or substr() throws.
  auto fail = [&](const std::string &w, size_t at) {
    *why = w + " at " + std::to_string(at) + ": " + doc.substr(at, 40);
    return false;
  };
  // Takes the position of the '&' and looks at the text up to the next ';'. "&#10;" passes since
  // "#10" is '#' and digits; "&#;" fails for want of a digit, and a hexadecimal reference is
  // refused because of its 'x'.
  auto reference_ok = [&](size_t i) {
    size_t e = doc.find(';', i);
    if (e == std::string::npos) return false;
    std::string r = doc.substr(i + 1, e - i - 1);
    if (r == "amp" || r == "lt" || r == "gt" || r == "quot" || r == "apos") return true;
    return r.size() > 1 && r[0] == '#' && r.find_first_not_of("0123456789", 1) == std::string::npos;
  };
  // The names of the elements still open, innermost last. An element that begins while this stack
  // is empty is a root, which is how a second root is noticed.
  std::vector<std::string> open;
  int roots = 0;
  size_t i = 0;
  if (doc.compare(0, 5, "<?xml") == 0) i = doc.find("?>") + 2;
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '&') {
      if (!reference_ok(i)) return fail("bad reference", i);
      i = doc.find(';', i) + 1;
      continue;
    }
    if (c != '<') {
      if (open.empty() && !isspace(static_cast<unsigned char>(c))) return fail("text outside the root", i);
      i++;
      continue;
    }
    // At the end of the document doc[i + 1] is the terminating NUL that std::string guarantees, so
    // a lone '<' at the end is read without harm and then fails the tag name check.
    bool closing = doc[i + 1] == '/';
    size_t j = i + (closing ? 2 : 1);
    size_t name_end = doc.find_first_of(" \t\r\n/>", j);
    if (name_end == std::string::npos || name_end == j) return fail("bad tag name", i);
    std::string name = doc.substr(j, name_end - j);
    if (name.find_first_of("=\"'<&") != std::string::npos) return fail("bad tag name", i);
    j = name_end;
    // Steps over name="value" pairs until j stands on '>' or '/'. For <a b="1"/> j goes from the
    // blank to b, past the closing quote, and stops at '/'. A closing tag may hold blanks here but
    // no attribute.
    for (;;) {  // attributes
      while (j < doc.size() && isspace(static_cast<unsigned char>(doc[j]))) j++;
      if (j >= doc.size()) return fail("open tag", i);
      if (doc[j] == '>' || doc[j] == '/') break;
      if (closing) return fail("attribute in a closing tag", j);
      size_t eq = doc.find('=', j);
      if (eq == std::string::npos || eq == j ||
          doc.substr(j, eq - j).find_first_of(" \t\r\n<>\"'&/") != std::string::npos)
        return fail("bad attribute name", j);
      if (doc[eq + 1] != '"') return fail("unquoted attribute", eq);
      size_t end = doc.find('"', eq + 2);
      if (end == std::string::npos) return fail("open attribute", eq);
      for (size_t k = eq + 2; k < end; k++) {
        if (doc[k] == '<') return fail("markup in an attribute", k);
        if (doc[k] == '&' && !reference_ok(k)) return fail("bad reference", k);
      }
      j = end + 1;
      // What follows a closing quote must be a blank or the end of the tag; without this check
      // a="1"b="2" would be taken as two attributes.
      if (j < doc.size() && !isspace(static_cast<unsigned char>(doc[j])) && doc[j] != '>' && doc[j] != '/')
        return fail("attributes run together", j);
    }
    // An empty element ends in two characters, "/>", so the scan resumes two places on instead of
    // one, and its name is not pushed below because no closing tag will pop it.
    bool empty = doc[j] == '/';
    if (empty && doc[j + 1] != '>') return fail("bad empty tag", j);
    i = j + (empty ? 2 : 1);
    if (closing) {
      if (open.empty() || open.back() != name) return fail("unbalanced </" + name + ">", j);
      open.pop_back();
    } else {
      // The counter goes up only while the stack is empty, as the right side of && is not
      // evaluated otherwise. Nested elements therefore leave roots alone, and an empty element at
      // the top still counts as a root.
      if (open.empty() && ++roots > 1) return fail("second root", j);
      if (!empty) open.push_back(name);
    }
  }
  if (!open.empty()) return fail("unclosed <" + open.back() + ">", doc.size() - 1);
  // Reached with roots at 0 when the document is empty or holds nothing but its declaration and
  // blanks; more than one root has already failed above.
  if (roots != 1) return fail("no root", 0);
  return true;
}

// Gives each test a fresh fixture tree and no running helper: a test that needs helpers calls
// dirlist_init() itself, mostly with 1, so that request ids and the order of the queue are
// predictable. The tree is given to other owners, so the tests have to run with the right to
// chown().
class Dirlist : public WeftTest {
 protected:
  void SetUp() override {
    // One listing test at a time, whatever runs them side by side.
    lock_fd = open("/tmp/.dirlist_test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    // Blocks until another process that runs a test of this class has closed its descriptor. It
    // comes before the snapshot of /tmp and before the tree is built, so the listing files counted
    // later are not mixed with those of a second listing test.
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
    WeftTest::SetUp();
    // The expected dates are written for UTC. In a zone five hours west old_time would be 23:05 on
    // February 2, and "Feb  3  2001" would no longer match.
    setenv("TZ", "UTC", 1);
    tzset();
    now = time(nullptr);
    char tmpl[] = "/tmp/dirlist_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    build_tree();
    // Must be taken before a test starts its helpers: new_listing_files() reports what is not in
    // this set, so a file made earlier would go unnoticed.
    before_files = listing_files();
    dirlist_set_uidlookup(test_uid_lookup);
    dirlist_set_gidlookup(test_gid_lookup);
    // This pattern and the next are in capitals while the tree holds "secret.bak" and "rec/nore":
    // they are matched without regard to case. Patterns in a request's path are matched with case,
    // as the glob test shows.
    dirlist_hide_file("*.BAK");
    dirlist_no_recursion("*/NORE");
  }
  void TearDown() override {
    // The helpers' directories go with them. Only this process's own are
    // looked at: servers of other tests make theirs in /tmp meanwhile.
    std::set<std::string> own, dirs_left;
    // The paths are copied before dirlist_free(), since the list of helpers is where they are
    // found and it is not to be walked afterwards.
    for (dirlist_child_t *c = dirlist_child_head; c; c = c->next)
      if (!c->files.empty()) own.insert(c->files);
    dirlist_free();
    for (const auto &d : own)
      if (access(d.c_str(), F_OK) == 0) dirs_left.insert(d);
    EXPECT_EQ(dirs_left, std::set<std::string>{});
    WeftTest::TearDown();
    std::string cmd = "rm -rf '" + base + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("TZ");
    tzset();
    // Closing the descriptor gives up the lock, so it comes last, after the tree is gone and the
    // time zone is restored; the next waiting test may start at this moment.
    close(lock_fd);
  }

  // The parent must exist already. The mode is set again with chmod() because mkdir() takes the
  // bits of the umask away, and the tests compare exact mode strings.
  void mkdir_at(const std::string &rel, mode_t mode = 0755, uid_t u = 1001, gid_t g = 2001) {
    std::string p = base + "/" + rel;
    ASSERT_EQ(mkdir(p.c_str(), mode), 0) << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    ASSERT_EQ(chown(p.c_str(), u, g), 0);
  }
  // A non-empty text decides the size and the size argument is then ignored; with an empty text
  // the file is extended to size. An mtime of 0 leaves the time of creation. The time is set after
  // the content, because writing or truncating would renew it.
  void file_at(const std::string &rel, off_t size, mode_t mode = 0644, uid_t u = 1001, gid_t g = 2001, time_t mtime = 0,
               const std::string &text = "") {
    std::string p = base + "/" + rel;
    {
      std::ofstream out(p, std::ios::binary);
      out << text;
    }
    if (text.empty()) {
      ASSERT_EQ(truncate(p.c_str(), size), 0);
    }
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    ASSERT_EQ(chown(p.c_str(), u, g), 0);
    if (mtime) set_mtime(rel, mtime);
  }
  void set_mtime(const std::string &rel, time_t t) {
    std::string p = base + "/" + rel;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  }

  // Builds the parts of the tree that several tests share. In each part the directory times are
  // set after the entries are made, because creating an entry renews the time of the directory
  // that holds it; the top directory comes last for the same reason.
  void build_tree() {
    // "cols" is listed with its "..", which is this directory, and the expected line names alice
    // and staff as its owners.
    ASSERT_EQ(chown(base.c_str(), 1001, 2001), 0);
    // cols: exact ls -l columns.
    mkdir_at("cols");
    file_at("cols/a.txt", 5, 0644, 1001, 2001, now - 86400);
    // The size of 123456 and the owner with the long name set the widths of the size and owner
    // columns for the whole "cols" listing.
    file_at("cols/bigfile", 123456, 0600, 1002, 0, old_time);
    file_at("cols/odd", 0, 0755, 4242, 7777, old_time);
    file_at("cols/.hidden", 1, 0644, 1001, 2001, old_time);
    file_at("cols/secret.bak", 1, 0644, 1001, 2001, old_time);
    set_mtime("cols", old_time);
    // sorts: each order.
    mkdir_at("sorts");
    // Names, sizes and times are chosen to give different orders. Newest first is D, A, c, b, e by
    // the ages 500, 1000, 2000, 3000 and 4000 seconds; largest first is b, D, c, A, e by 300, 250,
    // 200, 100 and 50 bytes.
    file_at("sorts/b", 300, 0644, 1001, 2001, now - 3000);
    file_at("sorts/A", 100, 0644, 1001, 2001, now - 1000);
    file_at("sorts/c", 200, 0644, 1001, 2001, now - 2000);
    mkdir_at("sorts/D");
    file_at("sorts/D/in", 250);
    mkdir_at("sorts/e");
    file_at("sorts/e/in", 50);
    set_mtime("sorts/D", now - 500);
    set_mtime("sorts/e", now - 4000);
    // rec: recursion.
    mkdir_at("rec");
    file_at("rec/f1", 1);
    mkdir_at("rec/sub");
    file_at("rec/sub/s1", 1);
    mkdir_at("rec/sub/deeper");
    file_at("rec/sub/deeper/d1", 1);
    mkdir_at("rec/nore");
    file_at("rec/nore/n1", 1);
    mkdir_at("rec/.dotdir");
    file_at("rec/.dotdir/x", 1);
    // misc: globs, genre, directory sizes.
    mkdir_at("misc");
    file_at("misc/Beta.nfo", 3);
    file_at("misc/gamma.NFO", 3);
    file_at("misc/keep.txt", 3);
    mkdir_at("misc/rock");
    // The first line alone is used, with its blank shown as an underscore: "Progressive_Rock". The
    // text in "long" below is cut to twenty characters, "A_very_long_genre_na".
    file_at("misc/rock/.genre", 0, 0644, 1001, 2001, 0, "Progressive Rock\nsecond line\n");
    mkdir_at("misc/long");
    file_at("misc/long/.genre", 0, 0644, 1001, 2001, 0, "A very long genre name here\n");
    mkdir_at("misc/sized");
    file_at("misc/sized/one", 10);
    file_at("misc/sized/two", 20);
    mkdir_at("misc/sized/inner");
    // Large enough to stand out if it were added: the size expected for "sized" is 10 + 20 = 30,
    // the files directly in it and nothing from below.
    file_at("misc/sized/inner/deep", 1000);
    // xml: one file.
    mkdir_at("xml");
    file_at("xml/f", 5, 0644, 1001, 2001, old_time);
    set_mtime("xml", old_time);
    set_mtime(".", old_time);
  }

  std::string path(const std::string &rel) const { return base + "/" + rel; }
  std::set<std::string> new_listing_files() const { return files_left_since(before_files); }

  // Queues one request without waiting for it.
  void queue(weft_t h, weft_rec *rec, const std::string &rel, int flags, const char *precat = nullptr) {
    ASSERT_EQ(dirlist_list(h, path(rel).c_str(), precat, flags, rec), 0);
  }
  // The helper's own reply lines, as if it had written them.
  void helper_says(dirlist_child_t *c, std::string line) {
    // Calls the handler of the helper's channel directly, so a test can play the helper while the
    // real one is stopped. The line is taken by value because the handler gets a pointer to
    // writable characters.
    dirlist_userinput(c->handle, c, WEFT_INPUT, static_cast<int>(line.size()), line.data());
  }
  // The listing file of a helper's newest request, made as the helper would.
  void helper_makes_file(dirlist_child_t *c) {
    // Takes the newest request from the tail of the queue, so it has to be called right after
    // queue() and before another request goes to the same helper. The real helper should be
    // stopped, or both would work on the same file.
    std::string name = c->queue_tail->tmpfile;
    ASSERT_EQ(name.rfind("/tmp/.dirlist.", 0), 0u) << name;
    std::ofstream(name) << "half a listing";
  }
  void symlink_at(const std::string &target, const std::string &rel) {
    ASSERT_EQ(symlink(target.c_str(), path(rel).c_str()), 0) << rel;
  }

  // Runs one request to its end and returns the lines delivered to the requester.
  std::vector<std::string> request(const std::string &p, int flags, const char *precat = nullptr) {
    weft_rec rec;
    int peer;
    weft_t h = weft_test_pair(&rec, &peer);
    keep(peer);
    EXPECT_EQ(dirlist_list(h, p.c_str(), precat, flags, &rec), 0);
    // A line that begins with ':' ends the answer, be it ":END", a file name or an error; ":0
    // -list follows" is the exception, as lines come after it. A listed name that begins with ':'
    // arrives with a '>' before it and so does not stop the wait early.
    auto done = [&] {
      for (const auto &l : rec.lines())
        if (!l.empty() && l[0] == ':' && l != ":0 -list follows") return true;
      return false;
    };
    EXPECT_TRUE(weft_test_run(done, 3000, 2000)) << p;
    // The connection holds a pointer to the local rec, so it must be gone before this method
    // returns.
    weft_disconnect(h);
    return rec.lines();
  }

  // A file-mode listing: its text, with the listing file removed.
  std::string listing(const std::string &rel, int flags, const char *precat = nullptr) {
    // File mode answers with a single line, the name of the listing file or an error. Anything
    // else is recorded as a failure and gives an empty text, since a method with a return value
    // cannot use the ASSERT macros.
    auto lines = request(path(rel), flags | DIRLIST_FILE, precat);
    if (lines.size() != 1 || lines[0].rfind(":0 /tmp/.dirlist.", 0) != 0) {
      ADD_FAILURE() << rel << ": " << (lines.empty() ? "nothing" : lines[0]);
      return "";
    }
    std::string file = lines[0].substr(3);
    EXPECT_EQ(file.size(), strlen("/tmp/.dirlist.XXXXXXXX/0/XXXXXXXX"));  // in its helper's directory
    std::string text = read_file(file);
    // The requester owns the listing file once it has been named. Removing it here keeps it out of
    // new_listing_files(), and the check also proves that nobody else removed it.
    EXPECT_EQ(unlink(file.c_str()), 0);
    return text;
  }
  std::vector<std::string> lines_of(const std::string &rel, int flags, const char *precat = nullptr) {
    return split_lines(listing(rel, flags, precat));
  }

  std::string base;
  time_t now = 0;
  const time_t old_time = 981173106;  // 2001-02-03 04:05:06 UTC
  std::set<std::string> before_files;
  int lock_fd = -1;
};

// ---- the ls -l form ----

TEST_F(Dirlist, LongLinesHaveExactColumns) {
  ASSERT_EQ(dirlist_init(1), 0);
  struct stat dot, dotdot;
  ASSERT_EQ(stat(path("cols").c_str(), &dot), 0);
  ASSERT_EQ(stat(base.c_str(), &dotdot), 0);
  // Widths: owners "bobby_long" + 1, groups "staff" + 1, sizes six digits.
  auto line = [](const char *mode, const char *user, const char *group, unsigned long long size,
                 const std::string &date, const char *name) {
    // The mode string brings its own trailing blank, so two blanks stand before the link count.
    // For a.txt the owner is "alice" padded to 11, the group "staff" padded to 6, and the size "
    // 5".
    char buf[256];
    snprintf(buf, sizeof buf, "%s 1 %-11s %-6s %6llu %s %s", mode, user, group, size, date.c_str(), name);
    return std::string(buf);
  };
  std::string old = ls_date(old_time, false), recent = ls_date(now - 86400, true);
  EXPECT_EQ(old, "Feb  3  2001");
  // In byte order the dot names come before the letters. The sizes of "." and ".." depend on the
  // file system and are therefore taken from stat(). "secret.bak" is absent although -a is given:
  // a hide pattern is stronger than the flag.
  std::vector<std::string> want = {
      line("drwxr-xr-x ", "alice", "staff", static_cast<unsigned long long>(dot.st_size), old, "."),
      line("drwx------ ", "alice", "staff", static_cast<unsigned long long>(dotdot.st_size), old, ".."),
      line("-rw-r--r-- ", "alice", "staff", 1, old, ".hidden"),
      line("-rw-r--r-- ", "alice", "staff", 5, recent, "a.txt"),
      line("-rw------- ", "bobby_long", "root", 123456, old, "bigfile"),
      line("-rwxr-xr-x ", "4242", "7777", 0, old, "odd"),
  };
  EXPECT_EQ(lines_of("cols", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_SHOW_DOT), want);

  // Without -a the dot names go; the widths stay those of the directory.
  std::vector<std::string> plain(want.begin() + 3, want.end());
  EXPECT_EQ(lines_of("cols", DIRLIST_LONG | DIRLIST_SORT_NAME), plain);

  // CR LF line ends and a prefix before every name.
  std::string crlf = listing("cols", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_CRLF, "cols/");
  std::vector<std::string> pre;
  for (auto l : plain) pre.push_back(l.insert(l.rfind(' ') + 1, "cols/"));
  EXPECT_EQ(split_lines(crlf, "\r\n"), pre);
}

TEST_F(Dirlist, PlainListingKeepsDirectoryOrderAndHidesDotNames) {
  ASSERT_EQ(dirlist_init(1), 0);
  // The expected order is read from the directory itself, as the file system is free to choose it.
  // Nothing may change the directory between this reading and the listings below.
  std::vector<std::string> order;
  DIR *d = opendir(path("sorts").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *de = readdir(d))
    if (de->d_name[0] != '.') order.push_back(de->d_name);
  closedir(d);
  EXPECT_EQ(names_of(lines_of("sorts", DIRLIST_LONG)), order);
  // Options that choose no order keep it too.
  for (int f : {int(DIRLIST_SORT_DIRFIRST), int(DIRLIST_SORT_CASE), int(DIRLIST_SORT_REVERSE),
                DIRLIST_SORT_CASE | DIRLIST_SORT_REVERSE | DIRLIST_SORT_DIRFIRST})
    EXPECT_EQ(names_of(lines_of("sorts", DIRLIST_LONG | f)), order) << f;
}

TEST_F(Dirlist, EachSortOrder) {
  ASSERT_EQ(dirlist_init(1), 0);
  using V = std::vector<std::string>;
  const int W = DIRLIST_DIRSIZE;  // fixes the directories' sizes: D 250, e 50
  // Without SORT_CASE capitals come before small letters. Dates run newest first and sizes largest
  // first, and SORT_REVERSE turns this round. NAME wins over SIZE, and so does DATE. With DIRFIRST
  // and REVERSE the directories stay in front and the order is reversed within each group: e 50, D
  // 250, then A 100, c 200, b 300.
  struct row {
    int flags;
    V names;
  } rows[] = {
      {DIRLIST_SORT_NAME, {"A", "D", "b", "c", "e"}},
      {DIRLIST_SORT_NAME | DIRLIST_SORT_CASE, {"A", "b", "c", "D", "e"}},
      {DIRLIST_SORT_NAME | DIRLIST_SORT_REVERSE, {"e", "c", "b", "D", "A"}},
      {DIRLIST_SORT_NAME | DIRLIST_SORT_CASE | DIRLIST_SORT_REVERSE, {"e", "D", "c", "b", "A"}},
      {DIRLIST_SORT_DATE, {"D", "A", "c", "b", "e"}},
      {DIRLIST_SORT_DATE | DIRLIST_SORT_REVERSE, {"e", "b", "c", "A", "D"}},
      {DIRLIST_SORT_DATE | DIRLIST_SORT_CASE, {"D", "A", "c", "b", "e"}},
      {DIRLIST_SORT_SIZE | W, {"b", "D", "c", "A", "e"}},
      {DIRLIST_SORT_SIZE | DIRLIST_SORT_REVERSE | W, {"e", "A", "c", "D", "b"}},
      {DIRLIST_SORT_SIZE | DIRLIST_SORT_NAME | W, {"A", "D", "b", "c", "e"}},
      {DIRLIST_SORT_DATE | DIRLIST_SORT_SIZE | W, {"D", "A", "c", "b", "e"}},
      {DIRLIST_SORT_DIRFIRST | DIRLIST_SORT_NAME, {"D", "e", "A", "b", "c"}},
      {DIRLIST_SORT_DIRFIRST | DIRLIST_SORT_SIZE | DIRLIST_SORT_REVERSE | W, {"e", "D", "A", "c", "b"}},
      {DIRLIST_SORT_DIRFIRST | DIRLIST_SORT_DATE, {"D", "e", "A", "c", "b"}},
  };
  for (const auto &r : rows)
    EXPECT_EQ(names_of(lines_of("sorts", DIRLIST_LONG | r.flags)), r.names) << std::hex << r.flags;
}

// ---- names only, globs, hidden names ----

TEST_F(Dirlist, NamesOnlyGlobsAndHidePatterns) {
  ASSERT_EQ(dirlist_init(1), 0);
  using V = std::vector<std::string>;
  EXPECT_EQ(lines_of("cols", DIRLIST_SHORT | DIRLIST_SORT_NAME), (V{"a.txt", "bigfile", "odd"}));
  EXPECT_EQ(lines_of("cols", DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_SHOW_DOT),
            (V{".", "..", ".hidden", "a.txt", "bigfile", "odd"}));
  EXPECT_EQ(lines_of("cols", DIRLIST_SHORT | DIRLIST_SORT_NAME, "x/"), (V{"x/a.txt", "x/bigfile", "x/odd"}));
  // The last component as a pattern, matched with case.
  EXPECT_EQ(lines_of("misc/*.nfo", DIRLIST_SHORT), (V{"Beta.nfo"}));
  // With "*.nfo" and "*.NFO" each finding one file of the two, a match that ignored case would
  // show here as a second name.
  EXPECT_EQ(names_of(lines_of("misc/*.NFO", DIRLIST_LONG)), (V{"gamma.NFO"}));
  EXPECT_EQ(lines_of("misc/keep.txt", DIRLIST_SHORT), (V{"keep.txt"}));
  // A pattern without a match is an empty listing and not an error.
  EXPECT_EQ(lines_of("misc/*.none", DIRLIST_SHORT), V{});
  // A trailing slash is dropped.
  EXPECT_EQ(lines_of("cols/", DIRLIST_SHORT | DIRLIST_SORT_NAME), (V{"a.txt", "bigfile", "odd"}));
  // No format flag: no entry lines.
  EXPECT_EQ(listing("cols", DIRLIST_SORT_NAME), "");
}

// ---- recursion ----

TEST_F(Dirlist, RecursionWithHeadingsAndRecursionDenied) {
  ASSERT_EQ(dirlist_init(1), 0);
  using V = std::vector<std::string>;
  // The listing goes depth first: each subdirectory begins with an empty line and its heading, and
  // "sub/deeper" follows directly after the entries of "sub". The denied "nore" still gets its
  // heading, but one message stands in place of its entry "n1". ".dotdir" is neither shown nor
  // entered without -a.
  V want = {"f1", "nore", "sub",           "",  "./nore:", "ls: nore: Recursion Denied", "", "./sub:", "deeper",
            "s1", "",     "./sub/deeper:", "d1"};
  EXPECT_EQ(names_of(lines_of("rec", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE)), want);
  // With a prefix, and -a entering dot directories.
  V with_dot =
      names_of(lines_of("rec", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE | DIRLIST_SHOW_DOT, "rec/"));
  // In headings the prefix takes the place of "./". Entries of a subdirectory get the same prefix
  // before the bare name, so the file in ".dotdir" is "rec/x" and not "rec/.dotdir/x".
  EXPECT_NE(std::find(with_dot.begin(), with_dot.end(), "rec/.dotdir:"), with_dot.end());
  EXPECT_NE(std::find(with_dot.begin(), with_dot.end(), "rec/sub/deeper:"), with_dot.end());
  EXPECT_NE(std::find(with_dot.begin(), with_dot.end(), "rec/x"), with_dot.end());
  // Names only does not descend.
  EXPECT_EQ(lines_of("rec", DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE), (V{"f1", "nore", "sub"}));
  // Pipe mode: a single blank for the empty line.
  V pipe = request(path("rec"), DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE | DIRLIST_PIPE);
  V pipe_want = {":0 -list follows"};
  for (auto l : want) pipe_want.push_back(l.empty() ? " " : l);
  pipe_want.push_back(":END");
  EXPECT_EQ(names_of(pipe), pipe_want);
}

TEST_F(Dirlist, UnreadableSubdirectoryIsALineAndTheListingGoesOn) {
  // Root reads anything: check the line as an unprivileged helper would see it.
  ASSERT_EQ(chmod(path("rec/sub").c_str(), 0), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, because after setuid() the process would no longer have the
    // right to do so. User 1001 owns "sub", but its mode of 0 denies the owner too.
    if (setgid(2001) || setuid(1001)) _exit(2);
    dirlist_free();
    dirlist_no_recursion("*/NORE");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) _exit(3);
    // The child runs the helper's work itself on one end of a socket pair, and what a server would
    // receive is read from the other end. Id 4 is arbitrary and has to come back in the stop line.
    weft_t ch = connections_adopt(sv[0], WEFT_TYPE_PIPE, nullptr);
    dirlist_child_process(ch, 4, DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE | DIRLIST_PIPE, "",
                          path("rec").c_str());
    while (weft_queued(ch) > 0) weft_poll(1000, 0);
    std::string got = weft_test_drain(sv[1]);
    // Looks for the empty line, the heading and the error as three marked lines in a row, then for
    // the stop line at the very end: "4 stop\n" is seven characters long. The stop line proves
    // that the listing went on after the error.
    bool ok = got.find("> \n>./sub:\n>ls: sub: Permission denied\n") != std::string::npos &&
              got.rfind("4 stop\n") == got.size() - 7;
    // The child must leave with _exit(), or it would go on as a second copy of the test program.
    // Status 1 means a wrong text, 2 that the ids could not be changed, 3 that there was no socket
    // pair.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  chmod(path("rec/sub").c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- XML ----

TEST_F(Dirlist, XmlListing) {
  ASSERT_EQ(dirlist_init(1), 0);
  struct stat dot, dotdot;
  ASSERT_EQ(stat(path("xml").c_str(), &dot), 0);
  ASSERT_EQ(stat(base.c_str(), &dotdot), 0);
  // The file "f" has a size of one digit, so the larger of the two directories sets the width. The
  // user and group widths include one blank, "alice" and "staff" giving 6, while the size width
  // does not.
  unsigned size_width = static_cast<unsigned>(std::to_string(std::max(dot.st_size, dotdot.st_size)).size());
  std::string old = ls_date(old_time, false);
  std::vector<std::string> want = {
      "<?xml version=\"1.0\" standalone=\"yes\"?>",
      "<dir:directory xmlns:dir=\"urn:scrivel:dirlist\" name=\".\" size=\"" + std::to_string(dot.st_size) +
          "\" lastModified=\"981173106\" full_path=\"./\"",
      "    date=\"" + old + "\" sort=\"name, recursive\" reverse=\"false\"",
      "    longest_user=\"6\" longest_group=\"6\" longest_size=\"" + std::to_string(size_width) + "\">",
      "  <dir:file name=\"f\" size=\"5\" lastModified=\"981173106\" user=\"alice\" group=\"staff\""
      " permissions=\"-rw-r--r-- \" date=\"" +
          old + "\"/>",
      "</dir:directory>",
  };
  EXPECT_EQ(lines_of("xml", DIRLIST_XML | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE), want);

  // With names only the entries are not looked at, so sizes, times and widths are 0 and the date
  // is that of time 0. The prefix replaces "./" in full_path.
  std::vector<std::string> names = {
      "<?xml version=\"1.0\" standalone=\"yes\"?>",
      "<dir:directory xmlns:dir=\"urn:scrivel:dirlist\" name=\".\" size=\"0\" lastModified=\"0\" full_path=\"p/\"",
      "    date=\"" + ls_date(0, false) + "\" sort=\"name\" reverse=\"true\"",
      "    longest_user=\"0\" longest_group=\"0\" longest_size=\"0\">",
      "  <dir:name name=\"p/f\"/>",
      "</dir:directory>",
  };
  // The element opens before the entries, wherever "." sorts.
  EXPECT_EQ(lines_of("xml", DIRLIST_XML | DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_SORT_REVERSE, "p/"), names);
}

// ---- genre and directory sizes ----

TEST_F(Dirlist, GenreColumnAndDirectorySizes) {
  ASSERT_EQ(dirlist_init(1), 0);
  // Picks the line that ends in a blank and the name, so "long" does not match in the middle of a
  // line. No match gives an empty string, which makes the searches for an expected column fail.
  auto find = [](const std::vector<std::string> &lines, const std::string &name) {
    for (const auto &l : lines)
      if (l.size() > name.size() && l.compare(l.size() - name.size() - 1, std::string::npos, " " + name) == 0) return l;
    return std::string();
  };
  auto genre = lines_of("misc", DIRLIST_LONG | DIRLIST_GENRE);
  EXPECT_NE(find(genre, "rock").find(" Progressive_Rock "), std::string::npos) << find(genre, "rock");
  EXPECT_NE(find(genre, "long").find(" A_very_long_genre_na "), std::string::npos) << find(genre, "long");
  EXPECT_NE(find(genre, "sized").find(" staff "), std::string::npos);
  EXPECT_NE(find(genre, "keep.txt").find(" staff "), std::string::npos);
  auto plain = lines_of("misc", DIRLIST_LONG);
  // The genre takes the place of the group only when DIRLIST_GENRE is given; the same directory
  // without the flag must not show it.
  EXPECT_EQ(find(plain, "rock").find("Progressive"), std::string::npos);

  auto sized = lines_of("misc", DIRLIST_LONG | DIRLIST_DIRSIZE);
  EXPECT_NE(find(sized, "sized").find(" 30 "), std::string::npos) << find(sized, "sized");
  EXPECT_NE(find(sized, "keep.txt").find(" 3 "), std::string::npos);
  auto xml = lines_of("misc", DIRLIST_XML | DIRLIST_DIRSIZE);
  bool found = false;
  for (const auto &l : xml) found |= l.find("<dir:directory name=\"sized\" size=\"30\"") != std::string::npos;
  EXPECT_TRUE(found);
}

// A directory large enough that its entries are looked at by several
// threads of the helper: every line exactly as a plain stat() of each entry
// gives it, in name order and in directory order; what vanished is left out.
TEST_F(Dirlist, LargeDirectoriesAreListedWhole) {
  ASSERT_EQ(dirlist_init(1), 0);
  mkdir_at("big");
  const int files = 700;
  for (int i = 0; i < files; i++) {
    char name[32];
    snprintf(name, sizeof name, "big/f%04d", i);
    // The remainders mix the columns independently. File 4, for example, has 148 bytes, mode 0644,
    // owner 1002, group 2001 and a time four minutes ago, while file 5 has 185 bytes, owner 1001,
    // group 0 and a time in 2001.
    file_at(name, i * 37 % 5000, i % 3 ? 0644 : 0600, i % 2 ? 1001 : 1002, i % 5 ? 2001 : 0,
            i % 4 ? old_time + i : now - 60 * i);
  }
  for (int i = 0; i < 20; i++) {
    std::string d = "big/dir" + std::to_string(i);
    mkdir_at(d);
    file_at(d + "/inside", i);
    // The odd directories have a genre, and the bytes of the ".genre" file count in the
    // directory's size: dir1 comes to 1 + 8 = 9, with "Genre 1\n" being eight bytes.
    if (i % 2) file_at(d + "/.genre", 0, 0644, 1001, 2001, 0, "Genre " + std::to_string(i) + "\n");
  }
  file_at("big/gone.BAK", 1);
  // Since stat() follows the link, this entry is expected as a directory with the size and genre
  // of dir1.
  symlink_at("dir1", "big/alink");
  symlink_at("nowhere", "big/dangling");  // stat() fails: left out

  const int flags = DIRLIST_LONG | DIRLIST_DIRSIZE | DIRLIST_GENRE;
  struct want_entry {
    std::string name, mode, user, group;
    unsigned long long size;
    time_t date;
  };
  // Builds the expected entries with one stat() after another and keeps the order of the names
  // given. Hidden names and links without a target are dropped at this point, so they do not count
  // in the column widths either.
  auto collect = [&](std::vector<std::string> names) {
    std::vector<want_entry> out;
    for (const auto &n : names) {
      struct stat st;
      std::string p = path("big/" + n);
      if ((n.size() > 4 && n.compare(n.size() - 4, 4, ".BAK") == 0) || stat(p.c_str(), &st) < 0) continue;
      want_entry e{n,
                   "",
                   st.st_uid == 1001   ? "alice"
                   : st.st_uid == 1002 ? "bobby_long"
                                       : "root",
                   st.st_gid == 2001 ? "staff" : "root",
                   static_cast<unsigned long long>(st.st_size),
                   st.st_mtime};
      char m[16];
      // strmode() writes ten characters and a trailing blank, the form the listing's mode column
      // uses.
      strmode(st.st_mode, m);
      e.mode = m;
      // "." and ".." keep the size that stat() gives; other directories are sized by the files
      // directly in them, which here can be just these two names.
      if (S_ISDIR(st.st_mode) && n != "." && n != "..") {
        e.size = 0;
        for (const char *f : {"/inside", "/.genre"}) {
          struct stat in;
          if (stat((p + f).c_str(), &in) == 0) e.size += static_cast<unsigned long long>(in.st_size);
        }
      }
      if (S_ISDIR(st.st_mode)) {
        std::string g = read_file(p + "/.genre");
        if (!g.empty()) {
          g = g.substr(0, g.find('\n'));
          std::replace(g.begin(), g.end(), ' ', '_');
          e.group = g;
        }
      }
      out.push_back(e);
    }
    return out;
  };
  // The widths are worked out over the entries first and the lines written second, because the
  // longest owner or the largest size may stand last.
  auto format = [&](const std::vector<want_entry> &es) {
    size_t wu = 0, wg = 0;
    unsigned long long largest = 0;
    for (const auto &e : es) {
      wu = std::max(wu, e.user.size());
      wg = std::max(wg, e.group.size());
      largest = std::max(largest, e.size);
    }
    int ws = static_cast<int>(std::to_string(largest).size());
    std::vector<std::string> lines;
    for (const auto &e : es) {
      if (e.name[0] == '.') continue;  // shown only with -a, but counted in the widths
      char buf[512];
      // 15724800 seconds are 182 days: a younger file shows its time of day, an older one its
      // year. The times in the fixture lie hours back or in 2001, far from this limit, so the
      // seconds that pass during the test do not matter.
      snprintf(buf, sizeof buf, "%s 1 %-*s %-*s %*llu %s %s", e.mode.c_str(), static_cast<int>(wu + 1), e.user.c_str(),
               static_cast<int>(wg + 1), e.group.c_str(), ws, e.size, ls_date(e.date, now - e.date < 15724800).c_str(),
               e.name.c_str());
      lines.push_back(buf);
    }
    return lines;
  };
  std::vector<std::string> order;
  DIR *d = opendir(path("big").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *de = readdir(d)) order.push_back(de->d_name);
  closedir(d);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());

  auto by_name = format(collect(sorted));
  ASSERT_EQ(by_name.size(), static_cast<size_t>(files + 20 + 1));  // the link to dir1 too
  for (int round = 0; round < 3; round++)  // the helper's threads serve one listing after another
    EXPECT_EQ(lines_of("big", flags | DIRLIST_SORT_NAME), by_name) << round;
  EXPECT_EQ(lines_of("big", flags), format(collect(order)));
  // Names only: no stat(), so the dangling link is there.
  std::vector<std::string> names;
  for (const auto &n : order)
    if (n[0] != '.' && n != "gone.BAK") names.push_back(n);
  // "gone.BAK" stays hidden in this form too, as the hide pattern works on the name alone.
  EXPECT_EQ(lines_of("big", DIRLIST_SHORT), names);
}

// ---- protocol, replies and the temporary file ----

TEST_F(Dirlist, ErrorsAndTheTemporaryFile) {
  ASSERT_EQ(dirlist_init(1), 0);
  // A missing last component is a pattern that matches nothing; a missing
  // directory above it is an error.
  EXPECT_EQ(listing("nothing-here", DIRLIST_LONG), "");
  auto missing = request(path("nothing-here/x"), DIRLIST_LONG | DIRLIST_FILE);
  EXPECT_EQ(missing, (std::vector<std::string>{":2 " + std::string(strerror(ENOENT))}));
  // The trailing slash asks for a directory, so a regular file here is an error, while
  // "misc/keep.txt" without it lists one name.
  auto file_as_dir = request(path("misc/keep.txt/"), DIRLIST_LONG);
  EXPECT_EQ(file_as_dir, (std::vector<std::string>{":20 " + std::string(strerror(ENOTDIR))}));
  // In pipe mode an early failure comes in place of ":0 -list follows", so the requester sees one
  // line and no ":END".
  auto pipe_missing = request(path("nothing-here/x"), DIRLIST_LONG | DIRLIST_PIPE);
  EXPECT_EQ(pipe_missing, (std::vector<std::string>{":2 " + std::string(strerror(ENOENT))}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});  // failed listings leave no file behind

  // Every path the server allows fits the channel: a long one is served,
  // and the helper goes on matching requests.
  std::string deep = path("cols") + "/" + std::string(1500, 'x');
  // The last component is longer than a file name can be, but it is treated as a pattern, so the
  // answer is an empty listing. The request after it proves that the helper read the long line to
  // its end.
  EXPECT_EQ(request(deep, DIRLIST_SHORT | DIRLIST_PIPE), (std::vector<std::string>{":0 -list follows", ":END"}));
  EXPECT_EQ(lines_of("cols", DIRLIST_SHORT | DIRLIST_SORT_NAME), (std::vector<std::string>{"a.txt", "bigfile", "odd"}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

TEST_F(Dirlist, RequestsThatCannotBeSentAreRefusedBeforeTheyAreQueued) {
  ASSERT_EQ(dirlist_init(1), 0);
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  // As long as the channel's buffer by itself, so the request line built from it cannot fit.
  std::string huge = path("cols") + "/" + std::string(DIRLIST_CHANNEL_BUFFER, 'x');
  struct row {
    std::string path, precat;
  } rows[] = {
      {huge, ""},
      {path("cols"), std::string(DIRLIST_CHANNEL_BUFFER, 'p')},
      {path("cols") + "\n1 16 0 /", ""},  // would be a second request
      {path("cols") + "\r", ""},
      {path("cols"), "a\nb"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(dirlist_list(h, r.path.c_str(), r.precat.c_str(), DIRLIST_SHORT | DIRLIST_PIPE, &rec), -3);
    // A refusal must leave no trace: nothing is queued, no id is used up and the client's reading
    // is not paused. If an id were spent here without the helper seeing the request, the two sides
    // would count differently.
    EXPECT_EQ(dirlist_child_head->requests, 0);
    EXPECT_EQ(dirlist_child_head->unique, 1);
    EXPECT_EQ(h->disable_read, 0);
  }
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
  // The helper is untouched: the next request is the first it sees.
  auto got = request(path("cols"), DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE);
  EXPECT_EQ(got, (std::vector<std::string>{":0 -list follows", "a.txt", "bigfile", "odd", ":END"}));
}

TEST_F(Dirlist, PipeModeFramesTheListing) {
  ASSERT_EQ(dirlist_init(1), 0);
  // Asking for CR LF makes no difference to the lines that are handed to the requester one by one;
  // they equal those of a listing without the flag.
  auto got = request(path("cols"), DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE | DIRLIST_CRLF);
  EXPECT_EQ(got, (std::vector<std::string>{":0 -list follows", "a.txt", "bigfile", "odd", ":END"}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

TEST_F(Dirlist, RequestLineReader) {
  // A line without a readable id is answered with id 0; once the id is read, the error carries it,
  // so the server can match it to its request. "7  18" has flags but no precat. The doubled blank
  // shows that extra blanks between fields are skipped.
  struct row {
    const char *line;
    const char *reply;
  } rows[] = {
      {"", "0 -0 Parse Error: no id field\n"},
      {"x 1 0 /", "0 -0 Parse Error: no id field\n"},
      {"7", "7 -0 Parse Error: no flags field\n"},
      {"7  18", "7 -0 Parse Error: no precat field\n"},
  };
  for (const auto &r : rows) {
    int peer;
    weft_rec rec;
    weft_t ch = weft_test_pair(&rec, &peer, WEFT_TYPE_PIPE);
    keep(peer);
    std::string line = r.line;
    dirlist_child_request(ch, line.data());
    EXPECT_EQ(weft_test_drain(peer), r.reply) << r.line;
    weft_disconnect(ch);
  }
  // A precat of n bytes may hold blanks; the path follows it after one blank.
  int peer;
  weft_rec rec;
  weft_t ch = weft_test_pair(&rec, &peer, WEFT_TYPE_PIPE);
  keep(peer);
  std::string line =
      "9   " + std::to_string(DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE) + "  6 a b c/ " + path("cols");
  // The length 6 covers "a b c/" with its two blanks. Without the length the reader could not tell
  // where the precat ends and the path begins.
  dirlist_child_request(ch, line.data());
  EXPECT_EQ(weft_test_drain(peer), "9 start\n>a b c/a.txt\n>a b c/bigfile\n>a b c/odd\n9 stop\n");
}

// ---- choice of helper, cancel, helpers that end ----

TEST_F(Dirlist, RequestsGoToIdleHelpersThenTheLeastBusy) {
  ASSERT_EQ(dirlist_init(2), 0);
  dirlist_child_t *first = dirlist_child_head, *second = first->next;
  ASSERT_NE(second, nullptr);
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(dirlist_list(h, path("cols").c_str(), nullptr, DIRLIST_SHORT | DIRLIST_PIPE, &rec), 0);
  // Both helpers are idle at first, so the first two requests go one to each. The third finds them
  // equally busy, and the earlier one in the list takes it. Its unique goes from 1 to 3, as two
  // ids were used there.
  EXPECT_EQ(first->requests, 2);
  EXPECT_EQ(second->requests, 1);
  EXPECT_EQ(first->unique, 3);
  EXPECT_EQ(h->disable_read, 1);  // the client waits while its listing is made
  // Counting the open requests on both helpers is needed because the three listings may finish in
  // either order.
  EXPECT_TRUE(
      weft_test_run([&] { return rec.count(WEFT_INPUT) > 0 && first->requests + second->requests == 0; }, 3000, 2000));
  int ends = 0;
  for (const auto &l : rec.lines()) ends += l == ":END";
  EXPECT_EQ(ends, 3);
}

TEST_F(Dirlist, CancelledRequesterGetsNothingAndTheQueueStaysInStep) {
  ASSERT_EQ(dirlist_init(1), 0);
  weft_rec a, b;
  int pa, pb;
  weft_t ha = weft_test_pair(&a, &pa), hb = weft_test_pair(&b, &pb);
  keep(pa);
  keep(pb);
  // a cancels itself at the first listing line.
  a.hook = [&](weft_t node, int event, int, char *line) {
    // Cancels from within the delivery of a line, at "a.txt", so the code that hands out lines
    // must cope with a request that changes while it is being served.
    if (event == WEFT_INPUT && line[0] != ':') dirlist_cancel(node);
  };
  ASSERT_EQ(dirlist_list(ha, path("cols").c_str(), nullptr, DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE, &a), 0);
  // a file-mode answer nobody takes: its file goes too.
  ASSERT_EQ(dirlist_list(hb, path("cols").c_str(), nullptr, DIRLIST_SHORT, &b), 0);
  dirlist_cancel(hb);
  // The same requester asks again directly after cancelling, so the cancel must hold for its
  // earlier request alone and not for this one.
  ASSERT_EQ(dirlist_list(hb, path("cols").c_str(), nullptr, DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE, &b), 0);
  // Waits for the queue to empty rather than for a line, since the cancelled requests deliver
  // nothing that could be waited for.
  ASSERT_TRUE(weft_test_run([&] { return dirlist_child_head->requests == 0; }, 3000, 2000));
  EXPECT_EQ(a.lines(), (std::vector<std::string>{":0 -list follows", "a.txt"}));
  EXPECT_EQ(b.lines(), (std::vector<std::string>{":0 -list follows", "a.txt", "bigfile", "odd", ":END"}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

TEST_F(Dirlist, HelpersThatEndAreReplacedWithinABound) {
  std::vector<std::string> notices;
  // The notice callback is a plain function pointer, so the lambda cannot capture the local vector
  // and reaches it through this static pointer.
  static std::vector<std::string> *heard;
  heard = &notices;
  dirlist_set_notice([](const char *text) { heard->push_back(text); });
  ASSERT_EQ(dirlist_init(2), 0);
  dirlist_child_t *first = dirlist_child_head, *second = first->next;
  // Uses up the allowed restarts on the first helper alone. The bound is shared: afterwards the
  // second helper is not replaced either, although it was never restarted. The loop has to finish
  // within the minute that is counted.
  for (int i = 0; i < DIRLIST_RESTARTS_PER_MINUTE; i++) {
    weft_t old = first->handle;
    ASSERT_EQ(kill(old->pid, SIGKILL), 0);
    ASSERT_TRUE(weft_test_run([&] { return first->handle != old; }, 3000, 2000));
    ASSERT_NE(first->handle, nullptr);
    EXPECT_EQ(lines_of("cols", DIRLIST_SHORT | DIRLIST_SORT_NAME),
              (std::vector<std::string>{"a.txt", "bigfile", "odd"}));
  }
  EXPECT_EQ(notices.size(), static_cast<size_t>(DIRLIST_RESTARTS_PER_MINUTE));
  // Over the bound neither is replaced: a request finds no helper.
  ASSERT_EQ(kill(first->handle->pid, SIGKILL), 0);
  ASSERT_EQ(kill(second->handle->pid, SIGKILL), 0);
  ASSERT_TRUE(weft_test_run([&] { return !first->handle && !second->handle; }, 3000, 2000));
  // Two helpers end here, but one notice is expected for both.
  ASSERT_EQ(notices.size(), static_cast<size_t>(DIRLIST_RESTARTS_PER_MINUTE) + 1);
  EXPECT_NE(notices.back().find("not replaced"), std::string::npos);
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  EXPECT_EQ(dirlist_list(h, path("cols").c_str(), nullptr, DIRLIST_SHORT, &rec), -1);
  EXPECT_EQ(h->disable_read, 0);
  // The vector behind the callback ends with this test, so the callback must be taken out before a
  // later helper can trigger it.
  dirlist_set_notice(nullptr);
}

// ---- names that look like the protocol ----

// Names that would be status lines, replies, stop lines or extra request
// lines if they were sent as they are; ids 1 to 3 are this helper's first.
const std::vector<std::string> kHostile = {":END",
                                           ":0 -list follows",
                                           ":2 No such file or directory",
                                           "1 stop",
                                           "2 0 evil",
                                           "2 start",
                                           "3 stop",
                                           "@CP!",
                                           "F evil",
                                           "G staff",
                                           ">x",
                                           "-rw-r--r-- 1 a b 1 Jan  1  2000 fake",
                                           "line\nbreak",
                                           "carriage\rreturn",
                                           "1 stop\n2 0 x"};

TEST_F(Dirlist, NamesAreNeverTakenForProtocolLines) {
  mkdir_at("evil");
  for (const auto &n : kHostile) file_at("evil/" + n, 1);
  ASSERT_EQ(dirlist_init(1), 0);
  std::vector<std::string> sorted = kHostile;
  std::sort(sorted.begin(), sorted.end());
  // A CR or LF within a name would split the line, so each is expected as one '?': "1 stop\n2 0 x"
  // becomes "1 stop?2 0 x".
  auto shown = [](std::string n) {
    for (char &ch : n)
      if (ch == '\r' || ch == '\n') ch = '?';
    return n;
  };

  // STAT -1: pipe mode, names only; then a file-mode and another pipe
  // request queued behind it on the same helper.
  weft_rec a, b, c;
  int pa, pb, pc;
  weft_t ha = weft_test_pair(&a, &pa), hb = weft_test_pair(&b, &pb), hc = weft_test_pair(&c, &pc);
  keep(pa);
  keep(pb);
  keep(pc);
  int stat_flags = DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE | DIRLIST_CRLF;
  queue(ha, &a, "evil", stat_flags);
  queue(hb, &b, "evil", DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_FILE);
  queue(hc, &c, "cols", stat_flags);
  // The three requests share one helper. If a name such as "1 stop" or "3 stop" were taken for a
  // protocol line, a later request would be ended early or get a wrong answer.
  ASSERT_TRUE(weft_test_run([&] { return dirlist_child_head->requests == 0; }, 3000, 2000));

  std::vector<std::string> want = {":0 -list follows"};
  // The mark stays on for the requester where a name begins with ':' or '>', so ":END" arrives as
  // ">:END" and ">x" as ">>x". Other names, "1 stop" among them, arrive without it.
  for (const auto &n : sorted) want.push_back(n[0] == ':' || n[0] == '>' ? ">" + shown(n) : shown(n));
  want.push_back(":END");
  EXPECT_EQ(a.lines(), want);

  ASSERT_EQ(b.lines().size(), 1u);
  ASSERT_EQ(b.lines()[0].rfind(":0 /tmp/.dirlist.", 0), 0u) << b.lines()[0];
  std::string file = b.lines()[0].substr(3);
  std::vector<std::string> names;
  for (const auto &n : sorted) names.push_back(shown(n));
  // A listing file has no protocol lines to be confused with, so its names carry no mark.
  EXPECT_EQ(split_lines(read_file(file)), names);
  unlink(file.c_str());

  EXPECT_EQ(c.lines(), (std::vector<std::string>{":0 -list follows", "a.txt", "bigfile", "odd", ":END"}));

  // ls -l lines over the pipe end in the name as well.
  auto longs = request(path("evil"), DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_PIPE);
  // The two extra lines are ":0 -list follows" and ":END". Below, the name is compared at the end
  // of each line, because these names contain blanks and names_of() would cut them.
  ASSERT_EQ(longs.size(), sorted.size() + 2);
  for (size_t i = 0; i < sorted.size(); i++) {
    const std::string &l = longs[i + 1];
    EXPECT_EQ(l.substr(l.size() - shown(sorted[i]).size()), shown(sorted[i]));
    EXPECT_EQ(l[0], '-');
  }
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

TEST_F(Dirlist, ARequesterThatStopsTakingTheListingGetsNoMoreOfIt) {
  ASSERT_EQ(dirlist_init(1), 0);
  // The replacement handler is a lambda without captures, so the record it writes to has to be
  // static. Both are cleared because static records keep their events when the test is run again
  // in the same process.
  static weft_rec a, other;
  a.events.clear();
  other.events.clear();
  int pa;
  weft_t ha = weft_test_pair(&a, &pa);
  keep(pa);
  // At the first listing line the requester goes back to another handler,
  // as the STAT relay does at a status line.
  a.hook = [&](weft_t node, int event, int, char *line) {
    if (event == WEFT_INPUT && line[0] != ':')
      weft_set_handler(node,
                       [](weft_t n, void *, int e, int sz, char *l) { return weft_rec_handler(n, &other, e, sz, l); });
  };
  queue(ha, &a, "cols", DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE);
  ASSERT_TRUE(weft_test_run([&] { return dirlist_child_head->requests == 0; }, 3000, 2000));
  EXPECT_EQ(a.lines(), (std::vector<std::string>{":0 -list follows", "a.txt"}));
  EXPECT_EQ(other.lines(), std::vector<std::string>{});  // neither names nor ":END" reach the new handler
  a.hook = nullptr;
  // The full five lines, three names and the two framing lines, show that the helper and its queue
  // are still in step after the listing that was dropped.
  EXPECT_EQ(request(path("cols"), DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE).size(), 5u);
}

TEST_F(Dirlist, RepliesThatAreNotTheRequestsOwnAreRefused) {
  ASSERT_EQ(dirlist_init(1), 0);
  dirlist_child_t *c = dirlist_child_head;
  // The helper is stopped only after its channel is up; stopped earlier, it might not complete the
  // connection and the requests would not be in the state the test needs.
  ASSERT_TRUE(weft_test_run([&] { return c->handle->status == ST_CONNECTED; }, 3000, 2000));
  ASSERT_EQ(kill(c->handle->pid, SIGSTOP), 0);  // this test speaks for the helper
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  queue(h, &rec, "cols", DIRLIST_LONG);
  helper_makes_file(c);
  // The reply says success but names a file that is not the one set for request 1, so the
  // requester gets error 22 and the request's own file is removed. The ids 1, 2 and 3 in these
  // replies follow the order of the queue() calls.
  helper_says(c, "1 0 /etc/passwd");
  queue(h, &rec, "cols", DIRLIST_LONG);
  helper_makes_file(c);
  // The right beginning of the name is not enough: the file must be the one that belongs to this
  // request.
  helper_says(c, "2 0 /tmp/.dirlist.someone-elses");
  queue(h, &rec, "cols", DIRLIST_LONG | DIRLIST_PIPE);
  helper_says(c, "3 -0 Parse Error: no flags field");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{":22 no listing file", ":22 no listing file",
                                                   ":22 Parse Error: no flags field"}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
  kill(c->handle->pid, SIGKILL);
}

TEST_F(Dirlist, ARequesterThatEndsWithoutCancellingGetsNothing) {
  ASSERT_EQ(dirlist_init(1), 0);
  dirlist_child_t *c = dirlist_child_head;
  ASSERT_TRUE(weft_test_run([&] { return c->handle->status == ST_CONNECTED; }, 3000, 2000));
  pid_t pid = c->handle->pid;
  // With the helper stopped, both requests are sure to be still unanswered when the first
  // requester closes.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  weft_rec a, b;
  int pa, pb;
  weft_t ha = weft_test_pair(&a, &pa), hb = weft_test_pair(&b, &pb);
  keep(pa);
  keep(pb);
  queue(ha, &a, "cols", DIRLIST_SHORT | DIRLIST_SORT_NAME);
  queue(hb, &b, "cols", DIRLIST_SHORT | DIRLIST_SORT_NAME | DIRLIST_PIPE);
  EXPECT_EQ(dirlist_requester_handler(ha), weft_rec_handler);  // its own, while it waits
  // a goes as a data connection does: its user data changed, then closed;
  // its record is released by the next cycle.
  weft_rec gone;
  // The new user data makes sure that the end of the connection is passed on with what is set at
  // that moment, not with what was set when the request was queued.
  weft_set_userdata(ha, &gone);
  weft_close(ha);
  EXPECT_EQ(gone.count(WEFT_CONNECTION_CLOSED), 1);  // its own handler still saw its end
  weft_poll(1000, 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(weft_test_run([&] { return c->requests == 0; }, 3000, 2000));
  // The answer to a's request still arrives and must be dropped with its file, after which b,
  // queued behind it, gets its own listing whole.
  EXPECT_EQ(a.lines(), std::vector<std::string>{});
  EXPECT_EQ(b.lines(), (std::vector<std::string>{":0 -list follows", "a.txt", "bigfile", "odd", ":END"}));
  EXPECT_EQ(weft_get_handler(hb), weft_rec_handler);  // given back once nothing is due
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

// ---- helpers that end ----

TEST_F(Dirlist, AHelperThatEndsFailsItsRequestsAtOnce) {
  ASSERT_EQ(dirlist_init(1), 0);
  dirlist_child_t *c = dirlist_child_head;
  ASSERT_TRUE(weft_test_run([&] { return c->handle->status == ST_CONNECTED; }, 3000, 2000));
  pid_t pid = c->handle->pid;
  weft_t old = c->handle;
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  weft_rec a, b, d;
  int pa, pb, pd;
  weft_t ha = weft_test_pair(&a, &pa), hb = weft_test_pair(&b, &pb), hd = weft_test_pair(&d, &pd);
  keep(pa);
  keep(pb);
  keep(pd);
  // a is in the middle of its listing, b and d wait behind it.
  queue(ha, &a, "cols", DIRLIST_SHORT | DIRLIST_PIPE);
  // Plays the first two lines of the answer in the helper's place, so that a has begun its listing
  // while b and d have received nothing.
  helper_says(c, "1 start");
  helper_says(c, ">a.txt");
  queue(hb, &b, "cols", DIRLIST_LONG | DIRLIST_FILE);
  helper_makes_file(c);
  queue(hd, &d, "cols", DIRLIST_LONG | DIRLIST_PIPE);
  // SIGKILL ends a stopped process as well, so no SIGCONT is needed.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(weft_test_run([&] { return c->handle != old; }, 3000, 2000));  // a new helper took its place
  std::string gone = ":5 " + std::string(strerror(EIO));
  // Lines already delivered stay, and the error comes in place of ":END", so a requester can tell
  // a broken listing from a complete one.
  EXPECT_EQ(a.lines(), (std::vector<std::string>{":0 -list follows", "a.txt", gone}));
  EXPECT_EQ(b.lines(), (std::vector<std::string>{gone}));
  EXPECT_EQ(d.lines(), (std::vector<std::string>{gone}));
  EXPECT_EQ(c->requests, 0);
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});  // b's file went with it
}

TEST_F(Dirlist, HelpersWhoseServerDiesRemoveTheirListingFiles) {
  int sv[2];
  // The pipe carries the helpers' directory names out of the forked server, whose memory the test
  // cannot read.
  ASSERT_EQ(pipe(sv), 0);
  pid_t pid = fork();
  if (pid == 0) {  // a server that starts two helpers, then dies without a word
    close(sv[0]);
    if (dirlist_init(2) != 0) _exit(2);
    weft_poll(1000, 0);
    std::string dirs;
    for (dirlist_child_t *c = dirlist_child_head; c; c = c->next) dirs += c->files + "\n";
    if (write(sv[1], dirs.data(), dirs.size()) < 0) _exit(3);
    // Leaves without dirlist_free(), so the helpers have to notice the end of their server
    // themselves and clean up.
    _exit(0);
  }
  // The test's own copy of the writing end must be closed, or the read loop below would not reach
  // the end of the file.
  close(sv[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(sv[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(sv[0]);
  auto dirs = split_lines(text);
  ASSERT_EQ(dirs.size(), 2u);
  for (const auto &d : dirs) {
    ASSERT_EQ(d.rfind("/tmp/.dirlist.", 0), 0u) << d;
    bool gone = false;
    // The helpers clean up in their own time; they get about two seconds, 200 rounds of 10 ms.
    for (int i = 0; i < 200 && !gone; i++) {
      gone = access(d.c_str(), F_OK) != 0;
      usleep(10000);
    }
    EXPECT_TRUE(gone) << d;
  }
}

TEST_F(Dirlist, StoppingTheHelpersFailsTheirRequestsAndRemovesTheirFiles) {
  ASSERT_EQ(dirlist_init(2), 0);
  for (dirlist_child_t *c = dirlist_child_head; c; c = c->next) {
    ASSERT_TRUE(weft_test_run([&] { return c->handle->status == ST_CONNECTED; }, 3000, 2000));
    ASSERT_EQ(kill(c->handle->pid, SIGSTOP), 0);
  }
  weft_rec rec;
  int peer;
  weft_t h = weft_test_pair(&rec, &peer);
  keep(peer);
  // Noted before dirlist_free(), because the list is needed to find them and the stopped processes
  // are ended by the test afterwards.
  std::vector<pid_t> pids = {dirlist_child_head->handle->pid, dirlist_child_head->next->handle->pid};
  for (int i = 0; i < 2; i++) {
    queue(h, &rec, "cols", DIRLIST_LONG);
    // The two file requests go to the two idle helpers in list order, so in each round the queue
    // tail of the chosen helper is the request just made.
    helper_makes_file(i == 0 ? dirlist_child_head : dirlist_child_head->next);  // one on each
  }
  queue(h, &rec, "cols", DIRLIST_LONG | DIRLIST_PIPE);
  for (dirlist_child_t *c = dirlist_child_head; c; c = c->next)
    EXPECT_EQ(access(c->queue_head->tmpfile.c_str(), F_OK), 0);  // each helper made its request's file
  dirlist_free();
  // All three are answered by the time dirlist_free() returns, without another turn of the event
  // loop.
  EXPECT_EQ(rec.lines(), std::vector<std::string>(3, ":5 " + std::string(strerror(EIO))));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
  for (pid_t pid : pids) {
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
  }
}

// ---- recursion ----

TEST_F(Dirlist, RecursionStopsAtLoopsAndAtItsDepthBound) {
  mkdir_at("deep");
  std::string rel = "deep";
  // Goes a few levels beyond the bound, so the chain is ended by the bound and not by the last
  // directory.
  for (int i = 0; i < DIRLIST_MAX_DEPTH + 5; i++) {
    rel += "/d";
    mkdir_at(rel);
  }
  symlink_at("..", "deep/d/up");           // back to the top
  symlink_at(".", "deep/self");            // itself
  symlink_at("../../..", "deep/d/d/top");  // above the listing, into a tree that holds it
  ASSERT_EQ(dirlist_init(1), 0);
  auto lines = names_of(lines_of("deep", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE));
  auto count = [&](const std::string &l) { return std::count(lines.begin(), lines.end(), l); };
  auto at = [&](const std::string &l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  // The listing ends, each loop once denied.
  std::string heading = ".";
  // The level just past the bound still gets its heading, with the denial below it; the level
  // after that has none. This is why the loop runs to DIRLIST_MAX_DEPTH + 1 and the count after it
  // must be 0.
  for (int depth = 1; depth <= DIRLIST_MAX_DEPTH + 1; depth++) {
    heading += "/d";
    EXPECT_EQ(count(heading + ":"), 1) << depth;
  }
  EXPECT_EQ(count(heading + "/d:"), 0);
  EXPECT_EQ(lines[at(heading + ":") + 1], "ls: d: Recursion Denied");  // deeper than the bound
  EXPECT_EQ(lines[at("./self:") + 1], "ls: self: Recursion Denied");
  EXPECT_EQ(lines[at("./d/up:") + 1], "ls: up: Recursion Denied");
  // "top" leads above the listing; from there the way down is a loop again.
  EXPECT_EQ(count("./d/d/top/deep/d:"), 0);
  // A rough limit for the whole listing: links that were followed round and round would soon
  // exceed it.
  EXPECT_LT(lines.size(), 500u);
}

TEST_F(Dirlist, RecursionSkipsWhatThePathCheckWouldRefuse) {
  mkdir_at("site");
  mkdir_at("site/groups");
  for (const char *g : {"staff", "Other"}) {
    mkdir_at(std::string("site/groups/") + g);
    mkdir_at(std::string("site/groups/") + g + "/in");
  }
  mkdir_at("site/pub");
  symlink_at(path("site/groups/Other"), "site/pub/to_other");
  symlink_at(path("site/groups/staff"), "site/pub/to_staff");
  symlink_at(path("cols"), "site/pub/out");  // outside the root
  // Static, so that the lambda below can compare its argument with their addresses without
  // capturing anything. Each stands for one kind of requester.
  static weft_rec member, stranger, nobody;
  dirlist_set_confine(path("site").c_str(), path("site/groups").c_str());
  // Returns the groups of a requester as words in one string. An empty string means a session that
  // belongs to no group, while nullptr means that groups are not checked. "STAFF" must match the
  // directory "staff", and the odd word before it must not disturb this.
  dirlist_set_groupslookup([](weft_t, void *ud) -> const char * {
    if (ud == &member) return "bad\001name STAFF";
    if (ud == &stranger) return "";
    return nullptr;  // no session: no group is checked
  });
  ASSERT_EQ(dirlist_init(1), 0);
  using V = std::vector<std::string>;
  // The headings of a recursive listing as who.
  auto run = [&](weft_rec *who) {
    who->events.clear();
    int peer;
    weft_t h = weft_test_pair(who, &peer);
    keep(peer);
    queue(h, who, "site", DIRLIST_LONG | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE | DIRLIST_FILE);
    EXPECT_TRUE(weft_test_run([&] { return dirlist_child_head->requests == 0; }, 3000, 2000));
    V out;
    if (who->lines().size() != 1 || who->lines()[0].rfind(":0 ", 0) != 0) return out;
    std::string file = who->lines()[0].substr(3);
    // Only headings are collected, since a directory that is listed in its parent but not entered
    // has no heading of its own.
    for (const auto &l : split_lines(read_file(file)))
      if (!l.empty() && l.back() == ':') out.push_back(l);
    unlink(file.c_str());
    return out;
  };
  EXPECT_EQ(
      run(&member),
      (V{"./groups:", "./groups/staff:", "./groups/staff/in:", "./pub:", "./pub/to_staff:", "./pub/to_staff/in:"}));
  EXPECT_EQ(run(&stranger), (V{"./groups:", "./pub:"}));
  // Without a session both groups are entered, directly and through the links. "./pub/out:" is
  // missing even here, as the link leaves the permitted root.
  EXPECT_EQ(run(&nobody),
            (V{"./groups:", "./groups/Other:", "./groups/Other/in:", "./groups/staff:", "./groups/staff/in:", "./pub:",
               "./pub/to_other:", "./pub/to_other/in:", "./pub/to_staff:", "./pub/to_staff/in:"}));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

// ---- XML ----

TEST_F(Dirlist, XmlEscapesNamesAndIsWellFormed) {
  mkdir_at("x");
  for (const char *n : {"a&b", "<tag>", "q\"uote", "it's", "new\nline", "bad\xff", "caf\xc3\xa9", "bell\a"})
    file_at(std::string("x/") + n, 1);
  mkdir_at("x/sub");
  mkdir_at("x/sub/inner");
  file_at("x/sub/inner/f", 1);
  mkdir_at("x/nore");
  ASSERT_EQ(dirlist_init(1), 0);
  // The prefix holds markup characters itself, so it has to be escaped wherever it is written, in
  // names as well as in full_path.
  auto doc = listing("x", DIRLIST_XML | DIRLIST_SORT_NAME | DIRLIST_RECURSIVE | DIRLIST_SHOW_DOT, "p&<\"/");
  std::string why;
  EXPECT_TRUE(xml_well_formed(doc, &why)) << why << "\n" << doc;
  // Valid UTF-8 is kept as it is, a newline becomes "&#10;", and a bell or a byte that is not
  // valid UTF-8 becomes '?'. The closing quote in most of the searched texts makes sure that
  // nothing follows the name.
  for (const char *n : {"p&amp;&lt;&quot;/a&amp;b\"", "p&amp;&lt;&quot;/&lt;tag&gt;\"", "/q&quot;uote\"",
                        "/it&apos;s\"", "/new&#10;line\"", "/bad?\"", "/caf\xc3\xa9\"", "/bell?\"",
                        "full_path=\"p&amp;&lt;&quot;/sub/inner\"", "ls: nore: Recursion Denied"})
    EXPECT_NE(doc.find(n), std::string::npos) << n << "\n" << doc;
  // Subdirectories' elements sit inside their parent's: sub closes after inner.
  size_t inner = doc.find("<dir:directory name=\"inner\" size");
  EXPECT_LT(inner, doc.rfind("</dir:directory>"));
  for (int flags : {DIRLIST_XML | DIRLIST_SHORT, DIRLIST_XML | DIRLIST_SORT_DATE,
                    DIRLIST_XML | DIRLIST_SHORT | DIRLIST_RECURSIVE, DIRLIST_XML | DIRLIST_RECURSIVE | DIRLIST_PIPE}) {
    std::string text;
    if (flags & DIRLIST_PIPE) {
      auto lines = request(path("x"), flags);
      // Skips the first and the last line, ":0 -list follows" and ":END", which frame the document
      // but are not part of it.
      for (size_t i = 1; i + 1 < lines.size(); i++) text += lines[i] + "\n";
    } else {
      text = listing("x", flags);
    }
    EXPECT_TRUE(xml_well_formed(text, &why)) << std::hex << flags << ": " << why;
  }
  // A pattern that leaves "." out still gives one element.
  EXPECT_TRUE(xml_well_formed(listing("x/a*", DIRLIST_XML), &why)) << why;
}

// ---- the answer as the data connection takes it ----

TEST_F(Dirlist, TheDataConnectionOpensAndRemovesOnlyListingFiles) {
  login_node t{};
  int control;
  t.handle = reply_pair(&t, &control);
  ASSERT_NE(t.handle, nullptr);
  keep(control);
  weft_rec rec;
  int peer;
  weft_t dh = weft_test_pair(&rec, &peer);
  keep(peer);
  // Set up by hand like a data connection that waits for its listing, with the node and the login
  // pointing to each other, so the handler can report on the control connection.
  auto *d = static_cast<data_node *>(calloc(1, sizeof(data_node)));
  d->handle = dh;
  d->login = &t;
  d->type = DATA_LIST;
  t.data = d;
  t.data_active = 1;
  weft_set_userdata(dh, d);
  weft_set_handler(dh, data_list_handler);
  std::string victim = path("cols/a.txt");
  // The code is 0 and the file exists and can be read, so the name alone has to keep the handler
  // from sending and removing it.
  std::string line = ":0 " + victim;
  data_list_handler(dh, d, WEFT_INPUT, static_cast<int>(line.size()), line.data());
  struct stat st;
  EXPECT_EQ(stat(victim.c_str(), &st), 0);  // neither sent nor removed
  EXPECT_EQ(t.data, nullptr);
  weft_poll(1000, 0);
  EXPECT_EQ(weft_test_drain(control), "500 " + victim + "\r\n");
}

// ---- the answer lines, read back ----

TEST(DirlistReply, StatusLinesAndListingLines) {
  // The success kinds need an exact form: a second blank before "-list follows", a blank after
  // ":END" or a name without the dot after ".dirlist" each make the line a failure. Such a failure
  // can carry code 0, so a caller has to decide by the kind and not by the code.
  struct row {
    const char *line;
    int kind, code;
    const char *text;
  } rows[] = {
      {"-rw-r--r--   1 bob  users  5 Feb  3  2001 f", DIRLIST_REPLY_LINE, 0,
       "-rw-r--r--   1 bob  users  5 Feb  3  2001 f"},
      {"./:name", DIRLIST_REPLY_LINE, 0, "./:name"},
      {" ", DIRLIST_REPLY_LINE, 0, " "},
      {":0 /tmp/.dirlist.AbCd1234/0/XyZ98765", DIRLIST_REPLY_FILE, 0, "/tmp/.dirlist.AbCd1234/0/XyZ98765"},
      {":0 -list follows", DIRLIST_REPLY_FOLLOWS, 0, "-list follows"},
      {":END", DIRLIST_REPLY_END, 0, "END"},
      {":2 No such file or directory", DIRLIST_REPLY_FAILED, 2, "No such file or directory"},
      {":-5 odd", DIRLIST_REPLY_FAILED, -5, "odd"},
      {":13", DIRLIST_REPLY_FAILED, 13, ""},
      {":", DIRLIST_REPLY_FAILED, 0, ""},
      // A name outside the listing files is never one, whatever its code.
      {":0 /etc/passwd", DIRLIST_REPLY_FAILED, 0, "/etc/passwd"},
      {":0 /tmp/.dirlistX", DIRLIST_REPLY_FAILED, 0, "/tmp/.dirlistX"},
      {":5 /tmp/.dirlist.AbCd1234", DIRLIST_REPLY_FAILED, 5, "/tmp/.dirlist.AbCd1234"},
      {":0  -list follows", DIRLIST_REPLY_FAILED, 0, " -list follows"},
      {":END ", DIRLIST_REPLY_FAILED, 0, "END "},
      // A listing line marked because it begins with ':' or '>' is shown without the mark.
      {">:END", DIRLIST_REPLY_LINE, 0, ":END"},
      {">>x", DIRLIST_REPLY_LINE, 0, ">x"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.line);
    dirlist_reply got = dirlist_reply_parse(r.line);
    EXPECT_EQ(got.kind, r.kind);
    EXPECT_EQ(got.code, r.code);
    EXPECT_STREQ(got.text, r.text);
  }
}

// What the helpers send reads back as what it is.
TEST_F(Dirlist, TheHelpersAnswersReadBackAsTheirKinds) {
  ASSERT_EQ(dirlist_init(1), 0);
  auto kinds = [](const std::vector<std::string> &lines) {
    std::vector<int> out;
    for (const auto &l : lines) out.push_back(dirlist_reply_parse(l.c_str()).kind);
    return out;
  };
  auto piped = request(path("cols"), DIRLIST_SHORT | DIRLIST_PIPE);
  // One line for each of the three names in "cols", between the opening line and the end.
  EXPECT_EQ(kinds(piped), (std::vector<int>{DIRLIST_REPLY_FOLLOWS, DIRLIST_REPLY_LINE, DIRLIST_REPLY_LINE,
                                            DIRLIST_REPLY_LINE, DIRLIST_REPLY_END}));
  auto filed = request(path("cols"), DIRLIST_SHORT | DIRLIST_FILE);
  ASSERT_EQ(kinds(filed), std::vector<int>{DIRLIST_REPLY_FILE});
  std::string file = dirlist_reply_parse(filed[0].c_str()).text;
  EXPECT_EQ(unlink(file.c_str()), 0) << file;
  auto failed = request(path("nothing-here/x"), DIRLIST_LONG | DIRLIST_FILE);
  ASSERT_EQ(failed.size(), 1u);
  dirlist_reply r = dirlist_reply_parse(failed[0].c_str());
  EXPECT_EQ(r.kind, DIRLIST_REPLY_FAILED);
  EXPECT_EQ(r.code, ENOENT);
  EXPECT_STREQ(r.text, strerror(ENOENT));
  EXPECT_EQ(new_listing_files(), std::set<std::string>{});
}

TEST_F(Dirlist, LetterFlags) {
  // Long lines over the pipe are the default when no letter says otherwise; the next line shows
  // 'T' choosing a file instead.
  EXPECT_EQ(dirlist_a2f(""), DIRLIST_LONG | DIRLIST_PIPE);
  EXPECT_EQ(dirlist_a2f("1T"), DIRLIST_SHORT | DIRLIST_FILE);
  // Of several format letters the last one counts, so the final 'l' replaces both '1' and 'X'.
  EXPECT_EQ(dirlist_a2f("1Xl"), DIRLIST_LONG | DIRLIST_PIPE);
  EXPECT_EQ(dirlist_a2f("X"), DIRLIST_XML | DIRLIST_PIPE);
  // The nine letters from 'N' to 'W' set one flag each and add up. 'z' and '?' have no meaning and
  // are passed over without an error.
  EXPECT_EQ(dirlist_a2f("NtsCrDRaWz?"), DIRLIST_LONG | DIRLIST_PIPE | DIRLIST_SORT_NAME | DIRLIST_SORT_DATE |
                                            DIRLIST_SORT_SIZE | DIRLIST_SORT_CASE | DIRLIST_SORT_REVERSE |
                                            DIRLIST_SORT_DIRFIRST | DIRLIST_RECURSIVE | DIRLIST_SHOW_DOT |
                                            DIRLIST_DIRSIZE);
}

}  // namespace
