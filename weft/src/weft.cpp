// Handles, the handle list, event dispatch and the poll cycle.
#include "weft_core.h"
#include "weft_pipe.h"
#include "weft_timers.h"
#include "weft_tls.h"
#include "weft_udp.h"
#include "weft_wgroup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Set at the start of each weft_poll() and again after the wait; code in between uses it instead
// of asking the clock.
time_t weft_global_time = 0;
// Nonzero makes the next weft_poll() return without waiting. That call resets it.
int weft_force_loop = 0;
FILE *weft_trace_fp = nullptr;
// New handles go in at the head, so the list starts with the newest until connections_cycle()
// turns it.
connection_t *weft_handles = nullptr;

namespace {

connection_t *handles_tail = nullptr;
std::vector<connection_t *> purge_list;  // handles that may need closing or releasing
int capped_count = 0;                    // handles with rate_out_capped set

// One poll cycle's set: a slot per descriptor (handles sharing a descriptor
// share its slot), or per handle that is processed without waiting.
struct poll_slot {
  connection_t *head, *tail;  // handles on this slot, in list order
  int pidx;                   // index into pfds, -1 for none
  bool forced;                // process even when nothing is ready
};
std::vector<pollfd> pfds;
std::vector<poll_slot> slots;
std::vector<int> fd_slot;        // descriptor -> slot in this cycle
// A stamp that differs from cycle_stamp marks the fd_slot entry as old, so neither table has to be
// cleared for each cycle.
std::vector<unsigned> fd_stamp;  // cycle that fd_slot[fd] belongs to
unsigned cycle_stamp = 0;
int forced_slots = 0;  // slots served without readiness this cycle

// A TLS socket ends with a lingering close: the peer may still send (TLS 1.3
// session tickets, its close_notify) and unread bytes at close() would make the
// kernel reset the connection, cutting what the peer has not read yet. The
// socket is shut for writing and read to its end, for a few seconds at most.
struct lingering {
  int fd;
  time_t until;
};
std::vector<lingering> lingers;
size_t linger_first = 0;  // index in pfds of the first lingering socket this cycle
constexpr int kLingerSeconds = 5;
// Beyond this many waiting sockets, linger_close() closes at once instead of holding more
// descriptors.
constexpr size_t kLingerMax = 512;

// Reads and drops what the socket holds: true once it is at its end or failed.
bool linger_drain(int fd) {
  char buf[4096];
  // At most 64 times 4096 bytes, 262144 in all, are taken per call, so a peer that keeps sending
  // cannot hold up the cycle.
  for (int turn = 0; turn < 64; turn++) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    // 0 is the peer's end. A wait code means more may still come, and any other error means there
    // is nothing left to wait for.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

void linger_close(int fd) {
  // Closes at once when the connection is already broken or the peer is done. Otherwise the
  // descriptor passes to the lingers list, and the handle must forget it.
  if (shutdown(fd, SHUT_WR) < 0 || linger_drain(fd) || lingers.size() >= kLingerMax) {
    close(fd);
    return;
  }
  lingers.push_back(lingering{fd, weft_global_time + kLingerSeconds});
}

void linger_poll_add() {
  // The lingering sockets follow the handles' entries, so lingers[i] is polled at
  // pfds[linger_first + i].
  linger_first = pfds.size();
  for (const lingering &l : lingers) pfds.push_back(pollfd{l.fd, POLLIN, 0});
}

// Has to run after poll() in the same cycle as linger_poll_add(), before anything reorders the
// list. It also runs when nothing was ready, as that is how the time limit takes effect.
void linger_pass() {
  size_t kept = 0;
  for (size_t i = 0; i < lingers.size(); i++) {
    lingering l = lingers[i];
    size_t at = linger_first + i;
    // A timer handler can close a TLS handle after the set was built. Its socket then has no entry
    // in pfds, counts as not ready and is simply kept.
    bool ready = at < pfds.size() && pfds[at].fd == l.fd && pfds[at].revents;
    if ((ready && linger_drain(l.fd)) || weft_global_time >= l.until) {
      close(l.fd);
      continue;
    }
    // Survivors move down over the closed entries, so the list is packed in one pass and keeps its
    // order.
    lingers[kept++] = l;
  }
  lingers.resize(kept);
}

void linger_drop_all() {
  for (const lingering &l : lingers) close(l.fd);
  lingers.clear();
}

// poll() reports hang-ups and errors without being asked. They count as ready for reading and for
// writing, so the next read or write meets the error and handles it.
constexpr short kReadyIn = POLLIN | POLLHUP | POLLERR | POLLNVAL;
constexpr short kReadyOut = POLLOUT | POLLHUP | POLLERR | POLLNVAL;

void slot_add(connection_t *c, short events, bool forced) {
  // The links are built anew for each cycle; an old one would tie the handle to a chain of the
  // last cycle.
  c->poll_next = nullptr;
  int fd = c->socket;
  if (fd >= 0 && events) {
    if (static_cast<size_t>(fd) >= fd_stamp.size()) {
      // Grows with 64 to spare, so descriptor 10 makes room up to 73. New stamps are 0, which is
      // never a current cycle.
      fd_stamp.resize(static_cast<size_t>(fd) + 64, 0);
      fd_slot.resize(static_cast<size_t>(fd) + 64, 0);
    }
    if (fd_stamp[fd] == cycle_stamp) {
      poll_slot &s = slots[fd_slot[fd]];
      // Handles on one descriptor share a single entry that asks for everything any of them wants.
      pfds[s.pidx].events |= events;
      s.tail->poll_next = c;
      s.tail = c;
      // A slot counts as forced once, however many of its handles ask for it; process_all() uses
      // the number to know when to stop.
      if (forced && !s.forced) {
        s.forced = true;
        forced_slots++;
      }
      return;
    }
    fd_stamp[fd] = cycle_stamp;
    fd_slot[fd] = static_cast<int>(slots.size());
    pfds.push_back(pollfd{fd, events, 0});
    slots.push_back(poll_slot{c, c, static_cast<int>(pfds.size()) - 1, forced});
    forced_slots += forced;
    return;
  }
  // Without a descriptor or events there is nothing to poll, but the handle still needs a slot to
  // be served.
  slots.push_back(poll_slot{c, c, -1, forced});
  forced_slots += forced;
}

bool slot_readable(const poll_slot &s) {
  // The event must also have been asked for: a hang-up on an entry polled only for output does not
  // count as readable.
  return s.pidx >= 0 && (pfds[s.pidx].events & POLLIN) && (pfds[s.pidx].revents & kReadyIn);
}

bool slot_writable(const poll_slot &s) {
  return s.pidx >= 0 && (pfds[s.pidx].events & POLLOUT) && (pfds[s.pidx].revents & kReadyOut);
}

// Adds one handle to the set; returns true when it must be processed without waiting.
bool build_one(connection_t *c) {
  if (c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT || c->soft_closed || c->want_mode == NET_WANT_CLOSE)
    weft_purge_mark(c);
  // A softly closed handle was marked for purge() too, but goes on being polled, because its queue
  // still has to drain.
  if (c->type == WEFT_TYPE_NONE || c->status == ST_DISCONNECT || c->want_mode == NET_WANT_CLOSE) return false;

  short ev = 0;
  bool force = false;
  // A TLS call that stopped half-way says which direction it needs, which may be the opposite of
  // what the handle is doing: a write can wait for input.
  switch (c->want_mode) {
    case NET_NEG_WANT_READ:
    case NET_READ_WANT_READ:
    case NET_WRITE_WANT_READ: ev |= POLLIN; break;
    case NET_NEG_WANT_WRITE:
    case NET_READ_WANT_WRITE:
    case NET_WRITE_WANT_WRITE: ev |= POLLOUT; break;
    default: break;
  }
  switch (c->status) {
    case ST_PENDING:
    case ST_LISTEN:
      if (c->socket < 0 || c->type != WEFT_TYPE_SOCKET)
        force = true;  // failed creations, new files, pipes and UDP sockets
      else if (!c->disable_read)
        ev |= POLLIN | POLLOUT;
      break;
    case ST_CONNECTED:
    case ST_BUFFERFULL:
    case ST_READBUFFERFULL:
      if (weft_io_read_allowed(c)) {
        ev |= POLLIN;
        if (c->use_ssl && tls_pending(c)) force = true;  // decrypted bytes wait inside TLS, unseen by poll
      }
      // A full state asks for output even with an empty buffer, since process_working() flushes in
      // those states and so gets the handle out of them.
      if (c->outbuffer > 0 || c->status != ST_CONNECTED) ev |= POLLOUT;
      break;
    case ST_RESUMEREAD:
      // The read was put off by the program and not by the socket, so it runs without waiting for
      // new input.
      force = true;
      if (c->outbuffer > 0) ev |= POLLOUT;
      break;
    // The pipe's data is over and only the exit status is missing; until it is known the handle
    // takes no slot.
    case ST_WANTRETURN: force = pipe_status_known(c) != 0; break;
    default: break;
  }
  if (c->socket < 0) ev = 0;
  // A handle that wants nothing now stays out of the set and costs nothing in the walk.
  if (ev || force) slot_add(c, ev, force);
  return force;
}

void set_up(connection_t *c) {
  // One second back, so a time taken within the same second comes to 1 and not 0.
  c->time_start = weft_global_time - 1;
  weft_io_settle(c);
}

// An outgoing connect or an accepted socket tested ready.
void socket_pending(connection_t *c, const poll_slot &s) {
  // The creation failed earlier and left its reason in error_code; it is reported from the cycle,
  // where events are expected.
  if (c->socket < 0) {
    c->status = ST_DISCONNECT;
    weft_purge_mark(c);
    weft_event_errno(c, WEFT_CONNECTION_LOST, c->error_code);
    return;
  }
  bool rd = slot_readable(s), wr = slot_writable(s);
  if (!rd && !wr) return;
  int err = 0;
  socklen_t len = sizeof err;
  // The result of a non-blocking connect is found in SO_ERROR. An accepted socket that is writable
  // has no connect behind it, so the system call is spared.
  if (!(c->accepted && wr) && getsockopt(c->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
  if (err) {
    c->error_code = err;
    c->status = ST_DISCONNECT;
    weft_purge_mark(c);
    weft_trace(c, "connect failed: %d\n", err);
    weft_event_errno(c, WEFT_CONNECTION_LOST, err);
    return;
  }
  // Readable alone does not show that the connection is up; the handle stays pending until it can
  // write.
  if (!wr) return;
  c->status = ST_CONNECTED;
  set_up(c);
  weft_trace(c, "connected\n");
  // With TLS armed, WEFT_CONNECTION_CONNECTED is held back. A client starts its handshake here, a
  // server at the first byte that arrives, and tls_succeeded() sends the event afterwards.
  if (c->want_ssl == 1)
    tls_connected(c);
  else if (c->want_ssl != 2)
    weft_event(c, WEFT_CONNECTION_CONNECTED, 0, nullptr);
}

// Flush and read of a working handle.
void process_working(connection_t *c, poll_slot &s) {
  bool udp = c->type == WEFT_TYPE_UDP;
  if ((c->outbuffer > 0 || c->status == ST_BUFFERFULL || c->status == ST_READBUFFERFULL) && slot_writable(s)) {
    // Handles on one UDP socket share these bits. The first one to flush clears POLLOUT, so those
    // after it on the slot do not take the same readiness again.
    if (udp) pfds[s.pidx].revents &= static_cast<short>(~POLLOUT);
    weft_io_flush(c);
    // The flush may have found the peer gone, or its handler may have closed the handle.
    if (c->status == ST_DISCONNECT || c->type == WEFT_TYPE_NONE) return;
  }
  if (c->status == ST_RESUMEREAD) {
    weft_io_read(c);
    return;
  }
  // Bytes already decrypted inside TLS leave the socket itself silent, so they count as input too.
  if (!slot_readable(s) && !(c->use_ssl && tls_pending(c))) return;
  // One read serves the whole socket, and its datagrams are meant for several handles, so the
  // others on this slot must not read again for the same readiness.
  if (udp) pfds[s.pidx].revents &= static_cast<short>(~kReadyIn);
  // The first byte decides between TLS and failure and must be seen before any ordinary read takes
  // it from the socket.
  if (c->type == WEFT_TYPE_SOCKET && c->want_ssl == 2)
    tls_first_byte(c);
  else
    weft_io_read(c);
}

void process_one(connection_t *c, poll_slot &s) {
  // Tested again although build_one() did so: the handler of another handle may have ended this
  // one since.
  if (c->type == WEFT_TYPE_NONE || c->status == ST_NONE || c->status == ST_DISCONNECT || c->want_mode == NET_WANT_CLOSE)
    return;
  // A stalled TLS call comes before the status: just that call is repeated once its direction is
  // ready, and nothing else is tried on the session until then.
  switch (c->want_mode) {
    case NET_NEG_WANT_READ:
    case NET_NEG_WANT_WRITE: tls_poll_step(c, slot_readable(s), slot_writable(s)); return;
    case NET_READ_WANT_READ:
      if (slot_readable(s)) weft_io_read(c);
      return;
    case NET_READ_WANT_WRITE:
      if (slot_writable(s)) weft_io_read(c);
      return;
    case NET_WRITE_WANT_READ:
      if (slot_readable(s)) weft_io_flush(c);
      return;
    case NET_WRITE_WANT_WRITE:
      if (slot_writable(s)) weft_io_flush(c);
      return;
    default: break;
  }
  switch (c->status) {
    case ST_LISTEN:
      if (c->type != WEFT_TYPE_SOCKET) return;
      if (c->socket < 0) {
        c->status = ST_DISCONNECT;
        weft_purge_mark(c);
        weft_event_errno(c, WEFT_CONNECTION_LOST, c->error_code);
      } else if (slot_readable(s)) {
        // The connection itself is left for the handler to accept. As long as it does not, the
        // socket stays readable and the event comes again in each cycle.
        weft_event(c, WEFT_CONNECTION_NEW, 0, nullptr);
      }
      return;
    case ST_PENDING:
      switch (c->type) {
        case WEFT_TYPE_SOCKET: socket_pending(c, s); return;
        case WEFT_TYPE_FILE:
          if (c->socket < 0) {
            c->status = ST_DISCONNECT;
            weft_purge_mark(c);
            weft_event_errno(c, WEFT_FILE_FAILED, c->error_code);
          } else {
            // Connected before the event, so the handler can already write.
            c->status = ST_CONNECTED;
            set_up(c);
            weft_event(c, WEFT_FILE_OPEN, 0, nullptr);
            // A file that its handler set to go out by sendfile() starts in this
            // cycle rather than the next: a file is always ready.
            if (c->type == WEFT_TYPE_FILE && c->status == ST_CONNECTED && c->binary && c->splice &&
                weft_io_read_allowed(c))
              weft_io_read(c);
          }
          return;
        case WEFT_TYPE_PIPE:
          if (c->socket < 0) {
            c->status = ST_DISCONNECT;
            weft_purge_mark(c);
            if (c->error_code)
              weft_event_errno(c, WEFT_PIPE_FAILED, c->error_code);
            else
              weft_event(c, WEFT_PIPE_FAILED, 0, const_cast<char *>("fork failed"));
          } else {
            c->status = ST_CONNECTED;
            set_up(c);
            weft_event(c, WEFT_PIPE_RUNNING, 0, nullptr);
            if (c->outbuffer > 0 && (c->status == ST_CONNECTED || c->status == ST_BUFFERFULL)) {
              weft_log_line("[io] Connected, with data, setting READBUFFERFULL\n");
              c->status = ST_READBUFFERFULL;
            }
          }
          return;
        case WEFT_TYPE_UDP:
          if (c->socket < 0) {
            c->status = ST_DISCONNECT;
            weft_purge_mark(c);
            weft_event_errno(c, WEFT_CONNECTION_LOST, c->error_code);
          } else {
            c->status = ST_CONNECTED;
            set_up(c);
            weft_event(c, WEFT_CONNECTION_CONNECTED, 0, nullptr);
          }
          return;
        default: return;
      }
    case ST_WANTRETURN:
      if (c->type == WEFT_TYPE_PIPE && pipe_status_known(c)) {
        // Ended before the event: weft_close_now() would otherwise send WEFT_PIPE_EXIT again,
        // without the exit code.
        c->status = ST_DISCONNECT;
        weft_purge_mark(c);
        weft_event(c, WEFT_PIPE_EXIT, pipe_exit_code(c), nullptr);
      }
      return;
    case ST_CONNECTED:
    case ST_BUFFERFULL:
    case ST_READBUFFERFULL:
    case ST_RESUMEREAD: process_working(c, s); return;
    default: return;
  }
}

// Serves the slots that poll() found ready and the forced ones; ready is
// how many there are, so the walk ends at the last of them.
void process_all(int ready) {
  for (size_t i = 0; i < slots.size() && ready > 0; i++) {
    poll_slot &s = slots[i];
    // A slot that is neither ready nor forced does not count towards ready.
    if (!s.forced && (s.pidx < 0 || !pfds[s.pidx].revents)) continue;
    ready--;
    // The replies of one slot's handlers go out together.
    weft_gather_begin();
    // A handler may close handles of this chain. They are only marked then and released in
    // purge(), so poll_next can still be read after the call.
    for (connection_t *c = s.head; c; c = c->poll_next) process_one(c, s);
    weft_gather_end();
  }
}

// Searches the whole list, so it is called only for handles whose purge_queued is set.
void purge_remove(connection_t *c) {
  auto it = std::find(purge_list.begin(), purge_list.end(), c);
  if (it != purge_list.end()) purge_list.erase(it);
  c->purge_queued = 0;
}

// Closes and releases what the cycle finished.
void purge() {
  if (purge_list.empty()) return;
  std::vector<connection_t *> work, waiting;
  // Closing sends events, and their handlers may close further handles, which land in purge_list;
  // the loop goes on until no new ones come.
  while (!purge_list.empty()) {
    work.swap(purge_list);
    purge_list.clear();
    // Flags are cleared before any handler runs, so a handle ended in this pass can be queued
    // anew. If it is released later in the same pass, connections_release() takes it out of the
    // new list.
    for (connection_t *c : work) c->purge_queued = 0;
    for (connection_t *c : work) {
      // An immediate close wins over a graceful one and does not wait for queued output.
      if (c->type != WEFT_TYPE_NONE && c->want_mode == NET_WANT_CLOSE)
        weft_close_now(c);
      else if (c->type != WEFT_TYPE_NONE && (c->status == ST_DISCONNECT || c->soft_closed))
        weft_close(c);
      if (c->type == WEFT_TYPE_NONE) {
        connections_release(c);
      } else if (c->soft_closed && c->status != ST_DISCONNECT && c->want_mode != NET_WANT_CLOSE) {
        // A graceful close waits for its queue: look again next cycle.
        if (c->purge_queued) purge_remove(c);
        waiting.push_back(c);
      }
    }
    work.clear();
  }
  // Put back only after the loop; queued inside it, a handle that waits for its peer would keep
  // the loop running for ever.
  for (connection_t *c : waiting) {
    if (!c->purge_queued) {
      c->purge_queued = 1;
      purge_list.push_back(c);
    }
  }
}

// Handles held back by an output cap that is released now.
void cap_pass() {
  // Spares the walk over all handles when none is held back.
  if (capped_count <= 0) return;
  for (connection_t *c = weft_handles; c; c = c->next) {
    if (c->rate_out_capped && c->status >= ST_PENDING && c->status <= ST_BUFFERFULL && wgroup_out_allowed(c)) {
      // Released before the event, so a handler that writes into the cap again can set the mark
      // once more.
      weft_set_capped(c, 0);
      weft_event(c, WEFT_BUFFER_EMPTY, 0, nullptr);
    }
  }
}

void unlink_handle(connection_t *c) {
  // Single forward stores, so that the child reaper always walks a whole list.
  if (c->prev)
    c->prev->next = c->next;
  else
    weft_handles = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    handles_tail = c->prev;
}

void free_record(connection_t *c) {
  // Keeps the count right for a handle that dies while held back; otherwise cap_pass() would walk
  // the list for nothing from then on.
  if (c->rate_out_capped) capped_count--;
  free(c->buffer);
  free(c->obuffer);
  free(c);
}

}  // namespace

// A weak symbol: a program that defines its own weft_userinput() replaces it at link time. This
// one ignores all events of handles without a handler.
int weft_userinput(weft_t, void *, int, int, char *) __attribute__((weak));
int weft_userinput(weft_t, void *, int, int, char *) { return 0; }

// ---- handle records ----

connection_t *connections_new(int type, void *user_data, int weft_flags) {
  // Zeroed memory is the starting state of all fields not set below, such as want_mode, use_ssl
  // and the links.
  auto c = static_cast<connection_t *>(calloc(1, sizeof(connection_t)));
  if (!c) {
    weft_log_fatal("connections_new: malloc:", 1);
    return nullptr;
  }
  c->buffer = static_cast<char *>(calloc(1, weft_buffer_size + 1));  // +1: room for a NUL
  c->obuffer = static_cast<char *>(calloc(1, weft_buffer_size));
  if (!c->buffer || !c->obuffer) {
    weft_log_fatal("connections_new: buffer area malloc:", 1);
    free(c->buffer);
    free(c->obuffer);
    free(c);
    return nullptr;
  }
  c->inbuffer_size = static_cast<int>(weft_buffer_size);
  c->outbuffer_size = static_cast<int>(weft_buffer_size);
  c->return_code = -1;
  // 0 would be a valid descriptor, so no socket has to be -1.
  c->socket = -1;
  c->type = type;
  c->status = ST_PENDING;
  c->user_data = user_data;
  c->trace = (weft_flags & WEFT_FLAG_TRACE) ? 1 : 0;
  // Only sockets get the default output limit; for the other types the field is 0.
  c->outbuffer_limit = type == WEFT_TYPE_SOCKET ? weft_default_outlimit : 0;
  // Goes in at the head, so a handle made by a handler is not met by a list walk already under
  // way.
  c->next = weft_handles;
  if (weft_handles)
    weft_handles->prev = c;
  else
    handles_tail = c;
  weft_handles = c;
  weft_trace(c, "new handle, type %d\n", type);
  return c;
}

connection_t *connections_adopt(int fd, int type, void *user_data) {
  // On failure the result is null and fd is left open, so it still belongs to the caller.
  if (fd < 0 || sockets_nonblock(fd) < 0) return nullptr;
  connection_t *c = connections_new(type, user_data, 0);
  if (!c) return nullptr;
  c->socket = fd;
  // The descriptor is already open and in use, so the handle skips ST_PENDING and no connected
  // event is sent for it.
  c->status = ST_CONNECTED;
  c->time_start = weft_global_time - 1;
  return c;
}

// Every list and queue that may still name the handle has to let go of it before free_record(). It
// neither closes the socket nor sends an event; weft_close_now() has to come first.
void connections_release(connection_t *c) {
  if (!c) return;
  if (c->purge_queued) purge_remove(c);
  weft_trace(c, "released\n");
  weft_io_gather_drop(c);
  weft_io_unlink(c);
  if (c->pid > 0) pipe_release(c);
  unlink_handle(c);
  free_record(c);
}

// Moves the head to the tail, so A B C becomes B C A. Slots are built in list order, and this way
// no handle is always served first.
void connections_cycle() {
  connection_t *first = weft_handles;
  if (!first || !first->next) return;
  weft_handles = first->next;
  weft_handles->prev = nullptr;
  first->next = nullptr;
  first->prev = handles_tail;
  handles_tail->next = first;
  handles_tail = first;
}

void weft_drop_all(connection_t *keep) {
  connection_t *c = weft_handles;
  while (c) {
    // Read before the record is freed.
    connection_t *next = c->next;
    if (c != keep) {
      // Lets handles go without events, close alerts or flushing; queued output is lost.
      c->status = ST_DISCONNECT;
      tls_drop(c);
      // A descriptor that keep uses too has to stay open.
      if (c->socket >= 0 && (!keep || c->socket != keep->socket)) close(c->socket);
      c->socket = -1;
      if (c->purge_queued) purge_remove(c);
      unlink_handle(c);
      free_record(c);
    }
    c = next;
  }
  linger_drop_all();
  weft_io_drop_relay();
  weft_io_gather_clear();
}

// ---- events ----

void weft_event(connection_t *c, int event, int size, char *line) {
  weft_handler_t h = c->event_handler ? c->event_handler : weft_userinput;
  weft_trace(c, "event %d, size %d\n", event, size);
  // While this is nonzero, weft_close() and weft_disconnect() only leave a mark. The record
  // therefore stays valid after the handler returns, even if it closed its own handle.
  c->in_event++;
  weft_gather_begin();
  h(c, c->user_data, event, size, line);
  c->in_event--;
  weft_gather_end();
}

// The handler gets the errno value as size and its text as line.
void weft_event_errno(connection_t *c, int event, int err) { weft_event(c, event, err, strerror(err)); }

void weft_fail_now(connection_t *c, int err) {
  c->error_code = err;
  // The status comes before the event, so the later close in purge() is silent and the handler
  // hears of the failure once.
  c->status = ST_DISCONNECT;
  weft_purge_mark(c);
  weft_event_errno(c, WEFT_CONNECTION_LOST, err);
}

void weft_purge_mark(connection_t *c) {
  // The flag keeps a handle from standing in the list twice, which would release it twice.
  if (!c->purge_queued) {
    c->purge_queued = 1;
    purge_list.push_back(c);
  }
}

int weft_close_code(int type) {
  switch (type) {
    case WEFT_TYPE_FILE: return WEFT_FILE_CLOSED;
    case WEFT_TYPE_PIPE: return WEFT_PIPE_EXIT;
    default: return WEFT_CONNECTION_CLOSED;
  }
}

// Closes without waiting for outbuffer, and leaves the record for purge() to release, so callers
// may still look at the handle afterwards.
void weft_close_now(connection_t *c) {
  if (c->type == WEFT_TYPE_NONE) return;
  weft_trace(c, "close\n");
  weft_io_gather_drop(c);  // what was written before the close goes out first
  // Has to be read before tls_end(), which clears both use_ssl and ctx.
  bool tls_on = c->type == WEFT_TYPE_SOCKET && c->use_ssl && c->ctx;
  // The close alert needs the socket, so it goes out before the socket is shut or closed.
  tls_end(c);
  c->want_mode = NET_WANT_NONE;
  if (c->socket >= 0) {
    if (tls_on)
      linger_close(c->socket);
    else if (c->type != WEFT_TYPE_UDP || !udp_shared(c))
      close(c->socket);
    c->socket = -1;
  }
  c->outbuffer = 0;
  c->outbuffer_start = 0;
  c->inbuffer = 0;
  // A handle already in ST_DISCONNECT had its end reported by whoever set that status, so no
  // closed event follows.
  bool was_disconnect = c->status == ST_DISCONNECT;
  c->status = ST_DISCONNECT;
  if (!was_disconnect) weft_event(c, weft_close_code(c->type), 0, nullptr);
  // Cleared only after the event: the handler still sees the type, and weft_close_code() needs it.
  // From here on the record counts as dead.
  c->type = WEFT_TYPE_NONE;
  c->status = ST_NONE;
  c->soft_closed = 0;
  c->want_mode = NET_WANT_NONE;
  weft_purge_mark(c);
}

void weft_set_capped(connection_t *c, int capped) {
  capped = capped ? 1 : 0;
  // Only a real change moves capped_count, so setting the same value twice does no harm.
  if (c->rate_out_capped != capped) {
    capped_count += capped ? 1 : -1;
    c->rate_out_capped = capped;
  }
}

void weft_trace(connection_t *c, const char *format, ...) {
  if (!c || !c->trace) return;
  va_list ap;
  va_start(ap, format);
  if (weft_trace_fp) {
    fprintf(weft_trace_fp, "%p: ", static_cast<void *>(c));
    vfprintf(weft_trace_fp, format, ap);
  } else {
    weft_log_trace(c, format, ap);
  }
  va_end(ap);
}

// ---- start and stop ----

int weft_init() {
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // As many descriptors as the hard limit allows (an unlimited one is not settable).
    if (rl.rlim_cur < rl.rlim_max) {
      rlim_t was = rl.rlim_cur;
      rl.rlim_cur = rl.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
        // With a soft limit of 1024 and an unlimited hard one, the first try may be refused; then
        // 1048576 is tried and after that 4096. The old limit wins if it is higher, so the limit
        // never goes down.
        rl.rlim_cur = std::max<rlim_t>(was, 1048576);
        if (rl.rlim_max != RLIM_INFINITY) rl.rlim_cur = std::min(rl.rlim_cur, rl.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &rl) < 0) {
          rl.rlim_cur = std::max<rlim_t>(was, 4096);
          setrlimit(RLIMIT_NOFILE, &rl);
        }
      }
    }
  }
  weft_global_time = time(nullptr);
  int r = tls_init();
  // The negative code of tls_init() is passed on, and the timers are not started then.
  if (r < 0) return r;
  timers_init();
  return 0;
}

