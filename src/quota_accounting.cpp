// Period resets and idle kicks. The transfer counters are not kept yet, so
// there is nothing to reset; the reset requests are dropped.
#include "quota.h"

#include <ctime>

#include "global.h"
#include "log.h"
#include "socket.h"
#include "weft.h"

void quota_top_clear() {}

namespace {

// Kicks the first session silent for more than useridle seconds; 0 after a kick.
int quota_timecheck_sub(weft_t node, void *clock, void *) {
  if (weft_get_handler(node) != login_handler) return 1;
  login_node *t = static_cast<login_node *>(weft_get_userdata(node));
  if (!t || t->remote_slave || t->sitecust || !t->handle) return 1;
  time_t now = *static_cast<time_t *>(clock);
  if (now - t->idle <= server_useridle) return 1;
  consolef("[timecheck] considering %p/%s as idle, booting.\n", static_cast<void *>(t), t->user);
  t->logoff_time = now;
  log_user("%s idle kicked off %s", t->user, ctime(&t->logoff_time));
  weft_printf(t->handle, "421-Your idle count is reached.\r\n");
  socket_number(t, 421, nullptr);
  login_exit(t);
  return 0;
}

}  // namespace

void quota_timecheck() {
  if (server_useridle <= 0) return;
  time_t now = weft_global_time ? weft_global_time : time(nullptr);
  while (weft_find(quota_timecheck_sub, &now, nullptr)) {
  }
}
