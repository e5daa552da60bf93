// Race statistics of releases: race state files, racers, announcements, the ".message"
// summary, SITE RACES and the X-DUPE lines.
#include "race.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "data.h"
#include "global.h"
#include "irc.h"
#include "le.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "section.h"
#include "sfv.h"
#include "socket.h"
#include "weft_own.h"

// Tracks who uploads which file of a release, keeps the score and announces the result. A race
// lives in this list and has a state file in the release's directory; race_state_load tries the
// list first and then the disk. race_file_new adds expected files, race_file_start and
// race_file_complete time and credit an upload, and race_file_reset undoes a finished one. When
// the last file is done the race is announced, saved and dropped from memory, and a later lookup
// can read it back. Pointers to races, files and racers hold until their list entry is removed.
std::list<race> races;

namespace {

// Race record, race file and racer layouts.
constexpr size_t RA_PATH = 0, RA_SFVFILE = 255, RA_STATEFILE = 510, RA_FILESTOTAL = 768, RA_FILESDONE = 772,
                 RA_BYTES = 776, RA_STARTTIME = 784, RA_ANNOUNCED = 788, RA_TOPRACER = 792, RA_TOPFILE = 796,
                 RA_NEXT = 800;
constexpr size_t RF_FILE = 0, RF_STARTSEC = 256, RF_STARTUSEC = 260, RF_ENDSEC = 264, RF_ENDUSEC = 268, RF_SPEED = 272,
                 RF_SIZE = 280, RF_WHO = 288, RF_RACER = 300, RF_NEXT = 304;
constexpr size_t RR_WHO = 0, RR_GROUP = 12, RR_TOPSPD = 24, RR_BOTSPD = 28, RR_START = 32, RR_END = 36, RR_BYTES = 40,
                 RR_FILES = 48, RR_TOTALSEC = 52, RR_TOTALUSEC = 56, RR_NEXT = 60;
// These checks tie the byte offsets of the stored form to the field sizes of the structs. Changing
// a field's length without its offset stops the build instead of producing state files that the
// reader takes apart wrongly.
static_assert(RA_NEXT + 8 == RACE_SIZE && RA_TOPFILE == RA_TOPRACER + 4 && RA_NEXT == RA_TOPFILE + 4);
static_assert(RF_NEXT + 8 == RACE_FILE_SIZE && RF_RACER == RF_WHO + 12);
static_assert(RR_NEXT + 4 == RACER_SIZE && RR_TOTALUSEC == RR_TOTALSEC + 4);
static_assert(sizeof(race::path) == RA_SFVFILE && sizeof(race::sfvfile) == RA_STATEFILE - RA_SFVFILE);
static_assert(sizeof(race::statefile) + 3 == RA_FILESTOTAL - RA_STATEFILE);
static_assert(sizeof(race_file::file) + 1 == RF_STARTSEC && sizeof(race_file::who) == RF_RACER - RF_WHO);
static_assert(sizeof(racer::who) == RR_GROUP && sizeof(racer::group) == RR_TOPSPD - RR_GROUP);
static_assert(sizeof(float) == 4);

bool glob_case(const char *pattern, const char *name) { return fnmatch(pattern, name, FNM_CASEFOLD) == 0; }

std::string strip(const char *dir) {
  std::string s = dir ? dir : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

template <size_t N>
void set_field(char (&field)[N], const char *text) {
  snprintf(field, N, "%.*s", static_cast<int>(N - 1), text ? text : "");
}

// A name as its field of n bytes stores it.
std::string cut(const char *name, size_t n) { return std::string(name ? name : "").substr(0, n - 1); }

bool usec_ok(int32_t v) { return v >= 0 && v <= 999999; }

// A list's four-character ending is dropped, so a list named abc.sfv keeps its state in
// .racestats-abc.
std::string state_name(const char *list) {
  std::string s = list;
  if (sfv_is_list(list)) s.resize(s.size() - 4);
  return ".racestats-" + s;
}

// The owner's ids of a release: those of its list, else of its directory.
void owner_ids(const race &r, uid_t &uid, gid_t &gid) {
  struct stat sb;
  // Both ids start at -1, which POSIX chown reads as "leave unchanged", for the case that neither
  // stat succeeds.
  uid = static_cast<uid_t>(-1);
  gid = static_cast<gid_t>(-1);
  if (stat((std::string(r.path) + "/" + r.sfvfile).c_str(), &sb) == 0 || stat(r.path, &sb) == 0) {
    uid = sb.st_uid;
    gid = sb.st_gid;
  }
}

// Duration of a file, whole seconds and microseconds.
void duration(const race_file &f, int32_t &sec, int32_t &usec) {
  // Borrows a second when the microseconds come out negative: 10.9 to 12.1 seconds gives 2 and
  // -800000, which becomes 1 and 200000.
  sec = f.endtimesec - f.starttimesec;
  usec = f.endtimeusec - f.starttimeusec;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
}

double kbps(int64_t bytes, int hundredths) {
  return hundredths ? static_cast<double>(bytes) / hundredths * 100 / 1024 : 0;
}

const char *or_empty(const char *s) { return s ? s : ""; }

bool in_dir(const race &r, const std::string &dir) { return dir == r.path; }

// Rebuilds the links between finished files and racers, which are memory addresses and so are not
// stored. Counts and byte sums start from 0, so a second run gives the same result. Racers left
// without a finished file are dropped, and no file points to them, as setting a link also raises
// the count.
void link_racers(race &r) {
  for (racer &w : r.racers) {
    w.files = 0;
    w.bytes = 0;
  }
  for (race_file &f : r.files) {
    f.racer_of = nullptr;
    if (!f.done) continue;
    for (racer &w : r.racers)
      if (!strcmp(w.who, f.who)) {
        f.racer_of = &w;
        w.files++;
        w.bytes += f.size;
        break;
      }
  }
  r.racers.remove_if([](const racer &w) { return w.files == 0; });
}

}  // namespace

// ---- stored form ----

std::string race_state_image(const race &r) {
  // The image is one race record, then the files, then the racers, each of fixed size, so the
  // total length is known beforehand. Bytes that no field writes, such as the gaps and the
  // RA_NEXT, RF_NEXT and RR_NEXT slots, stay zero.
  std::string out(RACE_SIZE + r.files.size() * RACE_FILE_SIZE + r.racers.size() * RACER_SIZE, '\0');
  unsigned char *p = reinterpret_cast<unsigned char *>(out.data());
  le_put_text(p + RA_PATH, r.path, sizeof r.path);
  le_put_text(p + RA_SFVFILE, r.sfvfile, sizeof r.sfvfile);
  le_put_text(p + RA_STATEFILE, r.statefile, sizeof r.statefile);
  le_put_s32(p + RA_FILESTOTAL, r.filestotal);
  le_put_s32(p + RA_FILESDONE, r.filesdone);
  le_put_s64(p + RA_BYTES, r.bytes);
  le_put_s32(p + RA_STARTTIME, r.starttime);
  le_put_s32(p + RA_ANNOUNCED, r.announced);
  p += RACE_SIZE;
  for (const race_file &f : r.files) {
    le_put_text(p + RF_FILE, f.file, sizeof f.file);
    le_put_s32(p + RF_STARTSEC, f.starttimesec);
    le_put_s32(p + RF_STARTUSEC, f.starttimeusec);
    le_put_s32(p + RF_ENDSEC, f.endtimesec);
    le_put_s32(p + RF_ENDUSEC, f.endtimeusec);
    le_put_u32(p + RF_SPEED, std::bit_cast<uint32_t>(f.speed));
    le_put_s64(p + RF_SIZE, f.size);
    le_put_text(p + RF_WHO, f.who, sizeof f.who);
    p += RACE_FILE_SIZE;
  }
  for (const racer &w : r.racers) {
    le_put_text(p + RR_WHO, w.who, sizeof w.who);
    le_put_text(p + RR_GROUP, w.group, sizeof w.group);
    le_put_u32(p + RR_TOPSPD, std::bit_cast<uint32_t>(w.topspd));
    le_put_u32(p + RR_BOTSPD, std::bit_cast<uint32_t>(w.botspd));
    le_put_s32(p + RR_START, w.starttime);
    le_put_s32(p + RR_END, w.endtime);
    le_put_s64(p + RR_BYTES, w.bytes);
    le_put_s32(p + RR_FILES, w.files);
    le_put_s32(p + RR_TOTALSEC, w.totaltimesec);
    le_put_s32(p + RR_TOTALUSEC, w.totaltimeusec);
    p += RACER_SIZE;
  }
  return out;
}

// Rebuilds a race from stored bytes, which are checked first. A short header or an unfit name
// gives 0; a bad file or racer entry is skipped with a warning and the rest is kept. The header's
// done count and byte sum are not read but worked out from the entries at the end.
int race_state_read_image(const std::string &bytes, const char *dir, const char *name, race &r) {
  r = race{};
  if (bytes.size() < RACE_SIZE) {
    consolef("** RACE WARNING: Corrupt race statefile: %s\n", name);
    return 0;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data());
  le_get_text(r.sfvfile, p + RA_SFVFILE, sizeof r.sfvfile, sizeof r.sfvfile - 1);
  // Its own names come from where the file was found; the list's name must be a plain name.
  if (strlen(dir) >= sizeof r.path || strlen(name) >= sizeof r.statefile || !glob_case(".racestats-*", name) ||
      !sfv_plain_name(r.sfvfile)) {
    consolef("** RACE WARNING: Corrupt race statefile: %s\n", name);
    return 0;
  }
  set_field(r.path, dir);
  set_field(r.statefile, name);
  r.starttime = le_get_s32(p + RA_STARTTIME);
  r.announced = le_get_s32(p + RA_ANNOUNCED) & (RACE_HALF | RACE_END);
  int32_t stored_files = le_get_s32(p + RA_FILESTOTAL);
  // The stored count also marks where the racers begin, but it is capped by the bytes at hand. A
  // file of 1432 bytes has room for (1432 - 808) / 312 = 2 file entries, so a stored count of 5 is
  // cut to 2 with a warning, and a negative one counts as 0.
  size_t room = (bytes.size() - RACE_SIZE) / RACE_FILE_SIZE;
  size_t nfiles = stored_files < 0 ? 0 : std::min(static_cast<size_t>(stored_files), room);
  if (nfiles < static_cast<size_t>(stored_files < 0 ? 0 : stored_files))
    consolef("** RACE WARNING: Corrupt race statefile fileentry: %s\n", name);
  size_t off = RACE_SIZE;
  for (size_t i = 0; i < nfiles; i++, off += RACE_FILE_SIZE) {
    const unsigned char *q = p + off;
    race_file f{};
    le_get_text(f.file, q + RF_FILE, sizeof f.file, sizeof f.file - 1);
    f.starttimesec = le_get_s32(q + RF_STARTSEC);
    f.starttimeusec = le_get_s32(q + RF_STARTUSEC);
    f.endtimesec = le_get_s32(q + RF_ENDSEC);
    f.endtimeusec = le_get_s32(q + RF_ENDUSEC);
    f.speed = std::bit_cast<float>(le_get_u32(q + RF_SPEED));
    f.size = le_get_s64(q + RF_SIZE);
    le_get_text(f.who, q + RF_WHO, sizeof f.who, sizeof f.who - 1);
    f.done = f.who[0] != 0;
    // The name is later joined to the release's directory, so it has to be plain. Bad times or
    // sizes would spoil the sums, and a name already read is refused because lookups would find
    // just one of the two.
    if (!sfv_plain_name(f.file) || f.size < 0 || !usec_ok(f.starttimeusec) || !usec_ok(f.endtimeusec) ||
        race_file_find_inrace(&r, f.file)) {
      consolef("** RACE WARNING: Corrupt race statefile fileentry: %s\n", name);
      continue;
    }
    r.files.push_front(f);
  }
  for (; off + RACER_SIZE <= bytes.size(); off += RACER_SIZE) {
    const unsigned char *q = p + off;
    racer w{};
    le_get_text(w.who, q + RR_WHO, sizeof w.who, sizeof w.who - 1);
    le_get_text(w.group, q + RR_GROUP, sizeof w.group, sizeof w.group - 1);
    w.starttime = le_get_s32(q + RR_START);
    w.endtime = le_get_s32(q + RR_END);
    w.totaltimesec = le_get_s32(q + RR_TOTALSEC);
    w.totaltimeusec = le_get_s32(q + RR_TOTALUSEC);
    if (!w.who[0] || w.totaltimesec < 0 || !usec_ok(w.totaltimeusec)) {
      consolef("** RACE WARNING: Corrupt race statefile racer entry: %s\n", name);
      continue;
    }
    r.racers.push_front(w);
  }
  if (off != bytes.size()) consolef("** RACE WARNING: Corrupt race statefile racer entry: %s\n", name);
  // Counts come from the records read.
  link_racers(r);
  r.filestotal = static_cast<int32_t>(r.files.size());
  r.filesdone = 0;
  r.bytes = 0;
  for (const race_file &f : r.files)
    if (f.done) {
      r.filesdone++;
      r.bytes += f.size;
    }
  return 1;
}

// ---- finding, loading, saving ----

race *race_state_find(const char *dir_in, const char *name) {
  std::string dir = strip(dir_in);
  for (race &r : races) {
    if (!in_dir(r, dir)) continue;
    if (!name || !*name) return &r;
    // What name means depends on its form: a list name is matched with the race's list, a
    // .racestats- name with its state file, and another name with the files of the race. Without a
    // name the first race of the directory is the answer. Case is ignored for names but not for
    // the directory.
    if (sfv_is_list(name)                 ? !strcasecmp(r.sfvfile, name)
        : glob_case(".racestats-*", name) ? !strcasecmp(r.statefile, name)
                                          : race_file_find_inrace(&r, name) != nullptr)
      return &r;
  }
  return nullptr;
}

// A list or state name leads straight to one state file. For an ordinary file, each state file of
// the directory that is not in memory is loaded in turn until one contains it.
race *race_state_load(const char *dir_in, const char *name) {
  if (race *r = race_state_find(dir_in, name)) return r;
  std::string dir = strip(dir_in);
  if (!name || !*name) return nullptr;
  if (sfv_is_list(name) || glob_case(".racestats-*", name)) {
    std::string state = sfv_is_list(name) ? state_name(name) : std::string(name);
    return race_state_load_phys((dir + "/" + state).c_str());
  }
  // Names are gathered and the directory closed before anything is loaded, as loading can itself
  // write a state file into that directory.
  std::vector<std::string> states;
  {
    weft_dir_owner d(opendir(dir.c_str()));
    if (!d) return nullptr;
    while (struct dirent *e = readdir(d.get()))
      if (glob_case(".racestats-*", e->d_name)) states.push_back(e->d_name);
  }
  for (const std::string &s : states) {
    bool in_memory = false;
    for (race &r : races) in_memory = in_memory || (in_dir(r, dir) && !strcasecmp(r.statefile, s.c_str()));
    if (in_memory) continue;
    race *r = race_state_load_phys((dir + "/" + s).c_str());
    if (!r) continue;
    if (race_file_find_inrace(r, name)) return r;
    // race_state_load_phys puts the new race at the front, which is why popping the front removes
    // that one.
    races.pop_front();  // not this one
  }
  return nullptr;
}

race *race_state_load_phys(const char *path) {
  if (!path) return nullptr;
  std::string full = path;
  size_t slash = full.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps a named
  // pipe from stalling the server in open. The fstat after it looks at the opened file itself and
  // admits only regular files.
  weft_fd_owner fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sb;
  if (!fd.valid() || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return nullptr;
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  fd.reset();
  race r;
  std::string dir = strip(full.substr(0, slash).c_str());
  if (!race_state_read_image(bytes, dir.c_str(), full.c_str() + slash + 1, r)) return nullptr;
  races.push_front(std::move(r));
  race *rp = &races.front();
  link_racers(*rp);  // the list moved: links again
  // Files that left the directory lose their statistics.
  std::vector<race_file *> gone;
  for (race_file &f : rp->files) {
    struct stat fs;
    // Only finished files are checked. One that is gone is reset, not removed, so its entry stays
    // and the race waits for it again.
    if (f.done && lstat((dir + "/" + f.file).c_str(), &fs) != 0) gone.push_back(&f);
  }
  for (race_file *f : gone) {
    consolef("** race_state_sync: missing file %s, being reset in race!\n", f->file);
    race_file_reset(rp, f);
  }
  consolef("** RACE LOAD: Loaded state '%s/%s' from physical disk\n", rp->path, rp->statefile);
  return rp;
}

int race_state_save(race *r) {
  if (!r) return 0;
  uid_t uid;
  gid_t gid;
  owner_ids(*r, uid, gid);
  if (sfv_write_file(std::string(r->path) + "/" + r->statefile, race_state_image(*r), uid, gid)) return 1;
  consolef("** WARNING: Cannot open %s for writing\n", r->statefile);
  return 0;
}

// Returns the existing race when there is one, in memory or on disk, so calling it twice for a
// list does not start over. A new race has no files yet; race_file_new adds them. Null comes back
// for null arguments or names too long for the stored fields.
race *race_new(const char *dir_in, const char *listname) {
  if (!dir_in || !listname) return nullptr;
  if (race *r = race_state_find(dir_in, listname)) return r;
  if (race *r = race_state_load(dir_in, listname)) return r;
  std::string dir = strip(dir_in), state = state_name(listname);
  race r{};
  if (dir.size() >= sizeof r.path || strlen(listname) >= sizeof r.sfvfile || state.size() >= sizeof r.statefile) {
    consolef("** RACE: path of %s/%s too long for a race, not tracked\n", dir.c_str(), listname);
    return nullptr;
  }
  set_field(r.path, dir.c_str());
  set_field(r.sfvfile, listname);
  set_field(r.statefile, state.c_str());
  r.starttime = static_cast<int32_t>(global_clock());
  races.push_front(std::move(r));
  race *rp = &races.front();
  race_state_save(rp);
  consolef("** NEW RACE: Path=%s Stats=%s\n", hide_path(dir.c_str()), rp->statefile);
  return rp;
}

// ---- files and racers ----

race_file *race_file_find_inrace(race *r, const char *name) {
  if (!r || !name) return nullptr;
  // Stored names are cut to the field, so the search name is cut the same way; otherwise a longer
  // name would not match its own entry.
  std::string key = cut(name, sizeof(race_file::file));
  for (race_file &f : r->files)
    if (!strcasecmp(f.file, key.c_str())) return &f;
  return nullptr;
}

racer *race_racer_find_inrace(race *r, const char *name) {
  if (!r || !name) return nullptr;
  std::string key = cut(name, sizeof(racer::who));
  for (racer &w : r->racers)
    if (!strcasecmp(w.who, key.c_str())) return &w;
  return nullptr;
}

// Adds a file that is still to come; a name already in the race is ignored. More files can undo a
// milestone: END is cleared, and HALF goes when the share drops, as when 2 of 4 done (4 >= 4)
// becomes 2 of 5 (4 < 5). With save off, writing the state is left to the caller.
void race_file_new(race *r, const char *name, bool save) {
  if (!r || !name || race_file_find_inrace(r, name)) return;
  race_file f{};
  set_field(f.file, name);
  r->files.push_front(f);
  r->filestotal++;
  r->announced &= ~RACE_END;
  if (r->filesdone * 2 < r->filestotal) r->announced &= ~RACE_HALF;
  if (save) race_state_save(r);
}

void race_file_start(const char *dir, const char *name) {
  race *r = race_state_load(dir, name);
  race_file *f = race_file_find_inrace(r, name);
  if (!f) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  f->starttimesec = static_cast<int32_t>(tv.tv_sec);
  f->starttimeusec = static_cast<int32_t>(tv.tv_usec);
  race_state_save(r);
}

// Elapsed time in hundredths of a second: 10.9 to 12.1 seconds gives 1 second and 200000
// microseconds, so 100 + 20 = 120. The differences are taken in 64 bits to avoid overflow. A time
// that is negative, under a hundredth or too large for an int gives 0, and race_file_calc_speed
// then sets the speed to 0.
int race_hundredths(int32_t ss, int32_t su, int32_t es, int32_t eu) {
  int64_t sec = static_cast<int64_t>(es) - ss, usec = static_cast<int64_t>(eu) - su;
  if (usec < 0) {
    sec--;
    usec += 1000000;
  }
  int64_t h = sec * 100 + usec / 10000;
  return h > 0 && h < INT32_MAX ? static_cast<int>(h) : 0;
}

void race_file_calc_speed(race_file *f) {
  int h = race_hundredths(f->starttimesec, f->starttimeusec, f->endtimesec, f->endtimeusec);
  f->speed = h ? static_cast<float>(static_cast<double>(f->size) / h * 100) : 0;
}

void race_file_complete(const char *dir, const char *name, const char *user, const char *group, weft64u_t size,
                        int32_t endsec, int32_t endusec) {
  race *r = race_state_load(dir, name);
  race_file *f = race_file_find_inrace(r, name);
  if (!f) return;
  if (f->done) race_file_reset(r, f);  // counted once: the newer upload replaces the older
  f->endtimesec = endsec;
  f->endtimeusec = usec_ok(endusec) ? endusec : 0;
  f->size = static_cast<int64_t>(size);
  set_field(f->who, user);
  f->done = true;
  race_file_calc_speed(f);
  r->filesdone++;
  r->bytes += f->size;
  racer *w = race_racer_find_inrace(r, user);
  if (!w) w = race_racer_new(r, user, group, f->speed, f->starttimesec);
  f->racer_of = w;
  w->bytes += f->size;
  w->files++;
  w->endtime = endsec;
  int32_t dsec, dusec;
  duration(*f, dsec, dusec);
  w->totaltimesec += dsec;
  w->totaltimeusec += dusec;
  // Carries whole seconds out of the microseconds: 0.7 and 0.6 seconds add up to 1300000, which
  // becomes 1 second more and 300000 left. race_state_read_image rejects a racer whose
  // microseconds reach a full second.
  w->totaltimesec += w->totaltimeusec / 1000000;
  w->totaltimeusec %= 1000000;
  // Doubling avoids rounding with odd totals: of 3 files, 1 done gives 2 < 3 and 2 done give 4 >=
  // 3. The flags stop a milestone from being announced twice, and a race of one file reaches both
  // here.
  if (r->filestotal && r->filesdone * 2 >= r->filestotal && !(r->announced & RACE_HALF)) race_announce_half(r);
  if (r->filesdone == r->filestotal && !(r->announced & RACE_END)) race_announce_end(r);
  // Saved after the announcements so that their flags are on disk, and before race_delete, after
  // which r is no longer valid.
  race_state_save(r);
  consolef("** RACE FILE COMPLETE: Path=%s File=%s (%d/%d)\n", hide_path(r->path), name, r->filesdone, r->filestotal);
  if (r->announced & RACE_END) race_delete(r);
}

racer *race_racer_new(race *r, const char *user, const char *group, float speed, int32_t start) {
  racer w{};
  set_field(w.who, user);
  set_field(w.group, group);
  w.starttime = start;
  // Announced before it joins the list, so that race_who names only the others and an empty result
  // means this user opens the race.
  race_announce_newracer(r, &w, speed);
  r->racers.push_front(w);
  consolef("** NEW RACER: %s@%s enters the race!\n", w.who, w.group);
  return &r->racers.front();
}

void race_racer_remove(race *r, racer *who) {
  // Links are cleared first, as a file still pointing to the erased entry would be left with a
  // dangling pointer.
  for (race_file &f : r->files)
    if (f.racer_of == who) f.racer_of = nullptr;
  r->racers.remove_if([who](const racer &w) { return &w == who; });
}

// Takes a finished file back to the state of one still to come and withdraws its share from the
// racer's and the race's sums. Null or unfinished files are ignored, so callers need not test.
void race_file_reset(race *r, race_file *f) {
  if (!r || !f || !f->done) return;
  if (racer *w = f->racer_of) {
    w->files--;
    w->bytes -= f->size;
    int32_t dsec, dusec;
    // Worked out from the file's times, so this has to come before they are cleared below.
    duration(*f, dsec, dusec);
    w->totaltimesec -= dsec;
    w->totaltimeusec -= dusec;
    if (w->totaltimeusec < 0) {
      w->totaltimesec--;
      w->totaltimeusec += 1000000;
    }
    if (w->files <= 0) race_racer_remove(r, w);
  }
  // Tested before the count goes down, while it still shows whether the race was complete. Going
  // from 4 of 4 to 3 of 4 clears END and keeps HALF (6 >= 4); going from 2 to 1 clears HALF (2 <
  // 4).
  if (r->filesdone == r->filestotal) r->announced &= ~RACE_END;
  r->filesdone--;
  if (r->filesdone * 2 < r->filestotal) r->announced &= ~RACE_HALF;
  r->bytes -= f->size;
  f->starttimesec = f->starttimeusec = f->endtimesec = f->endtimeusec = 0;
  f->speed = 0;
  f->size = 0;
  f->who[0] = 0;
  f->racer_of = nullptr;
  f->done = false;
  consolef("RACE FILE RESET: Reset file stats, race now %d/%d done\n", r->filesdone, r->filestotal);
  race_state_save(r);
}

// Unlike race_file_reset, this also takes the file out of the race, so the total shrinks. The
// reset runs first, while the entry still exists; it saves nothing for an unfinished file, hence
// the save at the end.
void race_file_remove(race *r, race_file *f) {
  if (!r || !f) return;
  race_file_reset(r, f);
  r->files.remove_if([f](const race_file &x) { return &x == f; });
  r->filestotal--;
  race_state_save(r);
}

void race_file_deleted(const char *dir, const char *name) {
  race *r = race_state_load(dir, name);
  // With no race, the lookup gives null and the reset does nothing. Otherwise the entry stays in
  // the race as a file still to come.
  race_file_reset(r, race_file_find_inrace(r, name));
}

std::string race_who(const race *r) {
  std::string out;
  for (const racer &w : r->racers) {
    if (!out.empty()) out += ' ';
    out += std::string(w.who) + "@" + w.group;
  }
  return out;
}

int race_count(const race *r) { return r ? static_cast<int>(r->racers.size()) : 0; }

// Insertion into eight places, most bytes first. Sums of 5, 9 and 7 build up as 5, then 9 5, then
// 9 7 5. The strict comparison leaves equal racers in list order, a ninth falls off the end, and
// unused places stay null.
std::array<racer *, 8> race_winners(race *r) {
  std::array<racer *, 8> best{};
  for (racer &w : r->racers) {
    for (size_t i = 0; i < best.size(); i++) {
      if (!best[i] || best[i]->bytes < w.bytes) {
        for (size_t j = best.size() - 1; j > i; j--) best[j] = best[j - 1];
        best[i] = &w;
        break;
      }
    }
  }
  return best;
}

// ---- announcements ----

void race_announce_newracer(race *r, racer *who, float speed) {
  std::string racers = race_who(r);
  if (!section_announce(r->path)) return;
  const char *section = section_name(r->path);
  const char *dir = section_rlsfind(r->path);
  if (racers.empty())
    irc_announce_racerstart(section, who->who, who->group, dir, speed / 1024);
  else
    irc_announce_racernew(section, who->who, who->group, racers.c_str(), dir, speed / 1024);
}

void race_announce_half(race *r) {
  r->announced |= RACE_HALF;
  racer *lead = race_winners(r)[0];
  if (lead && section_announce(r->path)) {
    int secs = static_cast<int>(global_clock() - r->starttime);
    irc_announce_racehalf(section_name(r->path), lead->who, lead->group, r->filesdone, r->filestotal,
                          section_rlsfind(r->path), race_count(r), secs / 60, secs % 60);
  }
  race_state_save(r);
}

void race_announce_end(race *r) {
  // The flag is only set here; saving it is left to race_file_complete.
  r->announced |= RACE_END;
  int secs = static_cast<int>(global_clock() - r->starttime);
  int h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  bool announce = section_announce(r->path) != 0;
  const char *section = or_empty(section_name(r->path));
  const char *rls = section_rlsfind(r->path);
  int count = race_count(r);
  if (announce) irc_announce_raceend(section, rls, count, h, m, s);
  char line[1024];
  snprintf(line, sizeof line, "RACE COMPLETED:\r\n [%s] Completed: %s by %d uploader%s in %dh%dm%ds\r\n", section, rls,
           count, count == 1 ? "" : "s", h, m, s);
  std::string summary = line;
  std::array<racer *, 8> best = race_winners(r);
  // Places are filled from the front, so the first null ends the ranking.
  for (size_t i = 0; i < best.size() && best[i]; i++) {
    racer *w = best[i];
    int t = w->endtime - w->starttime;
    char time_text[31];
    snprintf(time_text, sizeof time_text, "\x02%d\x02h\x02%d\x02m\x02%02d\x02s", t / 3600, t / 60 % 60, t % 60);
    double speed = kbps(w->bytes, w->totaltimesec * 100 + w->totaltimeusec / 10000);
    double megs = static_cast<double>(w->bytes / 1048576);
    double percent = r->filestotal ? static_cast<double>(static_cast<float>(w->files) * 100 / r->filestotal) : 0;
    if (announce)
      irc_announce_racerend(section, static_cast<int>(i + 1), w->who, w->group, w->files, r->filestotal, speed, megs,
                            percent, time_text);
    snprintf(line, sizeof line, " [%s]   [%d] %s@%s %d/%d %-5.2fKB/sec %-3.2fMB %2.1f%% %s\r\n", section,
             static_cast<int>(i + 1), w->who, w->group, w->files, r->filestotal, speed, megs, percent, time_text);
    summary += line;
  }
  // Appended to the release's message file, which is replaced whole.
  std::string msg = std::string(r->path) + "/.message", old;
  {
    weft_fd_owner fd(open(msg.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat sb;
    if (fd.valid() && fstat(fd.get(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      char buf[65536];
      ssize_t n;
      while ((n = read(fd.get(), buf, sizeof buf)) > 0) old.append(buf, static_cast<size_t>(n));
    }
  }
  uid_t uid;
  gid_t gid;
  owner_ids(*r, uid, gid);
  sfv_write_file(msg, old + summary, uid, gid);
}

// Drops the race from memory only; the state file stays and race_state_load can bring it back. The
// pointer passed in is invalid afterwards.
void race_delete(race *r) {
  consolef("** RACE DELETE: Wiping race %s from memory\n", path2deepest(r->path, 2));
  races.remove_if([r](const race &x) { return &x == r; });
}

void race_release_forget(const char *dir) {
  std::string d = strip(dir);
  races.remove_if([&](const race &r) { return in_dir(r, d); });
}

void race_state_clean(const char *dir_in) {
  if (!dir_in) return;
  std::string dir = strip(dir_in);
  weft_dir_owner d(opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d.get()))
    if (glob_case(".racestats-*", e->d_name)) names.push_back(e->d_name);
  for (const std::string &n : names) {
    // The copy in memory goes together with the file, since a race left in the list would write
    // its state file again at the next save.
    races.remove_if([&](const race &r) { return in_dir(r, dir) && !strcasecmp(r.statefile, n.c_str()); });
    std::string path = dir + "/" + n;
    log_xfer("TEST race deletebad %s\n", path.c_str());
    unlink(path.c_str());
  }
}

// ---- SITE RACES and X-DUPE ----

namespace {

// Visitor for login_find: 0 means found and ends the search. The session's name is cut like the
// stored one, since a racer's name holds at most 11 characters.
int same_user(login_node *t, void *who, void *) {
  return strcasecmp(cut(t->account.user, sizeof(racer::who)).c_str(), static_cast<const char *>(who)) == 0 ? 0 : 1;
}

}  // namespace

int race_show(login_node *t, char *) {
  weft_t h = t->handle;
  weft_printf(
      h, "200-[ RACES BEGIN ]\r\n.--[RACES]--------------------------------------------------------------------.\r\n");
  bool see_all = login_hasright(t, UF_SEEALL) != 0;
  bool first = true;
  for (race &r : races) {
    // Races of hidden sections are skipped without clearing first, so a user who may see none of
    // them gets the line for no races.
    if (!see_all && section_stealth(r.path)) continue;
    if (!first) weft_printf(h, "|-----------------------------------------------------------------------------|\r\n");
    first = false;
    long secs = static_cast<long>(global_clock() - r.starttime);
    double avg = secs > 0 ? static_cast<double>(r.bytes / secs) / 1024 : 0;
    char summary[80];
    snprintf(summary, sizeof summary, "%d/%d files complete by %d racers averaging %.2fKB/sec", r.filesdone,
             r.filestotal, race_count(&r), avg);
    weft_printf(h, "| %-75.75s |\r\n|  %-74.74s |\r\n", section_rlsfind(r.path), summary);
    for (racer &w : r.racers) {
      int span = w.endtime - w.starttime;
      char text[80];
      snprintf(text, sizeof text, "%s %d/%d files avg %.2fKB/s.", w.who, w.files, r.filestotal,
               span ? static_cast<double>(w.bytes / span) / 1024 : 0.0);
      std::string state = std::string(text) + " Currently idle!";
      if (login_node *s = login_find(same_user, w.who, nullptr)) {
        for (data_node *d = s->data; d; d = d->next) {
          const char *file = d->name ? path2file(static_cast<const char *>(d->name)) : nullptr;
          if ((d->type & DATA_STOR) && file && race_file_find_inrace(&r, file)) {
            float in = 0, out = 0;
            if (d->handle) weft_get_cps(d->handle, &in, &out);
            char cur[160];
            snprintf(cur, sizeof cur, "%s Current: %13.13s (%.2fKB/s)", text, file, static_cast<double>(in));
            state = cur;
          } else {
            state = std::string(text) + " Currently idle!";
          }
        }
      }
      weft_printf(h, "|  %-74.74s |\r\n", state.c_str());
    }
  }
  if (first) weft_printf(h, "| %-75.75s |\r\n", "There are currently no races!");
  return weft_printf(
      h, "`-----------------------------------------------------------------------------'\r\n200 [ RACES END ]\r\n");
}

void race_xdupe(race *r, login_node *t, int code, const char *path) {
  consolef("[race] XDUPE processing..\n");
  if (!t) return;
  if (!r && path) {
    std::string full = path;
    size_t slash = full.rfind('/');
    if (slash == std::string::npos) return;
    r = race_state_find(full.substr(0, slash).c_str(), full.c_str() + slash + 1);
  }
  if (!r) return;
  std::string me = cut(t->account.user, sizeof(race_file::who));
  race_file *mine = nullptr;
  // Picks the user's own file with the latest start. The who field is empty until an upload is
  // finished, so only finished ones count.
  for (race_file &f : r->files)
    if (!strcasecmp(f.who, me.c_str()) && (!mine || f.starttimesec > mine->starttimesec)) mine = &f;
  if (!mine) return;
  for (race_file &f : r->files) {
    // Keeps the other files started in the same second or later; an earlier start, such as the 0
    // of a file not yet begun, drops out.
    if (&f == mine || f.starttimesec < mine->starttimesec) continue;
    // With OPTION_XDUPE2 each name takes exactly 66 characters, cut at the end or padded on the
    // left.
    if (t->account.options & OPTION_XDUPE2)
      socket_print(t, "%d- X-DUPE: %*.*s\r\n", code, 66, 66, f.file);
    else
      socket_print(t, "%d- X-DUPE: %s\r\n", code, f.file);
  }
}
