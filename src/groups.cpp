// Groups file and memberships.
#include "groups.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dbutil.h"
#include "global.h"
#include "le.h"
#include "log.h"
#include "login.h"
#include "quota.h"
#include "user.h"
#include "weft.h"
#include "weft_misc.h"
#include "weft_own.h"

// Keeps groups and their members in linked lists that start at groups_head, and moves them to and
// from a binary file of fixed-size little-endian records. Loading sets the period keys, drops the
// old lists, converts a headerless file if needed and rebuilds the lists, calling group_load_hook
// after each group. Saving stamps the keys into the groups and replaces the whole file through a
// temporary one. A load that stops at an unreadable file sets group_save_blocked, which makes
// later saves refuse. Adding or deleting a group saves at once, while membership changes stay in
// memory until group_save is called.
void (*group_load_hook)(const char *gname) = nullptr;

// New groups go to the front, both in group_add and while loading. A file holding A, B is
// therefore loaded as B, A and saved in that order. Lookups return the first match from here.
group *groups_head = nullptr;

// Computed by group_time_init and written into every group by group_save; they are zero until
// group_time_init has run.
static uint32_t group_key_month, group_key_week, group_key_day;
// Set when an existing groups file could not be read: saving would overwrite it.
static bool group_save_blocked = false;

// ---- stored layout ----

namespace {

// Describes the bytes of a stored group. It is used only for offsets and its size; the values go
// through the le_ helpers field by field, so the layout of the in-memory group can change without
// changing the file.
struct group_disk {
  char name[14];
  uint8_t pad1[2];
  int32_t gid;
  int32_t flags;
  int32_t totalslots;
  int32_t usedslots;
  int32_t leechslots;
  int32_t usedleechslots;
  int32_t maxlogins;
  int32_t maxratio;
  int32_t idle;
  // Moves the first 64-bit counter from offset 52 to 56, a multiple of eight; pad3 does the same
  // for unused5, from 156 to 160.
  uint8_t pad2[4];
  uint64_t bytes_uploaded;
  uint64_t bytes_downloaded;
  uint64_t bytes_uploaded_month;
  uint64_t bytes_downloaded_month;
  uint64_t bytes_uploaded_week;
  uint64_t bytes_downloaded_week;
  uint64_t bytes_uploaded_day;
  uint64_t bytes_downloaded_day;
  uint32_t last_month;
  uint32_t last_week;
  uint32_t last_day;
  // Four bytes wide whatever the pointer size of the platform. The links are rebuilt on loading,
  // so nothing is read back from these slots.
  uint32_t members;  // pointer slot
  uint32_t next;     // pointer slot
  uint32_t unused1, unused2, unused3, unused4;
  uint8_t pad3[4];
  uint64_t unused5, unused6, unused7, unused8;
  uint32_t unused9, unused10, unused11, unused12;  // pointer slots
};

// The stored membership, used for offsets and size like group_disk. The trailing padding brings it
// from 44 to 48 bytes.
struct group_member_disk {
  char name[14];
  uint8_t pad1[2];
  int32_t flags;
  int32_t ratio;
  uint32_t unused1;
  uint32_t unused2;
  uint64_t unused3;
  uint32_t next;  // pointer slot
  uint8_t pad2[4];
};

// Ties each field to its place in the file at compile time: a field that is inserted, resized or
// reordered stops the build instead of shifting the data of existing files.
#define GD_AT(field, off) static_assert(offsetof(group_disk, field) == (off), #field)
GD_AT(name, 0);
GD_AT(gid, 16);
GD_AT(flags, 20);
GD_AT(totalslots, 24);
GD_AT(usedslots, 28);
GD_AT(leechslots, 32);
GD_AT(usedleechslots, 36);
GD_AT(maxlogins, 40);
GD_AT(maxratio, 44);
GD_AT(idle, 48);
GD_AT(bytes_uploaded, 56);
GD_AT(bytes_downloaded, 64);
GD_AT(bytes_uploaded_month, 72);
GD_AT(bytes_downloaded_month, 80);
GD_AT(bytes_uploaded_week, 88);
GD_AT(bytes_downloaded_week, 96);
GD_AT(bytes_uploaded_day, 104);
GD_AT(bytes_downloaded_day, 112);
GD_AT(last_month, 120);
GD_AT(last_week, 124);
GD_AT(last_day, 128);
GD_AT(members, 132);
GD_AT(next, 136);
GD_AT(unused1, 140);
GD_AT(unused4, 152);
GD_AT(unused5, 160);
GD_AT(unused8, 184);
GD_AT(unused9, 192);
GD_AT(unused12, 204);
static_assert(sizeof(group_disk) == GROUP_RECORD_SIZE, "group record size");
#undef GD_AT

#define MD_AT(field, off) static_assert(offsetof(group_member_disk, field) == (off), #field)
MD_AT(name, 0);
MD_AT(flags, 16);
MD_AT(ratio, 20);
MD_AT(unused1, 24);
MD_AT(unused2, 28);
MD_AT(unused3, 32);
MD_AT(next, 40);
static_assert(sizeof(group_member_disk) == GROUP_MEMBER_RECORD_SIZE, "member record size");
#undef MD_AT

}  // namespace

