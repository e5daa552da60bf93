// File handles: opening with an optional whole-file write lock, and the
// Blowfish-CFB64 cipher of encrypted file handles.
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* is the file cipher's format
#include "weft_core.h"
#include "weft_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Starting vector of every file key.
constexpr unsigned char kFileVector[8] = {0x3c, 0x91, 0x5a, 0xe7, 0x08, 0xb4, 0x6d, 0x22};

// The whole file, from its start to any end, write-locked without waiting.
// The lock belongs to the open file, not to the process, so that a second
// writer of the same file is refused inside this process too; it conflicts
// with the record locks of other processes as well.
int lock_whole(int fd) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = 0;
  return fcntl(fd, F_OFD_SETLK, &fl);
}

void cfb64(connection_t *c, char *buf, int len, int enc) {
  auto p = reinterpret_cast<unsigned char *>(buf);
  BF_cfb64_encrypt(p, p, len, &c->bf_key, c->bf_ivec, &c->bf_num, enc);
}

}  // namespace

weft_t weft_open(const char *file, int flags, int modes, int weft_flags, void *user_data) {
  if (!file) return nullptr;
  connection_t *c = connections_new(WEFT_TYPE_FILE, user_data, weft_flags);
  if (!c) return nullptr;
  // Non-blocking from the start: an open of a FIFO never stalls the cycle.
  int fd = open(file, flags | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC, modes);
  int err = errno;
  if (fd >= 0 && (weft_flags & WEFT_FLAG_EXCLUSIVE) && lock_whole(fd) < 0) {
    err = errno;
    weft_trace(c, "lock of %s refused: %d\n", file, err);
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    c->error_code = err;
    if (!(weft_flags & WEFT_FLAG_FULFILL)) {
      c->status = ST_DISCONNECT;
      weft_purge_mark(c);
      errno = err;
      return nullptr;
    }
    weft_force_loop = 1;  // WEFT_FILE_FAILED in the next cycle
    return c;
  }
  c->socket = fd;
  weft_trace(c, "opened %s\n", file);
  return c;
}

void weft_ssl_setkey(weft_t node, const unsigned char *key, int len) {
  if (!node) return;
  weft_ssl_clearkey(node);
  if (!key) return;
  BF_set_key(&node->bf_key, len, key);
  memcpy(node->bf_ivec, kFileVector, sizeof node->bf_ivec);
  node->bf_num = 0;
}

void weft_ssl_clearkey(weft_t node) {
  if (!node) return;
  memset(&node->bf_key, 0xFF, sizeof node->bf_key);
  memset(&node->bf_key, 0, sizeof node->bf_key);
}

int file_ssl_set(connection_t *c) {
  if (c->type != WEFT_TYPE_FILE) return -5;
  c->use_ssl = 1;
  return 1;
}

void file_decrypt(connection_t *c, char *buf, int len) {
  if (len > 0) cfb64(c, buf, len, BF_DECRYPT);
}

void file_encrypt(connection_t *c, char *buf, int len) {
  if (len > 0) cfb64(c, buf, len, BF_ENCRYPT);
}
