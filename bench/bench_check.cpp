// Throughput of the tester's checksums on one file: "crc32 SECONDS" and "md5 SECONDS" lines, best of the runs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "check.h"

namespace {

double best_of(int runs, const char *path, bool md5) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
      perror(path);
      exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    uint32_t crc;
    char digest[33];
    int rc = md5 ? SFV_GetFileMD5(fd, digest) : SFV_GetFileCRC(fd, &crc);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    if (rc != 0) {
      perror("checksum");
      exit(1);
    }
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  printf("crc32 %.4f\n", best_of(runs, argv[1], false));
  printf("md5 %.4f\n", best_of(runs, argv[1], true));
  return 0;
}