// These helpers expect local variables named out or in. The cast to unsigned keeps the bit
// pattern, so a ratio of -1 is stored as 0xFFFFFFFF and the int32_t cast in group_decode turns it
// back into -1.
#define P32(field, v) le_put_u32(out + offsetof(group_disk, field), static_cast<uint32_t>(v))
#define P64(field, v) le_put_u64(out + offsetof(group_disk, field), (v))
#define G32(field) le_get_u32(in + offsetof(group_disk, field))
#define G64(field) le_get_u64(in + offsetof(group_disk, field))

void group_encode(const group *g, unsigned char out[GROUP_RECORD_SIZE]) {
  // Clearing the record first gives the padding and the slots not written below a fixed value, so
  // no leftover memory reaches the file.
  memset(out, 0, GROUP_RECORD_SIZE);
  le_put_text(out + offsetof(group_disk, name), g->name, sizeof g->name);
  P32(gid, g->gid);
  P32(flags, g->flags);
  P32(totalslots, g->totalslots);
  P32(usedslots, g->usedslots);
  P32(leechslots, g->leechslots);
  P32(usedleechslots, g->usedleechslots);
  P32(maxlogins, g->maxlogins);
  P32(maxratio, g->maxratio);
  P32(idle, g->idle);
  P64(bytes_uploaded, g->bytes_uploaded);
  P64(bytes_downloaded, g->bytes_downloaded);
  P64(bytes_uploaded_month, g->bytes_uploaded_month);
  P64(bytes_downloaded_month, g->bytes_downloaded_month);
  P64(bytes_uploaded_week, g->bytes_uploaded_week);
  P64(bytes_downloaded_week, g->bytes_downloaded_week);
  P64(bytes_uploaded_day, g->bytes_uploaded_day);
  P64(bytes_downloaded_day, g->bytes_downloaded_day);
  P32(last_month, g->last_month);
  P32(last_week, g->last_week);
  P32(last_day, g->last_day);
  P32(unused1, g->unused1);
  P32(unused2, g->unused2);
  P32(unused3, g->unused3);
  P32(unused4, g->unused4);
  P64(unused5, g->unused5);
  P64(unused6, g->unused6);
  P64(unused7, g->unused7);
  P64(unused8, g->unused8);
  // members, next and unused9..12 are pointer slots: stored as zero.
}

// Fills in the values only: members and next stay null, and the caller links the group and reads
// its members. The decoded usedslots is the number of member records that should follow, not yet
// the length of a list.
void group_decode(group *g, const unsigned char in[GROUP_RECORD_SIZE]) {
  memset(g, 0, sizeof *g);
  // The limit of 13 characters leaves the last byte, cleared above, as the terminator even when
  // the stored name fills its whole field.
  le_get_text(g->name, in + offsetof(group_disk, name), sizeof g->name, sizeof g->name - 1);
  g->gid = static_cast<int32_t>(G32(gid));
  g->flags = static_cast<int32_t>(G32(flags));
  g->totalslots = static_cast<int32_t>(G32(totalslots));
  g->usedslots = static_cast<int32_t>(G32(usedslots));
  g->leechslots = static_cast<int32_t>(G32(leechslots));
  g->usedleechslots = static_cast<int32_t>(G32(usedleechslots));
  g->maxlogins = static_cast<int32_t>(G32(maxlogins));
  g->maxratio = static_cast<int32_t>(G32(maxratio));
  g->idle = static_cast<int32_t>(G32(idle));
  g->bytes_uploaded = G64(bytes_uploaded);
  g->bytes_downloaded = G64(bytes_downloaded);
  g->bytes_uploaded_month = G64(bytes_uploaded_month);
  g->bytes_downloaded_month = G64(bytes_downloaded_month);
  g->bytes_uploaded_week = G64(bytes_uploaded_week);
  g->bytes_downloaded_week = G64(bytes_downloaded_week);
  g->bytes_uploaded_day = G64(bytes_uploaded_day);
  g->bytes_downloaded_day = G64(bytes_downloaded_day);
  g->last_month = G32(last_month);
  g->last_week = G32(last_week);
  g->last_day = G32(last_day);
  g->unused1 = G32(unused1);
  g->unused2 = G32(unused2);
  g->unused3 = G32(unused3);
  g->unused4 = G32(unused4);
  g->unused5 = G64(unused5);
  g->unused6 = G64(unused6);
  g->unused7 = G64(unused7);
  g->unused8 = G64(unused8);
}

