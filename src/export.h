// Export of the account database to "users.txt" and import back from it.
// Results: 0, or -1 when it failed (after a console line).
#pragma once
#include <cstdint>

int export_users();                  // -x: write users.txt; 0, or -1 when it failed
int import_users();                  // -i: add the users of users.txt; 0, or -1 when something failed
uint64_t my_atoq(const char *text);  // unsigned 64-bit decimal value of a text
