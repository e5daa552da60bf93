// Upload-check rules from the filecheck blocks, the queue of upload tests, the
// tester child and the verdicts. Results: as each function's line says. Exception:
// check_add ends the process when memory runs out.
#pragma once
#include <cstdint>

#include "weft.h"

struct data_node;
struct group;
struct login_node;
struct quota_node;

// Special values of check_node.exe in place of a program path.
#define CHECK_EXE_FREE nullptr
#define CHECK_EXE_NOCHECK (reinterpret_cast<char *>(1))
#define CHECK_EXE_INTERNAL (reinterpret_cast<char *>(2))

// One rule, newest first.
struct check_node {
  char *ext;  // glob pattern against the full path
  char *exe;  // program path, or a CHECK_EXE_ value
  int ret;    // exit code that means good
  check_node *next;
};

extern check_node *check_node_head;
extern weft_t check_helper_handle;  // the channel to the tester, null while none runs

// A finished upload waiting for its test; owns its texts and one quota reference.
struct check_filetest_struct {
  char user[14];      // uploader, or "<rescan>"
  int64_t offset;     // uploader's user-record position
  quota_node *quota;  // own reference on the uploader's quota record, or null
  int ratio;          // credits per byte that a good or unknown verdict awards
  char group[14];     // name of the uploader's current group, "" when none
  char *name;         // the path as handed in
  char *disk_name;    // dir_name followed by file_name
  char *dir_name;     // ends in "/"
  char *file_name;
  weft64u_t bytes;  // bytes received; 0 for rescans and back-checks
  char *expected_value;
  char *computed_value;
  int computed_status;  // 0 unknown, 1 good, 2 bad
  uint32_t id;
  int32_t timesec, timeusec;
  // Runtime bookkeeping.
  int uid, gid;  // ids a check program runs with (never root)
  int sent;      // the request went to the tester now running
  int lost;      // testers lost while this was their oldest open request
  check_filetest_struct *next;
};
typedef check_filetest_struct checker_t;

extern checker_t *checker_head;  // the queue, newest first

// Rules.
void check_add(char *ext, char *prog, int ret);  // new head rule; owns both texts
void check_free();                               // frees every rule, then check_free_helper
int check_isfree(const char *path);              // 1 when the first matching rule is FREE
char *check_find_exe(const char *path);          // exe of the first matching rule (null: FREE or none)
check_node *check_match(const char *path);       // first matching rule, or null

// The queue and the tester.
void check_load();                           // before the root is entered: the start directory and the ids of nobody
int check_init();                            // forks a tester when none runs: 1
void check_free_helper();                    // ends the tester; queued tests go to the rescan file
int check_filebad(data_node *data);          // hands a finished upload to its rule: 0, 1 list, 2 no rule
checker_t *check_makenode(data_node *data);  // new queued item at the head, or null
void check_releasenode(checker_t *item);     // gives back its quota reference and frees it
checker_t *check_find(uint32_t id);          // the queued item of the id, or null
int check_handler(weft_t handle, void *user_data, int event, int size, char *line);
void check_return(checker_t *item, const char *value);  // a tester value: good or bad, then its action
void check_stats(login_node *session);                  // the queue's lines of SITE RESCAN
int check_resume();                                     // re-queues the rescan file: lines taken, 0 when none

// Verdicts.
void check_action(checker_t *item);  // applies computed_status, then releases the item
// Credits an upload of the session's user earned, as its verdict awarded them: 0 when it
// earned none (free, unmatched, untested yet, bad or a list); size is the file's now.
int64_t check_earned(login_node *login, const char *path, uint64_t size);
int create_mp3_info(const char *dir, const char *path);  // genre marker, announcement, .genre: 1 made
void check_extractimdb(checker_t *item);                 // announces the film-database link of a .nfo/.url
const char *check_genre(int number);                     // ID3v1 genre name, or null past the list

// The tester child (forked with weft_fork) and its checksums.
int checkchild_init(weft_t handle, void *user_data, void *arg);  // its main loop: 0
int checkchild_process(const char *line);                        // parses and queues one request: 0, -1 dropped
int SFV_GetFileCRC(int fd, uint32_t *crc);                       // CRC-32 from the file's position: 0, or -1 with errno
int SFV_GetFileMD5(int fd, char out[33]);                        // MD5 as 32 upper-case digits: 0, or -1 with errno
uint32_t SFV_MakeCRC32(uint32_t crc, const unsigned char *data, size_t length);  // running CRC-32
