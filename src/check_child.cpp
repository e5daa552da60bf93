// The tester child: its own poll loop, a ring of requests tested one at a
// time (CRC-32 or MD5 here, or a check program), and one reply line each.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "global.h"
#include "log.h"
#include "weft_misc.h"
#include "weft_own.h"

namespace {

constexpr size_t kBlock = 65536;
// The ring starts with no slots; the first growth makes 100, of which 99 can be filled because one
// stays empty.
constexpr size_t kGrow = 100;

// One queued request.
struct checkchild_t {
  std::string name;
  // Sent back at the start of the reply, so the parent can match it to its request.
  uint32_t id = 0;
  // 1 asks the built-in test for MD5, other values for CRC-32; check programs are not told.
  int type = 0;
  // Used only when a check program is started.
  int uid = -1, gid = -1;
};

// The ring: empty when start == end, full when the slot after end is start.
std::vector<checkchild_t> checkchild_circular_list;
// Both indexes wrap: with 100 slots, start 98 and end 1 the entries are 98, 99 and 0.
size_t checkchild_start = 0, checkchild_end = 0;
bool checkchild_busy = false;  // the entry at start is under test
weft_t parent_handle = nullptr;
bool checkchild_quit = false;
weft_t program_handle = nullptr;  // the running check program
time_t program_started = 0;

size_t capacity() { return checkchild_circular_list.size(); }

// Needs a ring that is not empty. The reference does not outlive a growth, which moves the entries
// to new storage.
checkchild_t &current() { return checkchild_circular_list[checkchild_start]; }

// Ends the current test. Each test must come here exactly once, after its reply: a second call
// would drop the next request untested.
void checkchild_releasenode() {
  if (checkchild_start == checkchild_end) {
    consolef("[checkchild] error, list is empty when we've called releasenode");
    return;
  }
  checkchild_t &e = current();
  consolef("[checkchild] Releasing %zu -> %u : %u : %s\n", checkchild_start, e.id, e.type, e.name.c_str());
  // The stored name goes here, so a pointer taken from it is dead afterwards.
  e = checkchild_t();
  checkchild_start = (checkchild_start + 1) % capacity();
  checkchild_busy = false;
  program_handle = nullptr;
  consolef("[checkchild] current NULL");
}

// Grows the ring in order: the entries from start on move to the front.
bool checkchild_grow() {
  consolef("[checkchild] allocating space %zu nodes\n", capacity());
  // Built beside the old ring, so a failed allocation leaves that as it was.
  std::vector<checkchild_t> bigger;
  try {
    bigger.resize(capacity() + kGrow);
  } catch (const std::bad_alloc &) {
    return false;
  }
  size_t n = 0;
  // Wraps by the old capacity, so the swap has to wait. A full ring with start 40 and end 39
  // becomes entries 0 to 98 of 200 slots, end 99.
  for (size_t i = checkchild_start; i != checkchild_end; i = (i + 1) % capacity())
    bigger[n++] = std::move(checkchild_circular_list[i]);
  checkchild_circular_list.swap(bigger);
  checkchild_start = 0;
  checkchild_end = n;
  return true;
}

bool checkchild_addnode(uint32_t id, const char *path, int type, int uid, int gid) {
  // The test for no slots comes first, since the remainder by a capacity of 0 is undefined.
  if (capacity() == 0 || (checkchild_end + 1) % capacity() == checkchild_start)
    if (!checkchild_grow()) return false;
  checkchild_t &e = checkchild_circular_list[checkchild_end];
  try {
    // The name is the one step that can throw. It comes while end has not moved, so on failure the
    // ring holds no half-filled entry.
    e.name = path;
  } catch (const std::bad_alloc &) {
    return false;
  }
  e.id = id;
  e.type = type;
  e.uid = uid;
  e.gid = gid;
  consolef("[chechchild] adding %zu -> %u : %u : %s\n", checkchild_end, id, type, path);
  checkchild_end = (checkchild_end + 1) % capacity();
  return true;
}

void reply_failure(uint32_t id, int err, const char *text) {
  weft_printf(parent_handle, "%u!%d/%s\n", id, err, text ? text : "");
}

// Runs to the end before returning, so the poll loop reads no request meanwhile. The path points
// into the ring entry, which is why each way out releases the entry last.
void checkchild_test_int(uint32_t id, const char *path, int type) {
  weft_fd_owner fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.valid() && (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    // Set after the reset, because closing the descriptor may change errno.
    errno = EINVAL;  // only regular files are tested
  }
  if (!fd.valid()) {
    int err = errno;
    weft_printf(parent_handle, "%u!%d:%s\n", id, err, strerror(err));
    checkchild_releasenode();
    return;
  }
  time_t start = time(nullptr);  // the test's own duration, not the cycle's clock
  int rc;
  if (type == 1) {
    // 32 hex digits and the closing zero.
    char md5[33];
    rc = SFV_GetFileMD5(fd.get(), md5);
    if (rc == 0) weft_printf(parent_handle, "%u:%s\n", id, md5);
  } else {
    uint32_t crc = 0;
    rc = SFV_GetFileCRC(fd.get(), &crc);
    // Padded to eight digits: a CRC of 0x1F goes out as "0000001F".
    if (rc == 0) weft_printf(parent_handle, "%u:%08X\n", id, crc);
  }
  if (rc != 0) {
    int err = errno;
    weft_printf(parent_handle, "%u!%d:%s\n", id, err, strerror(err));
  }
  consolef("[checkchild] test %u, duration %ld\n", id, static_cast<long>(time(nullptr) - start));
  checkchild_releasenode();
}

int checkchild_ext_handler(weft_t handle, void *user_data, int event, int size, char *text) {
  // The request id travels inside the pointer value itself, as checkchild_test_ext packed it;
  // nothing is there to be freed.
  auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user_data));
  // Events of a program whose test is already released no longer match and are dropped, so they
  // cannot answer for the next request.
  if (handle != program_handle) return 0;
  switch (event) {
    case WEFT_PIPE_FAILED:
      consolef("[checkchild] %u failed. \n", id);
      reply_failure(id, size, text);
      checkchild_releasenode();
      break;
    case WEFT_PIPE_RUNNING:
      consolef("[checkchild] %u tester running. \n", id);
      // The time limit counts from here once the program runs, not from the attempt to start it.
      program_started = time(nullptr);
      break;
    case WEFT_PIPE_EXIT: {
      consolef("[checkchild] %u exit\n", id);
      // No exit code is known yet: it is asked for, and the entry stays current without a reply.
      if (size == -1) {
        weft_want_returncode(handle);
        break;
      }
      int sig = weft_exit_signal(handle);
      if (sig > 0) {  // a program ended by a signal gives no verdict
        consolef("[checkchild] %u killed by signal %d. \n", id, sig);
        std::string why = std::string("killed by signal ") + std::to_string(sig);
        reply_failure(id, sig, why.c_str());
      } else {
        consolef("[checkchild] %u exit -> %d. \n", id, size);
        // The exit code is the whole verdict: request 7 ending with 0 is answered "7:0".
        weft_printf(parent_handle, "%u:%d\n", id, size);
      }
      consolef("[checkchild] test %u, duration %ld.\n", id, static_cast<long>(time(nullptr) - program_started));
      checkchild_releasenode();
      break;
    }
    case WEFT_INPUT: consolef("[checkchild] %u -> '%s'\n", id, text ? text : ""); break;
    default: break;
  }
  return 0;
}

