// Verdicts of upload tests, the MP3 genre marker and film-database links.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "check.h"
#include "file.h"
#include "global.h"
#include "groups.h"
#include "irc.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "race.h"
#include "section.h"
#include "sfv.h"
#include "weft_misc.h"
#include "weft_own.h"
#include "weft_wfnmatch.h"

namespace {

// ID3v1 genres with the Winamp extensions.
const char *const kGenres[] = {
    "Blues",
    "Classic Rock",
    "Country",
    "Dance",
    "Disco",
    "Funk",
    "Grunge",
    "Hip-Hop",
    "Jazz",
    "Metal",
    "New Age",
    "Oldies",
    "Other",
    "Pop",
    "R&B",
    "Rap",
    "Reggae",
    "Rock",
    "Techno",
    "Industrial",
    "Alternative",
    "Ska",
    "Death Metal",
    "Pranks",
    "Soundtrack",
    "Euro-Techno",
    "Ambient",
    "Trip-Hop",
    "Vocal",
    "Jazz + Funk",
    "Fusion",
    "Trance",
    "Classical",
    "Instrumental",
    "Acid",
    "House",
    "Game",
    "Sound Clip",
    "Gospel",
    "Noise",
    "Alt. Rock",
    "Bass",
    "Soul",
    "Punk",
    "Space",
    "Meditative",
    "Instrumental Pop",
    "Instrumental Rock",
    "Ethnic",
    "Gothic",
    "Darkwave",
    "Techno-Industrial",
    "Electronic",
    "Pop-Folk",
    "Eurodance",
    "Dream",
    "Southern Rock",
    "Comedy",
    "Cult",
    "Gangsta Rap",
    "Top 40",
    "Christian Rap",
    "Pop + Funk",
    "Jungle",
    "Native American",
    "Cabaret",
    "New Wave",
    "Psychedelic",
    "Rave",
    "Showtunes",
    "Trailer",
    "Lo-Fi",
    "Tribal",
    "Acid Punk",
    "Acid Jazz",
    "Polka",
    "Retro",
    "Musical",
    "Rock & Roll",
    "Hard Rock",
    "Folk",
    "Folk + Rock",
    "National Folk",
    "Swing",
    "Fast-Fusion",
    "Bebop",
    "Latin",
    "Revival",
    "Celtic",
    "Bluegrass",
    "Avantgarde",
    "Gothic Rock",
    "Progressive Rock",
    "Psychedelic Rock",
    "Symphonic Rock",
    "Slow Rock",
    "Big Band",
    "Chorus",
    "Easy Listening",
    "Acoustic",
    "Humour",
    "Speech",
    "Chanson",
    "Opera",
    "Chamber Music",
    "Sonata",
    "Symphony",
    "Booty Bass",
    "Primus",
    "Porn Groove",
    "Satire",
    "Slow Jam",
    "Club",
    "Tango",
    "Samba",
    "Folklore",
    "Ballad",
    "Power Ballad",
    "Rhythmic Soul",
    "Freestyle",
    "Duet",
    "Punk Rock",
    "Drum Solo",
    "A Cappella",
    "Euro-House",
    "Dance Hall",
    "Goa",
    "Drum & Bass",
    "Club-House",
    "Hardcore",
    "Terror",
    "Indie",
    "BritPop",
    "Afro-Punk",
    "Polsk Punk",
    "Beat",
    "Christian Gangsta Rap",
    "Heavy Metal",
    "Black Metal",
    "Crossover",
    "Contemporary Christian",
    "Christian Rock",
    "Merengue",
    "Salsa",
    "Thrash Metal",
    "Anime",
    "JPop",
    "Synthpop",
};
constexpr int kGenreCount = sizeof kGenres / sizeof kGenres[0];
// A genre's number is its position in the table, so a lost or added entry would shift the names
// after it. The count catches that, though not two entries swapped.
static_assert(kGenreCount == 148);

// Web links without TLS to any host under the film database's domain.
constexpr const char *kImdbPattern = "http://*.imdb.com/*";
constexpr size_t kImdbMax = 255;
// Counts fgets calls, so a text line longer than the 8191 characters one call can hold uses up
// several.
constexpr int kImdbLines = 201;

// Gives a tested file a mode through a descriptor that follows no link, as the
// file's owner: a name made to lead to a file of root's changes nothing.
void set_mode(const char *path, int mode) {
  // The callers here pass server_permfile, so a configured mode of 0 leaves files as they are.
  if (!mode) return;
  weft_fd_owner fd;
  {
    // The guard's scope covers the open alone; the tests and the mode change come after it has
    // ended. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    file_asroot root;
    fd.reset(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  struct stat st;
  // Checked on the descriptor, so the file tested here is the one fchmod changes, even if the name
  // is moved meanwhile.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  file_asowner owner(st.st_uid);
  if (fchmod(fd.get(), static_cast<mode_t>(mode)) < 0)
    consolef("[check] mode of '%s' left as it is: %s\n", path, strerror(errno));
}

// Credits only for a file that is still there as a regular file.
void award(checker_t *item) {
  // lstat does not follow a link, so a link put in the file's place counts as no regular file and
  // earns nothing.
  struct stat st;
  if (lstat(item->disk_name, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (item->quota) consolef("[check] '%s' is gone or no regular file, nothing awarded\n", item->disk_name);
    return;
  }
  quota_stor_award(item);
}

// Takes the item's own group, then the configured name, then a fixed word, so the result is never
// null.
const char *group_name(const checker_t *item) {
  return item->group[0] ? item->group : server_nogroupname ? server_nogroupname : "NoGroup";
}

// The "-failed" marker through the release state, or on its own without one.
void mark_failed(checker_t *item) {
  if (!sfv_state_update(item->file_name, item->dir_name, SFV_FAILED))
    sfv_state_create(item->dir_name, item->file_name, "-failed", item->user);
  if (server_goodfile) set_mode(item->disk_name, server_permfile);
}

// An empty file made exclusively with root rights, owned like its directory.
weft_fd_owner create_owned(const std::string &dir, const std::string &path) {
  // O_EXCL makes the open fail on a name already taken: an invalid result means that or another
  // error, and an existing file keeps its content.
  file_asroot root;
  weft_fd_owner fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(server_permfile)));
  struct stat st;
  // A failed change of owner is only reported; the file stays and its descriptor is still
  // returned.
  if (fd.valid() && geteuid() == 0 && stat(dir.c_str(), &st) == 0)
    if (fchown(fd.get(), st.st_uid, st.st_gid) < 0) perror("fchown");
  return fd;
}

// strchr also finds the zero that ends its string, so without the test of c a zero byte would pass
// as a URL character.
bool url_char(unsigned char c) { return isalnum(c) || (c && strchr("-._~:/?#[]@!$&'()*+,;=%", c)); }

}  // namespace

// Works out a file's credits as size times ratio: 1000 bytes at ratio 3 give 3000. Each case that
// earns nothing, a null login or path included, gives 0.
int64_t check_earned(login_node *login, const char *path, uint64_t size) {
  if (!login || !login->quota || !path || !section_filecheck(path) || sfv_is_list(path)) return 0;
  check_node *rule = check_match(path);
  if (!rule || rule->exe == CHECK_EXE_FREE) return 0;
  for (checker_t *c = checker_head; c; c = c->next)
    if (strcmp(c->disk_name, path) == 0) return 0;  // its verdict awards nothing once the file is gone
  std::string dir(path, static_cast<size_t>(path2file(path) - path));
  if (sfv_state_failed(path2file(path), dir.c_str())) return 0;
  // A nonzero ratio of the section wins over the user's own; 0 there means the user's ratio
  // counts.
  int section = section_ratio(dir.c_str());
  int ratio = section ? section : login->quota->ratio;
  int64_t earned;
  // A product that does not fit gives 0 and not a wrapped number: 2^62 bytes at ratio 3 would pass
  // INT64_MAX.
  if (ratio <= 0 || size > static_cast<uint64_t>(INT64_MAX) ||
      __builtin_mul_overflow(static_cast<int64_t>(size), static_cast<int64_t>(ratio), &earned))
    return 0;
  return earned;
}

// Null for a number outside the table: 17 gives "Rock", 147 the last name, and 148 to 255, which a
// tag byte can also hold, give null.
const char *check_genre(int number) { return number >= 0 && number < kGenreCount ? kGenres[number] : nullptr; }

// Carries out one verdict: 1 is good, 2 bad, 0 unknown, and other values change nothing. The item
// goes to check_releasenode last, after its fields have been used here.
void check_action(checker_t *item) {
  consolef("[check_action] '%s' status %d.\n", item->name, item->computed_status);
  switch (item->computed_status) {
    case 1:
      consolef("[check] GOOD    => %s:'%s'\n", item->user, item->disk_name);
      sfv_state_update(item->file_name, item->dir_name, SFV_OK);
      if (section_racestats(item->dir_name))
        race_file_complete(item->dir_name, item->file_name, item->user, group_name(item), item->bytes, item->timesec,
                           item->timeusec);
      award(item);
      if (section_extractmp3genre(item->dir_name) && wfnmatch("*.mp3", item->file_name, FNM_CASEFOLD) == 0)
        create_mp3_info(item->dir_name, item->disk_name);
      log_xfer("TEST %s GOOD %s\n", item->user, item->file_name);
      break;
    case 2:
      consolef("[check] BAD     => %s:'%s'\n", item->user, item->disk_name);
      if (section_deletebad(item->dir_name)) {
        log_xfer("TEST %s debug_deletebad %s\n", item->user, item->disk_name);
        consolef("[check] deletebad => %s\n", item->disk_name);
        // errno is copied inside the block, because the guard's destructor runs at the closing
        // brace and could change it.
        int rc, err;
        {
          file_asroot root;
          rc = unlink(item->disk_name);
          err = errno;
        }
        // A file already gone counts as deleted, so the race still drops its entry.
        if (rc == 0 || err == ENOENT) {
          if (section_racestats(item->dir_name)) race_file_deleted(item->dir_name, item->file_name);
        } else {
          consolef("[check] deleting '%s' failed: %s\n", item->disk_name, strerror(err));
          // The bad file is still on disk, so it is marked just as in a section that keeps bad
          // files.
          mark_failed(item);
        }
      } else {
        mark_failed(item);
      }
      log_xfer("TEST %s BAD %s\n", item->user, item->file_name);
      break;
    case 0:
      consolef("[check] UNKNOWN => %s:'%s'\n", item->user, item->disk_name);
      if (section_filecheck(item->dir_name)) sfv_state_create(item->dir_name, item->file_name, "-unknown", item->user);
      if (server_goodfile) set_mode(item->disk_name, server_permfile);
      // An unknown verdict still earns credits; only a bad one goes without.
      award(item);
      log_xfer("TEST %s unknown %s\n", item->user, item->file_name);
      break;
    default: break;
  }
  check_releasenode(item);
}

// Reads the ID3v1 tag, the last 128 bytes: "TAG" at 0, the year at 93 to 96, the genre at 127.
// Returns 1 once the marker file is made, else 0.
int create_mp3_info(const char *dir, const char *path) {
  unsigned char tag[128];
  {
    weft_fd_owner fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // A file under 128 bytes would make the read offset below negative.
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 128) return 0;
    // A file of 5,000,128 bytes is read from offset 5,000,000.
    if (pread(fd.get(), tag, sizeof tag, st.st_size - 128) != 128) return 0;
  }
  if (memcmp(tag, "TAG", 3) != 0) return 0;
  const char *genre = check_genre(tag[127]);
  if (!genre) return 0;
  std::string year;  // only four ASCII digits make a year
  bool digits = true;
  for (int i = 93; i < 97; i++) digits = digits && tag[i] >= '0' && tag[i] <= '9';
  if (digits) year.assign(reinterpret_cast<const char *>(tag + 93), 4);
  std::string d = dir;
  // Year 1999 and genre 17 give "__MP3_Year_1999_-_Genre_Rock_MP3__"; without a valid year its
  // place stays empty.
  std::string marker = d + "/__MP3_Year_" + year + "_-_Genre_" + genre + "_MP3__";
  // The marker can be made only once, so further files of the same year and genre stop here and
  // are not announced again.
  if (!create_owned(d, marker).valid()) return 0;
  if (section_announce(dir)) irc_announce_mp3genre(section_name(dir), year.c_str(), genre, section_rlsfind(dir));
  weft_fd_owner g = create_owned(d, d + "/.genre");
  // The marker exists by now, so a .genre file left by an earlier one still counts as success.
  if (!g.valid()) return 1;
  ssize_t w = write(g.get(), genre, strlen(genre));
  (void)w;
  return 1;
}

void check_extractimdb(checker_t *item) {
  consolef("check_extractimdb: %s\n", item->disk_name);
  weft_fd_owner fd(open(item->disk_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  weft_file_owner f = weft_fdopen(std::move(fd), "r");
  if (!f) return;
  char line[8192];
  // A line longer than the buffer comes in pieces, and a link lying across the cut is split.
  for (int n = 0; n < kImdbLines && fgets(line, sizeof line, f.get()); n++) {
    char *p = line;
    while (char *tok = misc_digtoken(&p, " \r\n")) {
      // The pattern must match the whole token, so a link with text stuck to its front is passed
      // over.
      if (wfnmatch(kImdbPattern, tok, FNM_CASEFOLD) != 0) continue;
      size_t len = 0;  // URL characters only, at most kImdbMax of them
      while (tok[len] && url_char(static_cast<unsigned char>(tok[len])) && len < kImdbMax) len++;
      std::string url(tok, len);
      consolef("matched '%s'\n", url.c_str());
      irc_announce_imdb(section_name(item->disk_name), section_rlsfind(item->dir_name), url.c_str());
      // Only the first link found is announced.
      return;
    }
  }
}
