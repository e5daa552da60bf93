// Sorting one directory's entries.
#include "dirlist_child.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

enum order { NONE, NAME, NAME_CASE, DATE, SIZE };

// At most one key survives: name beats date, and date beats size. DIRLIST_SORT_CASE counts only
// together with name, so date, size and case together give DATE, and case alone gives NONE.
order choose(int flags, bool *reverse) {
  if (flags & DIRLIST_SORT_NAME) flags &= ~(DIRLIST_SORT_DATE | DIRLIST_SORT_SIZE);
  if (flags & DIRLIST_SORT_DATE) flags &= ~(DIRLIST_SORT_SIZE | DIRLIST_SORT_CASE);
  if (flags & DIRLIST_SORT_SIZE) flags &= ~DIRLIST_SORT_CASE;
  *reverse = (flags & DIRLIST_SORT_REVERSE) != 0;
  if (flags & DIRLIST_SORT_NAME) return (flags & DIRLIST_SORT_CASE) ? NAME_CASE : NAME;
  if (flags & DIRLIST_SORT_DATE) return DATE;
  if (flags & DIRLIST_SORT_SIZE) return SIZE;
  return NONE;
}

// Whether a comes before b in the chosen order, before reversing.
bool before(order o, const file_t *a, const file_t *b) {
  switch (o) {
    case NAME: return strcmp(a->name.c_str(), b->name.c_str()) < 0;
    case NAME_CASE: return strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
    // Larger values come first, so unreversed the latest date or the biggest size leads.
    case DATE: return a->date > b->date;
    case SIZE: return a->size > b->size;
    default: return false;
  }
}

void sort_range(order o, bool reverse, file_t **first, file_t **last) {
  // Reversing swaps the arguments instead of negating the result; negated, two equal entries would
  // each come before the other, which std::sort does not allow.
  if (reverse)
    std::sort(first, last, [o](const file_t *a, const file_t *b) { return before(o, b, a); });
  else
    std::sort(first, last, [o](const file_t *a, const file_t *b) { return before(o, a, b); });
}

}  // namespace

void dirlist_child_sort(int flags, file_t **entries, int count) {
  if (!entries || count < 2) return;
  bool reverse;
  order o = choose(flags, &reverse);
  if (o == NONE) return;
  file_t **end = entries + count;
  // Entries of type 2 go in front, and each part is sorted by itself, so reversing never moves
  // them behind the rest.
  if (flags & DIRLIST_SORT_DIRFIRST) {
    file_t **mid = std::stable_partition(entries, end, [](const file_t *f) { return f->type == 2; });
    if (mid != entries && mid != end) {
      sort_range(o, reverse, entries, mid);
      sort_range(o, reverse, mid, end);
      return;
    }
  }
  sort_range(o, reverse, entries, end);
}
