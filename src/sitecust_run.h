// Running custom SITE commands for a session: a TEXT command shows its file, an EXEC command
// runs its program as the user; either is relayed in one "200-" block.
// Results: sitecust_site_do gives -1 when no custom command has the name, else 0 once it
// replied or started the command; the rest return nothing.
#pragma once

#include "sitecust.h"

struct login_node;
struct sitecust_exec;  // a running custom SITE command

constexpr int SITECUST_MAX_LINES = 50;   // lines relayed of one command
constexpr int SITECUST_LINE_MAX = 1024;  // a longer output line is relayed in pieces of this size

int sitecust_site_do(login_node *t, char *args);  // -1 when no custom command has that name
// A command line that came while the command runs: kept, and answered after the end (1), or
// to be answered now (0: QUIT, which ends the command with the session).
int sitecust_hold(sitecust_exec *sc, const char *line);
int sitecust_hold_refusal(sitecust_exec *sc, void (*refusal)(login_node *t));  // the same for a malformed line
void sitecust_exit(sitecust_exec *sc);          // ends a running command of an ended session
void sitecust_disable_read(sitecust_exec *sc);  // the client's queue is full: hold the output
void sitecust_enable_read(sitecust_exec *sc);   // and resume it
void sitecust_help(login_node *t);              // the custom commands' rows of the SITE HELP screen
