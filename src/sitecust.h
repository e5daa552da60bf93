// Custom SITE commands from the sitecust blocks.
// Results: lookups give the command or null; sitecust_site_do gives -1 when no command has the
// name, else 0. Exception: sitecust_add ends the process when memory runs out.
#pragma once

constexpr int SITECUST_TEXT = 1;
constexpr int SITECUST_EXEC = 2;

// One configured command, newest first.
struct sitecust {
  char *name;  // owned: the SITE word, any case
  int type;    // SITECUST_TEXT or SITECUST_EXEC
  char *exec;  // owned: file to show or program to run
  char *desc;  // owned: help text
  int flags;   // UF_ bits needed; 0 everybody
  char *args;  // argument pattern as configured (not owned), parsed by the SITE side
  sitecust *next;
};

extern sitecust *site_cust_head;

void sitecust_add(char *name, char *type, char *exec, char *desc, int flags, char *args);  // owns name, exec, desc
void sitecust_free();                                                                      // frees every command
sitecust *sitecust_find(const char *name);                                                 // by name, any case; or null

// The session side. No command runs yet: every word is left to the caller's 500.
struct login_node;
struct sitecust_exec;                             // a running custom SITE command
int sitecust_site_do(login_node *t, char *args);  // -1 when no custom command has that name
void sitecust_exit(sitecust_exec *sc);            // ends a running command of an ended session
void sitecust_disable_read(sitecust_exec *sc);    // the client's queue is full: hold the output
void sitecust_enable_read(sitecust_exec *sc);     // and resume it
void sitecust_help(login_node *t);                // the custom commands' rows of the SITE HELP screen
