// Custom SITE commands: the configured list.
#include "sitecust.h"

#include <cstdio>
#include <cstdlib>

#include "conf.h"
#include "weft_misc.h"

sitecust *site_cust_head = nullptr;

void sitecust_add(char *name, char *type, char *exec, char *desc, int flags, char *args) {
  int kind = 0;
  if (type && !mystrccmp(type, "TEXT")) kind = SITECUST_TEXT;
  if (type && !mystrccmp(type, "EXEC")) kind = SITECUST_EXEC;
  if (!kind) {
    free(name);
    free(exec);
    free(desc);
    return;
  }
  sitecust *sc = static_cast<sitecust *>(calloc(1, sizeof(sitecust)));
  if (!sc) {
    perror("Failed to get memory for a new entry");
    exit(-1);
  }
  sc->name = name;
  sc->type = kind;
  sc->exec = exec;
  sc->desc = desc;
  sc->flags = flags;
  sc->args = args;
  sc->next = site_cust_head;
  site_cust_head = sc;
}

void sitecust_free() {
  while (site_cust_head) {
    sitecust *sc = site_cust_head;
    site_cust_head = sc->next;
    free(sc->name);
    free(sc->exec);
    free(sc->desc);
    free(sc);
  }
}

sitecust *sitecust_find(const char *name) {
  for (sitecust *sc = site_cust_head; sc; sc = sc->next)
    if (name && !mystrccmp(sc->name, name)) return sc;
  return nullptr;
}

// Running commands and their help rows come with the command runner; until
// then no word is a custom command and nothing is ever running.
int sitecust_site_do(login_node *, char *) { return -1; }
void sitecust_exit(sitecust_exec *) {}
void sitecust_disable_read(sitecust_exec *) {}
void sitecust_enable_read(sitecust_exec *) {}
void sitecust_help(login_node *) {}