void weft_free() {
  while (weft_handles) {
    connection_t *c = weft_handles;
    if (c->type != WEFT_TYPE_NONE) {
      // Marks the end as known, so that no closed event reaches a program that is shutting down.
      c->status = ST_DISCONNECT;
      weft_close_now(c);
    }
    // Takes the head off the list, which is what ends this loop.
    connections_release(c);
  }
  purge_list.clear();
  linger_drop_all();
  weft_io_drop_relay();
  weft_io_gather_clear();
  timers_free();
  tls_free();
  wgroup_free_all();
  if (weft_trace_fp) fclose(weft_trace_fp);
  weft_trace_fp = nullptr;
}

// ---- the cycle ----

int weft_poll(int utimeout, int stimeout) {
  struct timeval wait;
  wait.tv_sec = stimeout > 0 ? stimeout : 0;
  wait.tv_usec = utimeout > 0 ? utimeout : 0;
  // Whole seconds are moved over: a utimeout of 2500000 with stimeout 0 becomes 2 seconds and
  // 500000 microseconds.
  wait.tv_sec += wait.tv_usec / 1000000;
  wait.tv_usec %= 1000000;
  bool forced = false;
  if (weft_force_loop) {
    weft_force_loop = 0;
    wait.tv_sec = wait.tv_usec = 0;
    forced = true;
  }
  weft_global_time = time(nullptr);

  pfds.clear();
  slots.clear();
  forced_slots = 0;
  // When the counter wraps to 0, old stamps could match again, so all are reset and counting
  // restarts at 1, leaving 0 for never used.
  if (++cycle_stamp == 0) {
    std::fill(fd_stamp.begin(), fd_stamp.end(), 0u);
    cycle_stamp = 1;
  }
  for (connection_t *c = weft_handles; c; c = c->next)
    if (build_one(c)) forced = true;
  // Handles served without readiness must not wait for the others, so poll() only takes a look.
  if (forced) wait.tv_sec = wait.tv_usec = 0;
  linger_poll_add();

  timers_wait(&wait);
  struct timespec ts;
  ts.tv_sec = wait.tv_sec;
  ts.tv_nsec = wait.tv_usec * 1000;
  int n = ppoll(pfds.data(), pfds.size(), &ts, nullptr);
  // Saved at once, because the timer handlers that run next may change errno.
  int err = errno;
  weft_gather_begin();
  timers_run();
  weft_gather_end();
  if (n < 0) {
    // A signal is no failure; all that was due for serving is found again by the next call.
    if (err == EINTR || err == EAGAIN) return 0;
    weft_log_line("************************************************\n");
    errno = err;
    weft_log_syscall("select: ");
    return -1;
  }
  // The wait may have lasted seconds, and the time limits below need the present time.
  weft_global_time = time(nullptr);
  if (!lingers.empty()) linger_pass();
  // A slot both ready and forced is counted twice: the walk may go on a
  // little further than needed, never less far.
  if (n == 0) {
    if (forced) process_all(forced_slots);
    purge();
    cap_pass();
    // 1 tells the caller that no descriptor was ready, even if forced slots were served; 0 means
    // there was activity or a signal, -1 a failed poll.
    return 1;
  }
  process_all(n + forced_slots);
  purge();
  // The order is turned only after a cycle with real activity, and after purge(), so that a dead
  // handle is not moved.
  connections_cycle();
  cap_pass();
  return 0;
}