#undef P32
#undef P64
#undef G32
#undef G64
// The same names as before, now giving offsets within the member record; the earlier versions must
// be undefined first.
#define P32(field, v) le_put_u32(out + offsetof(group_member_disk, field), static_cast<uint32_t>(v))
#define G32(field) le_get_u32(in + offsetof(group_member_disk, field))

void group_member_encode(const group_member *m, unsigned char out[GROUP_MEMBER_RECORD_SIZE]) {
  // The next slot and the padding are never written below, so they are stored as zero.
  memset(out, 0, GROUP_MEMBER_RECORD_SIZE);
  le_put_text(out + offsetof(group_member_disk, name), m->name, sizeof m->name);
  P32(flags, m->flags);
  P32(ratio, m->ratio);
  P32(unused1, m->unused1);
  P32(unused2, m->unused2);
  le_put_u64(out + offsetof(group_member_disk, unused3), m->unused3);
}

void group_member_decode(group_member *m, const unsigned char in[GROUP_MEMBER_RECORD_SIZE]) {
  // Leaves next null; group_load sets it when it links the member into its group.
  memset(m, 0, sizeof *m);
  le_get_text(m->name, in + offsetof(group_member_disk, name), sizeof m->name, sizeof m->name - 1);
  m->flags = static_cast<int32_t>(G32(flags));
  m->ratio = static_cast<int32_t>(G32(ratio));
  m->unused1 = G32(unused1);
  m->unused2 = G32(unused2);
  m->unused3 = le_get_u64(in + offsetof(group_member_disk, unused3));
}

#undef P32
#undef G32

// ---- names ----

int group_name_valid(const char *name, size_t max) {
  if (!name || !*name) return 0;
  size_t len = strlen(name);
  // A name of exactly max characters passes: with a max of 11, eleven characters are accepted and
  // twelve are not.
  if (len > max) return 0;
  // Two dots in a row are refused anywhere in the name, while single dots are allowed.
  if (strstr(name, "..")) return 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    // Refuses the space, control characters and DEL. Reading the bytes as unsigned lets those from
    // 128 up pass; as signed chars they would be negative and fall under the first test.
    if (*p <= ' ' || *p == 127) return 0;
    // strchr would also match a zero byte, but the loop condition ends before one gets here.
    if (strchr("/|,'\"`\\*?[]", *p)) return 0;
  }
  return 1;
}

// Bounded copy into a 14-byte name field.
static void name_set(char dst[14], const char *src, size_t max) {
  // Clearing all 14 bytes supplies the terminator and removes the tail of a longer earlier name,
  // which matters when a member is renamed. max must be at most 13 to keep the terminator; the
  // callers pass 11 and 12.
  memset(dst, 0, 14);
  size_t n = strnlen(src, max);
  memcpy(dst, src, n);
}

// ---- allocation ----

static void *group_alloc(size_t size) {
  // The memory comes zeroed, so callers set only the fields that differ from zero. Running out of
  // memory ends the process, which is why no caller tests for null.
  void *p = calloc(1, size);
  if (!p) {
    consolef("CRITICAL: Malloc error: %s\n", strerror(errno));
    abort();
  }
  return p;
}

// The counterpart for group_load, which reports through perror instead of consolef.
static void *group_load_alloc(size_t size) {
  void *p = calloc(1, size);
  if (!p) {
    perror("malloc");
    abort();
  }
  return p;
}

static void group_free_members(group *g) {
  group_member *m = g->members;
  while (m) {
    // The link has to be read before the node holding it is freed.
    group_member *next = m->next;
    free(m);
    m = next;
  }
  g->members = nullptr;
}

// Besides emptying the lists this lifts the block on saving, so each load starts afresh and sets
// the block again only if its own read fails.
void group_free_all() {
  group *g = groups_head;
  while (g) {
    group *next = g->next;
    group_free_members(g);
    free(g);
    g = next;
  }
  groups_head = nullptr;
  group_save_blocked = false;
}

// ---- period keys ----

void group_time_init() {
  time_t now = global_clock();
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  // tm_year counts from 1900, so 2024 appears as 124. March 2024 gives "03124", and strtoul with
  // base 10 drops the leading zero to leave 3124. 5 March 2024 gives the day key 503124.
  snprintf(buf, sizeof buf, "%02d%02d", tm.tm_mon + 1, tm.tm_year);
  group_key_month = static_cast<uint32_t>(strtoul(buf, nullptr, 10));
  snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year);
  group_key_day = static_cast<uint32_t>(strtoul(buf, nullptr, 10));
  // The week key is the date of the Sunday that began the week. On Wednesday 1 May 2024 the day
  // becomes 1 - 3 = -2, which mktime normalizes to 28 April, giving 2804124.
  struct tm sunday = tm;
  sunday.tm_mday -= tm.tm_wday;
  // Lets mktime work out whether daylight saving applies on that Sunday, which may differ from
  // today.
  sunday.tm_isdst = -1;
  mktime(&sunday);
  snprintf(buf, sizeof buf, "%02d%02d%02d", sunday.tm_mday, sunday.tm_mon + 1, sunday.tm_year);
  group_key_week = static_cast<uint32_t>(strtoul(buf, nullptr, 10));
}

