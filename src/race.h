// Race statistics of releases: who uploaded how much, their state files, announcements,
// the ".message" summary, SITE RACES and the X-DUPE lines.
// Results: pointers are null when there is nothing; ints are counts, or 1/0 for yes/no.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "weft.h"

struct login_node;

constexpr size_t RACE_SIZE = 808;
constexpr size_t RACE_FILE_SIZE = 312;
constexpr size_t RACER_SIZE = 64;

constexpr int RACE_HALF = 1;  // announced bits
constexpr int RACE_END = 2;

struct racer {
  char who[12];    // at most 11 characters
  char group[12];  // at most 11 characters
  float topspd, botspd;
  int32_t starttime, endtime;
  int64_t bytes;
  int32_t files;
  int32_t totaltimesec, totaltimeusec;
};

struct race_file {
  char file[255];  // at most 254 characters
  int32_t starttimesec, starttimeusec, endtimesec, endtimeusec;
  float speed;                // bytes per second
  int64_t size;               // bytes of the good upload
  char who[12];               // the racer, at most 11 characters; empty while not done
  racer *racer_of = nullptr;  // in memory only
  bool done = false;          // in memory only: counted (a good upload of size 0 counts too)
};

struct race {
  char path[255];
  char sfvfile[255];
  char statefile[255];
  int32_t filestotal, filesdone;
  int64_t bytes;
  int32_t starttime;
  int32_t announced;           // RACE_HALF, RACE_END
  std::list<racer> racers;     // newest first
  std::list<race_file> files;  // newest first
};

extern std::list<race> races;  // newest first

// Stored form; read_image takes the file's own directory and name. 1 read, 0 refused.
std::string race_state_image(const race &r);
int race_state_read_image(const std::string &bytes, const char *dir, const char *name, race &r);

race *race_new(const char *dir, const char *listname);
race *race_state_find(const char *dir, const char *name);
race *race_state_load(const char *dir, const char *name);
race *race_state_load_phys(const char *path);
int race_state_save(race *r);
void race_file_new(race *r, const char *name, bool save = true);  // save false: the caller saves
void race_file_start(const char *dir, const char *name);
void race_file_complete(const char *dir, const char *name, const char *user, const char *group, weft64u_t size,
                        int32_t endsec, int32_t endusec);
void race_file_deleted(const char *dir, const char *name);
void race_file_reset(race *r, race_file *f);
void race_file_remove(race *r, race_file *f);  // a file its list no longer names leaves the race
race_file *race_file_find_inrace(race *r, const char *name);
racer *race_racer_find_inrace(race *r, const char *name);
void race_file_calc_speed(race_file *f);
int race_hundredths(int32_t startsec, int32_t startusec, int32_t endsec, int32_t endusec);
racer *race_racer_new(race *r, const char *user, const char *group, float speed, int32_t start);
void race_racer_remove(race *r, racer *who);
std::string race_who(const race *r);  // "who@group" joined by blanks, "" without racers
int race_count(const race *r);
std::array<racer *, 8> race_winners(race *r);
void race_announce_newracer(race *r, racer *who, float speed);
void race_announce_half(race *r);
void race_announce_end(race *r);
void race_delete(race *r);
void race_release_forget(const char *dir);     // the races of the release leave memory; the disk stays
void race_state_clean(const char *dir);        // removes the race state files of a directory
int race_show(login_node *login, char *args);  // SITE RACES
void race_xdupe(race *r, login_node *login, int code, const char *path);  // X-DUPE lines of a release