void io_force_loop() { weft_force_loop = 1; }

// ---- handle access ----

weft_handler_t weft_set_handler(weft_t node, weft_handler_t event_handler) {
  if (!node) return nullptr;
  weft_handler_t old = node->event_handler;
  node->event_handler = event_handler;
  return old;
}

weft_handler_t weft_get_handler(weft_t node) {
  // Gives the handler that weft_event() would really call, so the result is not null even for a
  // null node.
  if (!node || !node->event_handler) return weft_userinput;
  return node->event_handler;
}

void weft_set_userdata(weft_t node, void *user_data) {
  if (node) node->user_data = user_data;
}

void *weft_get_userdata(weft_t node) { return node ? node->user_data : nullptr; }

weft_t weft_find(weft_visitor_t user_function, void *arg1, void *arg2) {
  // The visitor returns 0 to stop at a handle, which is then the result. It must not release
  // handles, as the walk goes on from the one it was given.
  for (connection_t *c = weft_handles; c; c = c->next)
    if (c->status != ST_DISCONNECT && user_function(c, arg1, arg2) == 0) return c;
  return nullptr;
}

void weft_close(weft_t node) {
  if (!node || node->type == WEFT_TYPE_NONE) return;
  // The handler's caller still uses the handle, so the close is left to purge() at the end of the
  // cycle.
  if (node->in_event > 0) {
    node->soft_closed = 1;
    weft_purge_mark(node);
    return;
  }
  bool can_drain = node->socket >= 0 &&
                   (node->status == ST_PENDING || node->status == ST_CONNECTED || node->status == ST_BUFFERFULL ||
                    node->status == ST_READBUFFERFULL || node->status == ST_RESUMEREAD);
  // Queued output goes out first. purge() calls this again each cycle until the queue is empty or
  // the handle has failed.
  if (node->outbuffer > 0 && can_drain) {
    node->soft_closed = 1;
    weft_purge_mark(node);
    return;
  }
  node->soft_closed = 0;
  weft_close_now(node);
}

