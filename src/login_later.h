// Entry points that the session code calls in modules not in the tree yet.
// login_later.cpp holds weak stand-ins; each module's own definition
// replaces its stand-in when it lands.
#pragma once
#include "weft.h"

struct login_node;
struct data_node;
struct sitecust_exec;

// Data connections.
void data_close(data_node *node);      // closes a data connection and frees it
void data_connected(data_node *node);  // starts the work of a connected data connection

// Remote relay.
void remote_release(login_node *t);  // ends the session's relay connection

// Custom SITE commands.
int sitecust_site_do(login_node *t, char *args);  // -1 when no custom command has that name
void sitecust_exit(sitecust_exec *sc);            // ends a running command of an ended session
void sitecust_disable_read(sitecust_exec *sc);    // the client's queue is full: hold the output
void sitecust_enable_read(sitecust_exec *sc);     // and resume it

// Listing helpers.
void dirlist_cancel(weft_t node);  // drops the answers still due to a handle
