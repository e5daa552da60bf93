// The first-in-first-out queue of listing requests of one helper.
#include "queue.h"

#include <new>

dirlist_queue_t *queue_new() { return new (std::nothrow) queue_struct(); }

void queue_append(dirlist_child_t *child, dirlist_queue_t *q) {
  q->next = nullptr;
  if (child->queue_tail)
    child->queue_tail->next = q;
  else
    child->queue_head = q;
  child->queue_tail = q;
  child->requests++;
}

dirlist_queue_t *queue_pop(dirlist_child_t *child) {
  dirlist_queue_t *q = child->queue_head;
  if (!q) return nullptr;
  child->queue_head = q->next;
  // When the last request leaves, the tail must go too, or the next append would write through a
  // pointer to a request its new owner may have deleted.
  if (!child->queue_head) child->queue_tail = nullptr;
  // From here the caller owns the request.
  q->next = nullptr;
  child->requests--;
  return q;
}

void queue_free_all(dirlist_child_t *child) {
  while (dirlist_queue_t *q = queue_pop(child)) delete q;
}