void weft_disconnect(weft_t node) {
  if (!node || node->type == WEFT_TYPE_NONE) return;
  if (node->in_event > 0) {
    // Unlike weft_close(), this does not wait for the output queue: process_one() skips the handle
    // from now on and purge() closes it.
    node->want_mode = NET_WANT_CLOSE;
    weft_purge_mark(node);
    return;
  }
  weft_close_now(node);
}

int weft_fileno(weft_t node) { return node ? node->socket : -1; }

int weft_gettype(weft_t node) { return node ? node->type : 0; }

int weft_isconnected(weft_t node) {
  // A handle in ST_SSL_NEG or ST_RESUMEREAD does not count as connected here.
  return node && node->type == WEFT_TYPE_SOCKET &&
         (node->status == ST_CONNECTED || node->status == ST_BUFFERFULL || node->status == ST_READBUFFERFULL);
}

void weft_want_select(weft_t node, int want) {
  if (node) node->want_mode = want;
}

void weft_trace_file(const char *name) {
  if (!name) return;
  // Opened to append and closed on exec, so a started program does not inherit it. If the open
  // fails, the trace goes on into the old file.
  FILE *f = fopen(name, "ae");
  if (!f) return;
  if (weft_trace_fp) fclose(weft_trace_fp);
  weft_trace_fp = f;
  fprintf(f, "\nWeFT trace file started\n");
  setvbuf(f, nullptr, _IOLBF, 0);
}

void weft_enable_trace(weft_t node) {
  if (!node) return;
  // Set first, or weft_trace() would drop the message; weft_disable_trace() clears it last for the
  // same reason.
  node->trace = 1;
  weft_trace(node, "trace enabled\n");
}

void weft_disable_trace(weft_t node) {
  if (!node) return;
  weft_trace(node, "trace disabled\n");
  node->trace = 0;
}