// ---- file I/O ----

// The check of the version header: 0 with the stream after the 4 bytes, or
// GROUP_LOAD_STOP after the message.
static int group_check_header(FILE *f, const char *name) {
  // Has a third result beside 0 and GROUP_LOAD_STOP: 1 when the four bytes are no known header,
  // which sends group_load to the conversion.
  char magic[4];
  if (fread(magic, 1, 4, f) != 4) {
    if (ferror(f))
      consolef("[groups]: Unable to load, error reading: %s -- STOP\n", strerror(errno));
    else
      consolef("[groups]: '%s' is shorter than its header -- STOP\n", name);
    return GROUP_LOAD_STOP;
  }
  if (!memcmp(magic, GROUP_FILE_MAGIC, 4)) return 0;
  // These two are named explicitly because other unknown bytes count as the start of a headerless
  // file, and a newer file must not be converted as if it were old.
  if (!memcmp(magic, "GR02", 4) || !memcmp(magic, "GR03", 4)) {
    consolef("[db] group DB version is FUTURE version -- STOP\n");
    return GROUP_LOAD_STOP;
  }
  return 1;  // no header: the old layout
}

// The headerless layout: 136-byte groups, each followed by its 24-byte members. Rewritten
// beside the old file in the current layout; 0, or GROUP_LOAD_STOP with the file untouched.
static int group_upgrade(const char *name, FILE *f) {
  constexpr int kOldGroup = 136, kOldMember = 24;
  std::vector<unsigned char> old;
  unsigned char chunk[4096];
  size_t got;
  // The header check has already consumed four bytes, which in this layout belong to the first
  // group's name.
  rewind(f);
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) old.insert(old.end(), chunk, chunk + got);
  if (ferror(f)) {
    consolef("[groups]: Unable to load, error reading: %s -- STOP\n", strerror(errno));
    return GROUP_LOAD_STOP;
  }
  // Starting with the current header makes the converted file pass group_check_header when it is
  // loaded again.
  std::vector<unsigned char> out(GROUP_FILE_MAGIC, GROUP_FILE_MAGIC + 4);
  int ngroups = 0, nmembers = 0;
  size_t pos = 0;
  // Handles one group and its members per turn. An old group with two members takes 136 + 2 * 24 =
  // 184 bytes and becomes 208 + 2 * 48 = 304 bytes.
  while (pos + kOldGroup <= old.size()) {
    const unsigned char *in = old.data() + pos;
    pos += kOldGroup;
    size_t at = out.size();
    out.resize(at + GROUP_RECORD_SIZE, 0);
    // This pointer is good only until members are appended, since growing the vector may move its
    // storage. The count written after the member loop therefore goes through the index in at.
    unsigned char *g = out.data() + at;
    memcpy(g + offsetof(group_disk, name), in, 12);
    for (int i = 0; i < 10; i++)  // gid through idle
      le_put_u32(g + offsetof(group_disk, gid) + 4 * i, le_get_u32(in + 12 + 4 * i));
    for (int i = 0; i < 8; i++)  // the eight counters
      le_put_u64(g + offsetof(group_disk, bytes_uploaded) + 8 * i, le_get_u64(in + 48 + 8 * i));
    for (int i = 0; i < 3; i++)  // the period keys
      le_put_u32(g + offsetof(group_disk, last_month) + 4 * i, le_get_u32(in + 112 + 4 * i));
    // The member count sits at byte 24 of the old group. The loop also stops when fewer than 24
    // bytes remain, and a zero or negative count reads no members.
    int want = le_get_s32(in + 24), have = 0;
    for (int i = 0; i < want && pos + kOldMember <= old.size(); i++) {
      const unsigned char *m = old.data() + pos;
      pos += kOldMember;
      unsigned char rec[GROUP_MEMBER_RECORD_SIZE] = {};
      memcpy(rec + offsetof(group_member_disk, name), m, 12);
      le_put_s32(rec + offsetof(group_member_disk, flags), le_get_s32(m + 12));
      le_put_s32(rec + offsetof(group_member_disk, ratio), le_get_s32(m + 16));
      out.insert(out.end(), rec, rec + sizeof rec);
      have++;
    }
    // Members that are not there are not counted.
    le_put_s32(out.data() + at + offsetof(group_disk, usedslots), have);
    ngroups++;
    nmembers += have;
  }
  // A file that ends on a record boundary is accepted even with members missing: a group that
  // claims three but has two is kept with a count of two. Leftover bytes too few for the next
  // record stop the conversion.
  if (pos != old.size()) {
    consolef("[groups]: '%s' ends in a partial record; left untouched -- STOP\n", name);
    return GROUP_LOAD_STOP;
  }
  // Reached only after the whole old file has been converted in memory, so a bad file is noticed
  // before anything is replaced.
  if (db_replace_file(name, out, "Couldn't open tmp (group file still old) file",
                      ": new node " + std::to_string(GROUP_RECORD_SIZE) + "/" +
                          std::to_string(GROUP_MEMBER_RECORD_SIZE) + ", old " + std::to_string(kOldGroup) + "/" +
                          std::to_string(kOldMember)) != DB_UPGRADED)
    return GROUP_LOAD_STOP;
  consolef("[db] upgraded %d groups, %d members\n", ngroups, nmembers);
  consolef("Done\n\n");
  return 0;
}

