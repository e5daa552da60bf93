// Top-ten tables. Until the rebuild lands the tables stay empty.
#include "tops.h"

void user_top() {}
