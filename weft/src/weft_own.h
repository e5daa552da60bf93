// Owner types: each holds one descriptor, stream or directory and closes it when it goes.
// Results: close() gives what the system call gave (0, or -1/EOF with errno), 0 when nothing is held;
// weft_fdopen gives an empty owner on failure, errno set; weft_temp_file::create gives 0, or -1 with errno.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <unistd.h>

// A descriptor; -1 when none is held.
class weft_fd_owner {
 public:
  weft_fd_owner() = default;
  explicit weft_fd_owner(int fd) : fd_(fd) {}
  weft_fd_owner(const weft_fd_owner &) = delete;
  weft_fd_owner &operator=(const weft_fd_owner &) = delete;
  weft_fd_owner(weft_fd_owner &&o) noexcept : fd_(o.release()) {}
  weft_fd_owner &operator=(weft_fd_owner &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~weft_fd_owner() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int close() { return fd_ >= 0 ? ::close(release()) : 0; }

 private:
  int fd_ = -1;
};

// A pointer handle closed by Close; null when none is held.
template <class T, int (*Close)(T *)>
class weft_handle_owner {
 public:
  weft_handle_owner() = default;
  explicit weft_handle_owner(T *h) : h_(h) {}
  weft_handle_owner(const weft_handle_owner &) = delete;
  weft_handle_owner &operator=(const weft_handle_owner &) = delete;
  weft_handle_owner(weft_handle_owner &&o) noexcept : h_(o.release()) {}
  weft_handle_owner &operator=(weft_handle_owner &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~weft_handle_owner() { reset(); }
  T *get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  T *release() {
    T *h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(T *h = nullptr) {
    if (h_) Close(h_);
    h_ = h;
  }
  int close() { return h_ ? Close(release()) : 0; }

 private:
  T *h_ = nullptr;
};

using weft_file_owner = weft_handle_owner<FILE, fclose>;
using weft_dir_owner = weft_handle_owner<DIR, closedir>;

// A stream over the descriptor, which it then owns; with no descriptor or no stream the result
// holds nothing, the descriptor is closed and errno is what the failure set.
inline weft_file_owner weft_fdopen(weft_fd_owner fd, const char *mode) {
  if (!fd.valid()) return weft_file_owner();
  weft_file_owner f(fdopen(fd.get(), mode));
  if (!f) {
    int err = errno;
    fd.reset();
    errno = err;
    return f;
  }
  fd.release();
  return f;
}

// A temporary file made from a mkstemp pattern, removed when it goes unless kept
// (after it was renamed into place).
class weft_temp_file {
 public:
  weft_temp_file() = default;
  weft_temp_file(const weft_temp_file &) = delete;
  weft_temp_file &operator=(const weft_temp_file &) = delete;
  ~weft_temp_file() {
    file.reset();
    if (!path_.empty() && !kept_) unlink(path_.c_str());
  }
  // Makes the file ("XXXXXX" at the end of the pattern) and opens it as a stream in mode.
  // When the stream cannot be opened the file made stays named, to be removed.
  int create(const char *pattern, const char *mode) {
    std::string name = pattern;
    int fd = mkstemp(name.data());
    if (fd < 0) return -1;
    path_ = name;
    file = weft_fdopen(weft_fd_owner(fd), mode);
    return file ? 0 : -1;
  }
  const char *path() const { return path_.c_str(); }
  void keep() { kept_ = true; }

  weft_file_owner file;  // the open stream, if any; may be closed and reopened by the holder

 private:
  std::string path_;
  bool kept_ = false;
};