int group_load() {
  // Runs even when no groups file is configured, because group_save depends on these keys.
  group_time_init();
  if (!server_groupfile) return 0;
  const char *name = server_groupfile;
  consolef("[groups]: Loading '%s'...\n", name);
  // Comes after the test for a configured file, so without one the present lists stay as they are.
  group_free_all();

  weft_file_owner guard(fopen(name, "rb"));
  FILE *f = guard.get();
  if (!f) {
    // Kept aside because the message call below may change errno before the ENOENT tests.
    int err = errno;
    consolef("[groups]: Unable to load, error opening '%s': %s\n", name, strerror(err));
    // A missing file is created by the first save; one that exists but cannot be read is kept.
    if (err != ENOENT) group_save_blocked = true;
    return err == ENOENT ? 0 : -1;
  }
  struct stat st;
  // Tested before the header, since a file of zero bytes would otherwise be reported as shorter
  // than its header and stop the load.
  if (fstat(fileno(f), &st) == 0 && st.st_size == 0) {
    consolef("[groups]: Loaded 0 groups and 0 members from disk!\n");
    return 0;  // an empty file holds no groups
  }
  int header = group_check_header(f, name);
  if (header == 1) {
    if (group_upgrade(name, f) != 0) header = GROUP_LOAD_STOP;
    // Closes the stream on the old file before the reload opens the replacement. The recursion
    // goes one level deep, as the converted file carries the current header.
    guard.close();
    if (header != GROUP_LOAD_STOP) return group_load();  // the new file under the old name
  }
  if (header != 0) {
    group_save_blocked = true;  // the file is left as it is
    return GROUP_LOAD_STOP;
  }

  int ngroups = 0, nmembers = 0, result = 0;
  unsigned char buf[GROUP_RECORD_SIZE];
  for (;;) {
    size_t got = fread(buf, 1, GROUP_RECORD_SIZE, f);
    // Reading zero bytes without an error is the normal end of the file. A partial record returns
    // -1 but keeps the groups read so far.
    if (got != GROUP_RECORD_SIZE) {
      if (ferror(f)) {
        consolef("[groups]: Unable to load, error reading: %s\n", strerror(errno));
        group_save_blocked = true;  // the unread rest must not be overwritten
        result = -1;
      } else if (got) {
        consolef("[groups]: Corrupt groupfile: %s\n", name);
        result = -1;
      }
      break;
    }
    group *g = static_cast<group *>(group_load_alloc(sizeof(group)));
    group_decode(g, buf);
    // Linked before its members are read, so a failure further on still leaves this group
    // reachable.
    g->next = groups_head;
    groups_head = g;
    ngroups++;
    // The stored count decides how many member records belong to this group. It is compared with
    // have afterwards, because usedslots is overwritten in between.
    int want = g->usedslots, have = 0;
    unsigned char mbuf[GROUP_MEMBER_RECORD_SIZE];
    for (int i = 0; i < want; i++) {
      if (fread(mbuf, 1, GROUP_MEMBER_RECORD_SIZE, f) != GROUP_MEMBER_RECORD_SIZE) {
        if (ferror(f)) {
          consolef("[groups]: Unable to load, error reading: %s\n", strerror(errno));
          group_save_blocked = true;
        } else
          consolef("[groups]: Corrupt groupfile: %s\n", name);
        result = -1;
        break;
      }
      group_member *m = static_cast<group_member *>(group_load_alloc(sizeof(group_member)));
      group_member_decode(m, mbuf);
      // Members are put at the front as well, so each load reverses their order too.
      m->next = g->members;
      g->members = m;
      have++;
    }
    // Keep the count equal to the list, so the next save stays readable.
    g->usedslots = have;
    nmembers += have;
    // Recounted from the members with ratio -1, replacing the stored number; this must follow the
    // member loop.
    g->usedleechslots = group_count_ratio(g, -1);
    // Runs with the group already linked and its members in place, also for a group whose member
    // list was cut short.
    if (group_load_hook) group_load_hook(g->name);
    // With members missing, the next bytes can no longer be taken for the start of a group, so
    // reading ends here. A negative count ends up here too, since have is then 0.
    if (have != want) break;
  }
  guard.close();
  consolef("[groups]: Loaded %d groups and %d members from disk!\n", ngroups, nmembers);
  return result;
}

