// Upload-check rules.
#include "check.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "conf.h"
#include "log.h"
#include "weft_misc.h"

check_node *check_node_head = nullptr;

// The tester child comes with upload verification; until then nothing is tested.
void check_init() {}

static bool check_special(const char *exe) { return reinterpret_cast<uintptr_t>(exe) <= 2; }

void check_add(char *ext, char *prog, int ret) {
  check_node *rule = static_cast<check_node *>(calloc(1, sizeof(check_node)));
  if (!rule) {
    perror("Failed to get memory for new entry");
    exit(-1);
  }
  rule->ext = ext;
  rule->exe = prog;
  if (prog && !mystrccmp(prog, "FREE")) {
    free(prog);
    rule->exe = CHECK_EXE_FREE;
  } else if (prog && !mystrccmp(prog, "NOCHECK")) {
    free(prog);
    rule->exe = CHECK_EXE_NOCHECK;
  } else if (prog && !mystrccmp(prog, "INTERNAL")) {
    free(prog);
    rule->exe = CHECK_EXE_INTERNAL;
  }
  rule->ret = ret;
  rule->next = check_node_head;
  check_node_head = rule;
}

void check_free() {
  consolef("[check] releasing check_node's\n");
  while (check_node_head) {
    check_node *rule = check_node_head;
    check_node_head = rule->next;
    if (!check_special(rule->exe)) free(rule->exe);
    free(rule->ext);
    free(rule);
  }
}
