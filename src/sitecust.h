// Custom SITE commands from the sitecust blocks.
#pragma once

constexpr int SITECUST_TEXT = 1;
constexpr int SITECUST_EXEC = 2;

// One configured command, newest first.
struct sitecust {
  char *name;         // owned: the SITE word, any case
  int type;           // SITECUST_TEXT or SITECUST_EXEC
  char *exec;         // owned: file to show or program to run
  char *desc;         // owned: help text
  int flags;          // UF_ bits needed; 0 everybody
  char *spec;         // argument specification as configured (not owned), parsed by the SITE side
  sitecust *next;
};

extern sitecust *site_cust_head;

void sitecust_add(char *name, char *type, char *exec, char *desc, int flags, char *args);  // owns name, exec, desc
void sitecust_free();                        // frees every command
sitecust *sitecust_find(const char *name);   // by name, any case; or null
