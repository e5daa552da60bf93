// A temporary directory with user and quota files for the account tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "global.h"
#include "login.h"
#include "quota.h"
#include "user.h"

// Sets up a private directory for each account test and offers helpers to read, write and check
// the files in it. SetUp only points the settings at the two paths; a test calls open_files before
// add_user, and TearDown closes and deletes everything. The le_ helpers then compare stored bytes
// field by field, independent of the host's byte order.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A missing file gives 0, the same as a file with no permission bits.
inline unsigned file_mode(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The setting must be null or heap memory, since the old value is freed. An empty value stores
// null, which user_pass takes as no quota file.
inline void set_setting(char *&setting, const std::string &value) {
  free(setting);
  setting = value.empty() ? nullptr : strdup(value.c_str());
}

// Each test gets its own directory and empty account files.
class AccountTest : public ::testing::Test {
 protected:
  std::string dir;
  std::string userfile;
  std::string quotafile;
  std::string olddir;

  void SetUp() override {
    char tmpl[] = "/tmp/davadezu-acct-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    olddir = cwd;
    userfile = dir + "/users.db";
    quotafile = dir + "/quota.db";
    // Defaults come first, so that the test's own paths are what remains.
    global_set_default();
    set_setting(server_userfile, userfile);
    set_setting(server_quotafile, quotafile);
  }

  void TearDown() override {
    quota_quit();
    if (user_isopen()) user_close();
    // Leaves the directory before it is removed, in case the test changed into it.
    if (chdir(olddir.c_str()) != 0) perror("chdir");
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }

  void open_files() {
    // A failed ASSERT leaves only this helper; the test itself goes on.
    ASSERT_EQ(user_open(), 0);
    ASSERT_EQ(quota_open(), 0);
  }

  // Adds a user with the given name and clear-text password; returns its offset.
  int64_t add_user(const char *name, const char *password = "secret", uint32_t level = 0) {
    user_record rec{};
    strncpy(rec.user, name, sizeof(rec.user) - 1);
    char buf[64] = {};
    strncpy(buf, password, sizeof(buf) - 1);
    // The fixed salt gives the same hash on every run. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    EXPECT_EQ(user_crypt(buf, "ab"), 0);
    memcpy(rec.pass, buf, sizeof(rec.pass) - 1);
    rec.level = static_cast<int32_t>(level);
    rec.num_logins = 3;
    EXPECT_EQ(user_addnew(&rec), 1);
    EXPECT_EQ(quota_addnew(&rec, 3), 0);
    return rec.offset;
  }
};

// Little-endian reads at an offset of a byte string.
inline uint64_t le_at(const std::string &b, size_t off, size_t len) {
  uint64_t v = 0;
  // Bytes 34 12 give 0x1234. The cast to unsigned char stops bytes from 0x80 up from extending
  // their sign. off + len must lie within b, and len is at most 8.
  for (size_t i = 0; i < len; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

// One little-endian field expected at an offset of a stored record.
struct le_field {
  size_t off, len;
  uint64_t want;
  const char *what;
};

inline void expect_le_fields(const std::string &b, std::initializer_list<le_field> fields) {
  // EXPECT goes on after a mismatch, so one run reports every wrong field.
  for (const le_field &f : fields) EXPECT_EQ(le_at(b, f.off, f.len), f.want) << f.what << " at " << f.off;
}
