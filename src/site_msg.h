// Messages between users, the message wall and request directories.
// Results: handlers give 0 once they replied; walk callbacks give the count they add.
#pragma once

struct login_node;

int login_site_msg(login_node *t, char *args);          // MSG user text, or MSG alone: send, or read and purge
int login_site_wall(login_node *t, char *args);         // WALL text, or WALL alone: post, or show the wall
int login_site_request(login_node *t, char *args);      // REQUEST name, or REQUEST alone: make, or list
int login_site_fillrequest(login_node *t, char *args);  // REQFILLED name: a complete request becomes FILLED-

// Walk callbacks of fnmatch_func.
int site_request_sub(const char *path, void *login);    // one line of the request list: 1
int site_fillrequest_sub(const char *path, void *arg);  // one incomplete marker: 1
int site_fillrequest_dirs(const char *path,
                          void *arg);  // markers at the first level that has them; arg: site_fill_walk
struct site_fill_walk {
  int unreadable;  // directories the walk could not open
};
