// Temporary directories and files for the foundation module tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

// Small file helpers that read, write and probe whole files in binary, and a directory type that
// lends its path to a test and deletes it when it goes out of scope.
inline std::string found_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void found_write(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline bool found_exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

// A fresh directory under /tmp, removed with its contents at the end.
struct found_tmpdir {
  std::string path;
  found_tmpdir() {
    char tmpl[] = "/tmp/davadezu-test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char *p = mkdtemp(tmpl);
    if (p) path = p;
  }
  ~found_tmpdir() {
    // The path stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      if (system(cmd.c_str()) != 0) {}
    }
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};