void checkchild_test_ext(uint32_t id, const char *path, const char *program, int uid, int gid) {
  consolef("executing '%s' '%s'\n", program, path);
  // Copies, because argv needs writable strings.
  std::string prog = program, file = path;
  char *argv[] = {prog.data(), file.data(), nullptr};
  // Set before the start, so checkchild_timeout never measures this program by the time of the one
  // before.
  program_started = time(nullptr);
  program_handle =
      weft_execve_as(argv, uid, gid, WEFT_FLAG_FULFILL, reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
  if (!program_handle) {
    reply_failure(id, ENOMEM, strerror(ENOMEM));
    checkchild_releasenode();
    return;
  }
  weft_set_handler(program_handle, checkchild_ext_handler);
}

void checkchild_processnode() {
  checkchild_t &e = current();
  consolef("[checkchild] current set to %u : %s\n", e.id, e.name.c_str());
  check_node *rule = nullptr;
  // The first matching rule wins. Without FNM_PATHNAME a "*" also spans slashes, so "*.zip"
  // matches "/a/b.zip".
  for (check_node *r = check_node_head; r; r = r->next) {
    if (r->ext && fnmatch(r->ext, e.name.c_str(), FNM_CASEFOLD) == 0) {
      rule = r;
      break;
    }
  }
  // exe holds either a small mark or a pointer to a program name; values up to 2 are never used as
  // text. A mark other than the internal one gets the failure reply below.
  if (rule && rule->exe == CHECK_EXE_INTERNAL) {
    checkchild_test_int(e.id, e.name.c_str(), e.type);
  } else if (rule && reinterpret_cast<uintptr_t>(rule->exe) > 2) {
    std::string path = e.name;  // the entry may go with the start failing at once
    checkchild_test_ext(e.id, path.c_str(), rule->exe, e.uid, e.gid);
  } else {
    reply_failure(e.id, ENOENT, "no test rule for this path");
    checkchild_releasenode();
  }
}

void checkchild_assign_current() {
  if (checkchild_start == checkchild_end) return;
  // Set before the test starts, because a test that ends at once clears it again; set afterwards,
  // it would stay on and stop the queue.
  checkchild_busy = true;
  checkchild_t &e = current();
  consolef("[checkchild] popped %zu -> %u : %u : %s\n", checkchild_start, e.id, e.type, e.name.c_str());
  checkchild_processnode();
}

// A program past the time limit is killed; its test has no verdict.
void checkchild_timeout() {
  // Only check programs have a limit, and 0 or less turns it off.
  if (!program_handle || server_checktimeout <= 0) return;
  if (time(nullptr) - program_started < server_checktimeout) return;
  uint32_t id = current().id;
  consolef("[checkchild] %u ran past %d seconds, killed\n", id, server_checktimeout);
  weft_t h = program_handle;
  // The handler goes first, so the kill cannot bring an exit event that answers and releases the
  // same request again.
  weft_set_handler(h, nullptr);
  weft_killprocess(h);
  weft_disconnect(h);
  reply_failure(id, ETIME, "ran past the time limit");
  checkchild_releasenode();
}

int checkchild_handler(weft_t, void *, int event, int, char *line) {
  switch (event) {
    case WEFT_PIPE_FAILED:
    // Losing the parent ends the loop in checkchild_init.
    case WEFT_PIPE_EXIT: checkchild_quit = true; break;
    case WEFT_INPUT:
      consolef("[checkchild] request '%s'\n", line ? line : "");
      checkchild_process(line);
      break;
    default: break;
  }
  return 0;
}

}  // namespace

