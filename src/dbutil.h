// File forms of the user and quota records, and descriptor helpers for the account files.
// Results: descriptor helpers give the descriptor, 0 or a byte count, and -1 with errno on failure;
// the codecs return nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

#include "login.h"
#include "weft_own.h"

// Fixed-width images of the stored records; the codecs write each field
// little-endian at the offset its member has here.
struct user_disk {
  char user[14];
  char pass[18];
  char ident[14];
  uint8_t pad46[2];
  uint32_t host;
  uint16_t port;
  uint8_t pad54[2];
  uint32_t port_host;
  uint16_t port_port;
  uint8_t pad62[2];
  int32_t time;
  uint32_t status;
  int32_t cap_group;
  uint32_t level;
  int32_t mode;
  uint32_t cwd;
  int32_t waiting_for;
  uint8_t pad92[4];
  int64_t offset;
  int32_t idle;
  char matchip[10][30];
  uint32_t notused1;
  int32_t data_active;
  uint32_t data;
  uint32_t next;
  uint32_t inbuffer;
  uint32_t buffer;
  uint32_t outbuffer;
  uint32_t handle;
  int32_t last_command;
  uint32_t options;
  uint32_t current_group;
  char tagline[34];
  char last_ident[14];
  uint32_t last_host;
  int32_t logoff_time;
  int32_t last_login;
  int32_t last_logout;
  uint32_t num_logins;
  uint32_t num_uploads;
  uint32_t num_downloads;
  uint32_t auth;
  uint32_t quota;
  uint64_t cwd_devid;
  uint32_t files_up_login;
  uint32_t remote_slave;
  uint32_t notused3;
  uint32_t seconds_up_login;
  uint32_t files_down_login;
  uint8_t pad564[4];
  uint64_t data_restart;
  uint32_t seconds_down_login;
  uint32_t sitecust;
  uint64_t bytes_up_login;
  uint64_t bytes_down_login;
  uint64_t notused4[4];
  uint32_t netused8[8];
};

struct quota_disk {
  int64_t offset;
  int32_t dirty;
  int32_t ref_count;
  uint32_t daily;
  uint8_t pad20[4];
  uint64_t bytes_down;
  uint64_t bytes_up;
  int32_t ratio;
  uint32_t time_limit;
  uint32_t next;
  uint32_t files_up;
  uint32_t files_down;
  uint32_t seconds_up;
  uint32_t seconds_down;
  uint32_t nuked_files;
  uint64_t nuked_bytes;
  uint32_t got_nuked_files;
  uint8_t pad84[4];
  uint64_t got_nuked_bytes;
  uint32_t files_up_day;
  uint8_t pad100[4];
  uint64_t bytes_up_day;
  uint32_t seconds_up_day;
  uint32_t highest_files_up_day;
  uint64_t highest_bytes_up_day;
  uint32_t times_topup_day;
  uint32_t files_down_day;
  uint64_t bytes_down_day;
  uint32_t seconds_down_day;
  uint32_t highest_files_down_day;
  uint64_t highest_bytes_down_day;
  uint32_t times_topdown_day;
  uint32_t files_up_week;
  uint64_t bytes_up_week;
  uint32_t seconds_up_week;
  uint32_t highest_files_up_week;
  uint64_t highest_bytes_up_week;
  uint32_t times_topup_week;
  uint32_t files_down_week;
  uint64_t bytes_down_week;
  uint32_t seconds_down_week;
  uint32_t highest_files_down_week;
  uint64_t highest_bytes_down_week;
  uint32_t times_topdown_week;
  uint32_t files_up_month;
  uint64_t bytes_up_month;
  uint32_t seconds_up_month;
  uint32_t highest_files_up_month;
  uint64_t highest_bytes_up_month;
  uint32_t times_topup_month;
  uint32_t files_down_month;
  uint64_t bytes_down_month;
  uint32_t seconds_down_month;
  uint32_t highest_files_down_month;
  uint64_t highest_bytes_down_month;
  uint32_t times_topdown_month;
  int32_t time_on_day;
  int32_t time_on_week;
  int32_t time_on_month;
  int32_t time_on_alltime;
  int32_t last_nuked;
  uint32_t login_times;
  int32_t num_active_retr;
  int32_t num_active_stor;
  uint8_t pad324[4];
  int64_t credits;
  uint64_t notused1[4];
  uint32_t notused5[9];
  uint8_t pad404[4];
};

void dbutil_user_encode(const user_record *rec, unsigned char *buf);  // 664 bytes out, the session slots zero
void dbutil_user_decode(const unsigned char *buf, user_record *rec);  // 664 bytes in, the session slots skipped
void dbutil_quota_encode(const quota_node *q, unsigned char *buf);    // 408 bytes out, runtime fields zero
void dbutil_quota_decode(const unsigned char *buf, quota_node *q);    // 408 bytes in, runtime fields cleared
// The first fault of a stored record (a name, password or pattern not ended within its field, a
// value out of its range), or null when sound; an all-zero record is a gap.
const char *dbutil_user_fault(const unsigned char *buf);   // 664 bytes
const char *dbutil_quota_fault(const unsigned char *buf);  // 408 bytes
// Checks every record of a file with fault; the first damaged one is named on the console
// under tag ("user", "quota"): 0 when all pass, -1 otherwise. Nothing is written.
int dbutil_check_records(int fd, off_t size, size_t record_size, const char *(*fault)(const unsigned char *),
                         const char *tag, const char *path);

int dbutil_open_private(const char *path, int *created);         // open rw, create mode 0600; fd or -1
int dbutil_create_private(const char *path);                     // create/truncate for writing, mode 0600; fd or -1
ssize_t dbutil_pread(int fd, void *buf, size_t len, off_t pos);  // full read: bytes read (short only at EOF), -1 error
int dbutil_pwrite(int fd, const void *buf, size_t len, off_t pos);  // whole write: 0 ok, -1 error

// Old layouts of the user and quota files. Results: DB_CURRENT (nothing to do), DB_UPGRADED
// (the path now holds the current layout, the old file kept as "<path>.old"; reopen it),
// DB_REFUSED (a message was printed; the file is left as it is), DB_DECLINED (the operator said no).
enum db_result { DB_CURRENT = 0, DB_UPGRADED = 1, DB_REFUSED = -1, DB_DECLINED = -2 };
// The old record size a file of size bytes holds: the current size, an old one, or -1 when no
// layout fits or two fit and their stored offsets do not settle it.
int db_layout(int fd, int64_t size, const int *sizes, int count, int offset_at);
db_result db_check_login(const char *path, int64_t size, int fd);
db_result db_check_quota(const char *path, int64_t size, int fd);
db_result db_upgrade_login(const char *path, int old_size, int fd);
db_result db_upgrade_quota(const char *path, int old_size, int fd);
// Writes data to a file beside path, keeps the old file as "<path>.old" and renames the new one
// over path: DB_UPGRADED, or DB_REFUSED after a message with path untouched.
db_result db_replace_file(const char *path, const std::vector<unsigned char> &data, const char *open_failed,
                          const std::string &opened);