// Writes all groups anew each time. Having no groups file configured counts as success.
int group_save() {
  if (!server_groupfile) return 0;
  const char *name = server_groupfile;
  if (group_save_blocked) {
    consolef("[groups]: Unable to save, '%s' could not be loaded and is kept as it is", name);
    return -1;
  }

  // The temporary file lies in the same directory as the target, because rename cannot cross file
  // systems. For "data/groups" the pattern is "data/.groups.XXXXXX".
  weft_temp_file tmp;
  std::string dir = ".";
  std::string base = name;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) {
    // A slash at position 0 means the root directory, where the substring would be empty.
    dir = slash ? base.substr(0, slash) : "/";
    base = base.substr(slash + 1);
  }
  std::string pattern = dir + "/." + base + ".XXXXXX";
  if (tmp.create(pattern.c_str(), "wb") != 0) {
    consolef("[groups]: Unable to save, error opening '%s': %s", name, strerror(errno));
    return -1;
  }
  FILE *f = tmp.file.get();
  // The mode travels with the file through the rename, so after a save the groups file is readable
  // and writable by its owner only, whatever its mode was before.
  fchmod(fileno(f), 0600);
  if (fwrite(GROUP_FILE_MAGIC, 1, 4, f) != 4) {
    consolef("[groups]: Unable to save, writing header '%s': %s", name, strerror(errno));
    return -1;
  }
  unsigned char buf[GROUP_RECORD_SIZE];
  unsigned char mbuf[GROUP_MEMBER_RECORD_SIZE];
  for (group *g = groups_head; g; g = g->next) {
    // The keys are set in the live group before it is encoded, so memory and file agree after the
    // save.
    g->last_month = group_key_month;
    g->last_week = group_key_week;
    g->last_day = group_key_day;
    group_encode(g, buf);
    if (fwrite(buf, 1, sizeof buf, f) != sizeof buf) {
      consolef("[groups]: Unable to save, error writing: %s", strerror(errno));
      return -1;
    }
    for (group_member *m = g->members; m; m = m->next) {
      group_member_encode(m, mbuf);
      if (fwrite(mbuf, 1, sizeof mbuf, f) != sizeof mbuf) {
        consolef("[groups]: Unable to save, error writing: %s", strerror(errno));
        return -1;
      }
    }
  }
  // fflush hands the buffered data to the kernel and fsync then pushes it to disk, in that order.
  // Doing both before the rename keeps an incomplete file from taking over the real name.
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) {
    consolef("[groups]: Unable to save, error writing: %s", strerror(errno));
    return -1;
  }
  // Closing can still report a write error, so its result is tested while the old file is in
  // place.
  if (tmp.file.close() != 0) {
    consolef("[groups]: Unable to save, error writing: %s", strerror(errno));
    return -1;
  }
  // Replaces the old file in one step: a reader opening the name finds either the old contents or
  // the new.
  if (rename(tmp.path(), name) != 0) {
    consolef("[groups]: Unable to save, error renaming to '%s': %s", name, strerror(errno));
    return -1;
  }
  // Called only after the rename, when the temporary name no longer exists; every earlier return
  // leaves tmp without it.
  tmp.keep();
  return 0;
}

// ---- live sessions and quota records ----

// Every session of the user gets g as its current group.
static void group_session_set_current(const char *user, group *g) {
  // The session callbacks may be unset, in which case there is nothing to update. A null g is
  // passed on and leaves the user's sessions without a current group.
  if (!user_sessions.each) return;
  user_sessions.each(
      user, [](login_node *s, void *arg) { s->current_group = static_cast<group *>(arg); }, g);
}

// Changes the ratio in the user's quota record, which is reached in one of two ways: through a
// live session if there is one, otherwise by opening the record for a temporary session built from
// the stored account.
static void group_session_set_ratio(const char *user, int ratio) {
  login_node *s = user_sessions.find ? user_sessions.find(user) : nullptr;
  if (s) {
    quota_node *q = s->quota ? s->quota : quota_getquota(s);
    if (q) {
      q->ratio = ratio;
      q->dirty = 1;
    }
    // Returns even if the session has no quota record, so the stored account is not opened for a
    // user who is logged in.
    return;
  }
  user_record *stored = user_findbyname(user);
  if (!stored) return;
  login_node holder{};
  holder.account = *stored;
  if (quota_new(&holder) != 0) return;
  quota_node *q = quota_getquota(&holder);
  if (q) {
    q->ratio = ratio;
    q->dirty = 1;
  }
  quota_exit(&holder);
}

// ---- changes ----

int group_newgid() {
  // Starting at 0 makes the first gid 1 and ignores negative ones. With gids 1, 2 and 7 the next
  // is 8; once group 7 is deleted, 3 is next.
  int high = 0;
  for (group *g = groups_head; g; g = g->next)
    if (g->gid > high) high = g->gid;
  return high + 1;
}

