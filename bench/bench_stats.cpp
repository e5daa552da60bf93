// The statistics work: the top-ten rebuild over 10,000 user and quota records
// (which runs inside the housekeeping pass and so stalls the loop while it
// runs), and SITE TOPUP answered per second by a session on a socket pair.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "weft_core.h"
#include "dbutil.h"
#include "global.h"
#include "login.h"
#include "quota.h"
#include "site.h"
#include "tops.h"
#include "user.h"
#include "weft.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

constexpr int USERS = 10000;

// Writes the user and quota files straight: USERS users with varied counters.
bool write_files(const std::string &users, const std::string &quotas) {
  FILE *u = fopen(users.c_str(), "wb"), *q = fopen(quotas.c_str(), "wb");
  if (!u || !q) return false;
  for (int i = 0; i < USERS; i++) {
    user_record r{};
    snprintf(r.user, sizeof r.user, "u%05d", i);
    snprintf(r.tagline, sizeof r.tagline, "tagline of user %d", i);
    r.offset = static_cast<int64_t>(i) * USER_RECORD_SIZE;
    unsigned char ub[USER_RECORD_SIZE];
    dbutil_user_encode(&r, ub);
    fwrite(ub, 1, sizeof ub, u);
    quota_node n{};
    n.offset = static_cast<int64_t>(i) * QUOTA_RECORD_SIZE;
    uint64_t k = (static_cast<uint64_t>(i) * 2654435761u) % 1000003;
    n.bytes_up_day = k << 10;
    n.bytes_down_day = (k * 7 % 1000003) << 10;
    n.bytes_up_week = n.bytes_up_month = n.bytes_up = (k * 3 % 1000003) << 12;
    n.bytes_down_week = n.bytes_down_month = n.bytes_down = (k * 5 % 1000003) << 12;
    n.seconds_up_day = n.seconds_down_day = static_cast<uint32_t>(k % 900 + 1);
    unsigned char qb[QUOTA_RECORD_SIZE];
    dbutil_quota_encode(&n, qb);
    fwrite(qb, 1, sizeof qb, q);
  }
  return fclose(u) == 0 && fclose(q) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/davadezu-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, users = dir + "/users.dat", quotas = dir + "/quota.dat";
  global_set_default();
  server_userfile = strdup(users.c_str());
  server_quotafile = strdup(quotas.c_str());
  if (!write_files(users, quotas) || user_open() != 0 || quota_open() != 0) {
    fprintf(stderr, "could not make the account files in %s\n", dir.c_str());
    return 1;
  }

  std::vector<double> rebuild;
  for (int run = 0; run < 15; run++) {
    auto t0 = clock_type::now();
    user_top();
    rebuild.push_back(ms_since(t0));
  }
  printf("top-ten rebuild over %d user and quota records: %.2f ms (median of %zu; target under 20 ms)\n", USERS,
         median(rebuild), rebuild.size());

  // SITE TOPUP on a session whose control connection is one end of a socket pair.
  weft_init();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 1;
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  static login_node session;
  session.handle = connections_adopt(sv[0], WEFT_TYPE_SOCKET, &session);
  session.status = LOGIN_ST_LOGGEDIN;
  const char *const args[] = {"TOPUP", "TOPUP D", "TOPUP W", "TOPUP A"};
  for (const char *word : args) {
    int answered = 0;
    size_t bytes = 0;
    auto t0 = clock_type::now();
    while (ms_since(t0) < 1000) {
      std::string line = word;
      login_site(&session, line.data());
      char buf[65536];
      ssize_t n;
      do {
        weft_poll(0, 0);
        while ((n = read(sv[1], buf, sizeof buf)) > 0) bytes += static_cast<size_t>(n);
      } while (weft_queued(session.handle) > 0);
      answered++;
    }
    double secs = ms_since(t0) / 1000.0;
    printf("SITE %-8s answered per second: %.0f (%.0f bytes each)\n", word, answered / secs,
           static_cast<double>(bytes) / answered);
  }
  user_close();
  quota_quit();
  std::string rm = "rm -rf '" + dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
