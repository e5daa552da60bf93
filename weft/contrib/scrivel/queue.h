// The first-in-first-out queue of listing requests of one helper.
#pragma once
#include "dirlist.h"

#include <string>

struct queue_struct {
  int id = 0;  // unique per helper
  int flags = 0;
  std::string path;
  std::string precat;            // put before every listed name
  weft_t user_handle = nullptr;  // who asked; null: the answer is dropped
  void *user_data = nullptr;
  std::string stop_msg;                   // while a pipe listing streams: its "%u stop" line
  weft_handler_t streaming_to = nullptr;  // the handler that took ":0 -list follows"
  std::string tmpfile;                    // file mode: the listing file made for it, removed unless taken
  struct queue_struct *next = nullptr;
};

dirlist_queue_t *queue_new();                                   // empty request, null out of memory
void queue_append(dirlist_child_t *child, dirlist_queue_t *q);  // at the tail, counted
dirlist_queue_t *queue_pop(dirlist_child_t *child);             // oldest request unlinked, or null
void queue_free_all(dirlist_child_t *child);                    // drops every request unanswered
void dirlist_fail_all(dirlist_child_t *child);                  // each request fails at once, its file removed
void dirlist_unwatch(weft_t handle);                            // a request of handle is done
void dirlist_remove_files(dirlist_child_t *child);              // its directory of listing files goes
void dirlist_replace(dirlist_child_t *child);                   // a new helper in the place of one that ended