int group_add(const char *name, int totalslots, int leechslots, int maxlogins, int maxratio, int idle) {
  if (!name) return -1;
  // The stored name is the first GROUP_NAME_MAX characters: test that one.
  char cut[GROUP_NAME_MAX + 1];
  // A name of thirteen characters such as "ABCDEFGHIJKLM" becomes "ABCDEFGHIJK", and the validity
  // and duplicate tests see this short form. Two long names that share their first eleven
  // characters therefore collide.
  snprintf(cut, sizeof cut, "%s", name);
  if (!group_name_valid(cut, GROUP_NAME_MAX)) return -1;
  if (group_find_byname(cut)) return -1;
  group *g = static_cast<group *>(group_alloc(sizeof(group)));
  name_set(g->name, cut, GROUP_NAME_MAX);
  g->gid = group_newgid();
  g->totalslots = totalslots;
  g->leechslots = leechslots;
  g->maxlogins = maxlogins;
  g->maxratio = maxratio;
  g->idle = idle;
  g->next = groups_head;
  groups_head = g;
  // The group is in the list by now, and 0 is returned whatever the save reports.
  group_save();
  return 0;
}

void group_del(group *g) {
  if (!g) return;
  consolef("[groups]: Deleting group '%s'... ", g->name);
  group_free_members(g);
  // Walking the links instead of the nodes lets the head and a later group be unlinked by the same
  // assignment. The comparison needs g, so g is freed only afterwards.
  group **pp = &groups_head;
  while (*pp && *pp != g) pp = &(*pp)->next;
  if (*pp) *pp = g->next;
  free(g);
  consolef("done!\n");
  group_save();
}

void group_del_byname(const char *name) {
  group *g = group_find_byname(name);
  if (g) group_del(g);
}

// Refuses null arguments, an invalid user name, an existing member and a full group, all before
// anything is allocated. A group with totalslots of 0 accepts nobody.
int group_member_add(group *g, const char *user) {
  if (!g || !user) return -1;
  if (!user_name_valid(user)) return -1;
  if (group_hasuser(g, user)) return -1;
  if (g->usedslots >= g->totalslots) return -1;
  group_member *m = static_cast<group_member *>(group_alloc(sizeof(group_member)));
  name_set(m->name, user, GROUP_MEMBER_NAME_MAX);
  // The new member starts with the group's maxratio as its own ratio.
  m->ratio = g->maxratio;
  // True when the user has no current group anywhere. Only then does this membership become
  // current and reach the sessions and the quota record; a further group leaves the present choice
  // alone.
  bool first = !group_findcurr_byname(user);
  m->next = g->members;
  g->members = m;
  g->usedslots++;
  if (first) {
    m->flags |= GROUP_MEMBER_CURRENT;
    group_session_set_current(user, g);
    group_session_set_ratio(user, m->ratio);
  }
  return 0;
}

void group_member_del(group *g, group_member *m) {
  if (!g || !m) return;
  // Searches for the node by address, so a membership of another group is neither unlinked nor
  // freed.
  group_member **pp = &g->members;
  while (*pp && *pp != m) pp = &(*pp)->next;
  if (!*pp) return;  // not a member of this group
  *pp = m->next;
  g->usedslots--;
  if (m->flags & GROUP_MEMBER_CURRENT) {
    // The membership is already unlinked, so this search cannot find it again. A user whose
    // current group A is removed while also in B gets B as current, with the ratio held there;
    // with no group left, server_userquotaratio applies.
    group *next_group = group_findany_byname(m->name);
    int ratio = server_userquotaratio;
    if (next_group) {
      // Cannot be null, as group_findany_byname chose this group by the same test.
      group_member *nm = group_hasuser(next_group, m->name);
      nm->flags |= GROUP_MEMBER_CURRENT;
      ratio = nm->ratio;
    }
    group_session_set_current(m->name, next_group);
    group_session_set_ratio(m->name, ratio);
  }
  // Last, because the calls above still read the name from this node.
  free(m);
}

// Looks through all groups instead of stopping at the first current one, so no second flag
// survives.
void group_member_clearcurrent(const char *user) {
  for (group *g = groups_head; g; g = g->next) {
    group_member *m = group_hasuser(g, user);
    if (m) {
      consolef("[groups] clearing group '%s'\n", g->name);
      m->flags &= ~GROUP_MEMBER_CURRENT;
    }
  }
}

// Returns the number of memberships changed, 0 for an unknown user. The new name is cut to twelve
// characters, and its validity is left to the caller.
int group_member_rename(const char *from, const char *to) {
  int n = 0;
  for (group *g = groups_head; g; g = g->next)
    if (group_member *m = group_hasuser(g, from)) {
      name_set(m->name, to, GROUP_MEMBER_NAME_MAX);
      n++;
    }
  return n;
}
// Clearing first keeps at most one current group per user. If the user is not in g, none is
// current afterwards and null is returned. Only the flags change here; sessions and the quota
// record are not touched.
group_member *group_member_setcurrent(group *g, const char *user) {
  group_member_clearcurrent(user);
  group_member *m = group_hasuser(g, user);
  if (m) m->flags |= GROUP_MEMBER_CURRENT;
  return m;
}