// Queues one request: "7:0:100:100:/a/b:c" has path "/a/b:c", as only the first four colons
// divide. Returns 0, or -1 for a parse error, which is logged but not answered, or for lack of
// memory.
int checkchild_process(const char *line) {
  // id:type:uid:gid:path, the path to the end of the line
  std::string text = line ? line : "";
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  size_t at = 0;
  long field[4];
  for (long &f : field) {
    size_t colon = text.find(':', at);
    if (colon == std::string::npos || colon == at) {
      consolef("[checkchild] parse error '%s'\n", text.c_str());
      return -1;
    }
    char *end = nullptr;
    f = strtol(text.c_str() + at, &end, 10);
    // The number must reach right up to its colon: "12x:" is refused, "-1:" is taken.
    if (end != text.c_str() + colon) {
      consolef("[checkchild] parse error '%s'\n", text.c_str());
      return -1;
    }
    at = colon + 1;
  }
  std::string path = text.substr(at);
  auto id = static_cast<uint32_t>(field[0]);
  int type = static_cast<int>(field[1]);
  consolef("[checkchild] parsed '%u:%u:%s'\n", id, type, path.c_str());
  if (!checkchild_addnode(id, path.c_str(), type, static_cast<int>(field[2]), static_cast<int>(field[3]))) {
    if (parent_handle) weft_printf(parent_handle, "%u!12/Cannot allocate memory\n", id);
    return -1;
  }
  return 0;
}

int checkchild_init(weft_t handle, void *, void *) {
  consolef("[checkchild] running...\n");
  parent_handle = handle;
  weft_set_handler(handle, checkchild_handler);
  // Each turn reads events, then ends a late program, then starts a test if none runs, so a
  // request that arrives while idle starts in the same turn.
  while (!checkchild_quit) {
    weft_poll(0, 1);
    checkchild_timeout();
    if (!checkchild_busy) checkchild_assign_current();
  }
  // Requests still queued at this point are dropped without a reply.
  if (program_handle) weft_killprocess(program_handle);
  return 0;
}

// Continues from crc, so a file can be fed in blocks; 0 begins a new sum.
uint32_t SFV_MakeCRC32(uint32_t crc, const unsigned char *data, size_t length) {
  if (!data) return crc;
  return static_cast<uint32_t>(::crc32(crc, data, static_cast<uInt>(length)));
}

// Reads from the descriptor's present offset and leaves it open. The result is written only on
// success; -1 comes with errno set.
int SFV_GetFileCRC(int fd, uint32_t *crc) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  if (!buf) {
    errno = ENOMEM;
    return -1;
  }
  uint32_t value = 0;
  ssize_t n;
  while ((n = read(fd, buf.get(), kBlock)) > 0) value = SFV_MakeCRC32(value, buf.get(), static_cast<size_t>(n));
  if (n < 0) return -1;
  *crc = value;
  return 0;
}

int SFV_GetFileMD5(int fd, char out[33]) {
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kBlock]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!buf || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t n;
  while ((n = read(fd, buf.get(), kBlock)) > 0) EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
  if (n < 0) return -1;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An MD5 digest has 16 bytes, which the loop below and the caller's 33 characters count on.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16) {
    errno = EIO;
    return -1;
  }
  // Each call writes two digits and a zero that the next pair overwrites; the last zero lands in
  // out[32].
  for (unsigned i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02X", digest[i]);
  return 0;
}