// ---- lookups ----

group *group_find_byname(const char *name) {
  if (!name) return nullptr;
  for (group *g = groups_head; g; g = g->next)
    if (!mystrccmp(g->name, name)) return g;
  return nullptr;
}

group *group_find_bygid(int gid) {
  for (group *g = groups_head; g; g = g->next)
    if (g->gid == gid) return g;
  return nullptr;
}

// The result points into the group itself, so it lasts only as long as that group does.
const char *group_findname_bygid(int gid) {
  group *g = group_find_bygid(gid);
  return g ? g->name : nullptr;
}

// Accepts a null group, which lets the callers by name pass on a failed group lookup without
// testing it.
group_member *group_hasuser(group *g, const char *name) {
  if (!g || !name) return nullptr;
  for (group_member *m = g->members; m; m = m->next)
    if (!mystrccmp(m->name, name)) return m;
  return nullptr;
}

group_member *group_hasgadmin(group *g, const char *name) {
  group_member *m = group_hasuser(g, name);
  return m && (m->flags & GROUP_MEMBER_GADMIN) ? m : nullptr;
}

group_member *group_iscurrent(group *g, const char *name) {
  group_member *m = group_hasuser(g, name);
  return m && (m->flags & GROUP_MEMBER_CURRENT) ? m : nullptr;
}

int group_hasuser_byname(const char *gname, const char *user) {
  return group_hasuser(group_find_byname(gname), user) ? 1 : 0;
}

int group_hasgadmin_byname(const char *gname, const char *user) {
  return group_hasgadmin(group_find_byname(gname), user) ? 1 : 0;
}

// With several memberships the group nearest the head wins, which is the one added last if nothing
// was loaded since.
group *group_findany_byname(const char *user) {
  for (group *g = groups_head; g; g = g->next)
    if (group_hasuser(g, user)) return g;
  return nullptr;
}

group *group_findcurr_byname(const char *user) {
  for (group *g = groups_head; g; g = g->next)
    if (group_iscurrent(g, user)) return g;
  return nullptr;
}

// Same search as group_findcurr_byname, but yields the membership, for callers that need its flags
// or ratio.
group_member *group_member_findcurr(const char *user) {
  for (group *g = groups_head; g; g = g->next) {
    group_member *m = group_iscurrent(g, user);
    if (m) return m;
  }
  return nullptr;
}

// A mask of 0 counts all members. With several bits a member counts if at least one is set, so a
// mask of 3 counts those who are current, administrators or both.
int group_count_flag(group *g, int mask) {
  int n = 0;
  if (!g) return 0;
  for (group_member *m = g->members; m; m = m->next)
    if (!mask || (m->flags & mask)) n++;
  return n;
}

int group_count_ratio(group *g, int ratio) {
  int n = 0;
  if (!g) return 0;
  for (group_member *m = g->members; m; m = m->next)
    if (m->ratio == ratio) n++;
  return n;
}

// Appends to a 255-character text, cutting what does not fit.
static void text_append(char *buf, size_t size, const char *s) {
  size_t len = strlen(buf);
  // One byte is reserved for the terminator. In a buffer of 256 holding 250 characters, five more
  // fit; at 255 nothing is added.
  if (len + 1 >= size) return;
  snprintf(buf + len, size - len, "%s", s);
}

char *group_list_groups(const char *user) {
  // Shared by all calls, so the next one overwrites the text; copy it to keep it. group_listgroups
  // has its own buffer.
  static char buf[256];
  buf[0] = 0;
  for (group *g = groups_head; g; g = g->next) {
    group_member *m = group_hasuser(g, user);
    if (!m) continue;
    // Marks the groups the user administers, as in "@staff users ". The space after the last name
    // stays in this version.
    if (m->flags & GROUP_MEMBER_GADMIN) text_append(buf, sizeof buf, "@");
    text_append(buf, sizeof buf, g->name);
    text_append(buf, sizeof buf, " ");
  }
  if (!buf[0]) snprintf(buf, sizeof buf, "None");
  return buf;
}

// The plain variant: no "@" marks, no trailing space, and an empty string instead of "None" for a
// user without groups.
char *group_listgroups(const char *user) {
  static char buf[256];
  buf[0] = 0;
  for (group *g = groups_head; g; g = g->next) {
    if (!group_hasuser(g, user)) continue;
    text_append(buf, sizeof buf, g->name);
    text_append(buf, sizeof buf, " ");
  }
  size_t len = strlen(buf);
  // The test is needed because the text may be empty, or may have been cut in the middle of a
  // name, where the last character must stay.
  if (len && buf[len - 1] == ' ') buf[len - 1] = 0;
  return buf;
}
