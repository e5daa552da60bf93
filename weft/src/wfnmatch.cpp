// Glob matching with *, ?, bracket expressions and backslash escapes.
//
// Iterative matcher that remembers only the last star: on a mismatch the
// star takes one more character and matching resumes after it. Chunks
// between stars have fixed length, so the earliest fit of each chunk is
// always best and earlier stars never need to be revisited; the cost is
// bounded by pattern length times string length.
#include "weft_wfnmatch.h"

namespace {

enum { BR_MATCH, BR_NOMATCH, BR_INVALID };

inline unsigned char fold(unsigned char c, int flags) {
  return ((flags & FNM_CASEFOLD) && c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

// p points after "["; on BR_MATCH or BR_NOMATCH *end is set past the closing "]".
// BR_INVALID (no closing "]", or "/" as a member with FNM_PATHNAME) does not
// depend on the tested character.
int bracket(const char *p, unsigned char test, int flags, const char **end) {
  bool negate = false;
  if (*p == '!' || *p == '^') {
    negate = true;
    p++;
  }
  bool found = false;
  bool first = true;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ']' && !first) break;
    first = false;
    if (c == '\\' && !(flags & FNM_NOESCAPE)) c = static_cast<unsigned char>(*++p);
    if (!c) return BR_INVALID;
    p++;
    if (c == '/' && (flags & FNM_PATHNAME)) return BR_INVALID;
    unsigned char lo = fold(c, flags), hi = lo;
    if (p[0] == '-' && p[1] && p[1] != ']') {
      p++;
      unsigned char c2 = static_cast<unsigned char>(*p);
      if (c2 == '\\' && !(flags & FNM_NOESCAPE)) c2 = static_cast<unsigned char>(*++p);
      if (!c2) return BR_INVALID;
      p++;
      if (c2 == '/' && (flags & FNM_PATHNAME)) return BR_INVALID;
      hi = fold(c2, flags);
    }
    if (lo <= test && test <= hi) found = true;
  }
  *end = p + 1;
  return found != negate ? BR_MATCH : BR_NOMATCH;
}

}  // namespace

int wfnmatch(const char *pattern, const char *string, int flags) {
  const bool pathname = flags & FNM_PATHNAME;
  const char *p = pattern;
  const char *s = string;
  const char *star_p = nullptr;  // pattern just after the last star run
  const char *star_s = nullptr;  // where that star's match currently ends

  auto leading_period = [&](const char *at) {
    return *at == '.' && (flags & FNM_PERIOD) && (at == string || (pathname && at[-1] == '/'));
  };

  for (;;) {
    unsigned char pc = static_cast<unsigned char>(*p);
    unsigned char sc = static_cast<unsigned char>(*s);
    bool ok = false;
    const char *next_p = p + 1;

    if (pc == '*') {
      if (!leading_period(s)) {
        while (*p == '*') p++;
        if (!*p) {
          // Trailing star: the rest of the string, within one path part.
          if (!pathname || (flags & FNM_LEADING_DIR)) return 0;
          for (const char *r = s; *r; r++)
            if (*r == '/') return 1;
          return 0;
        }
        star_p = p;
        star_s = s;
        continue;
      }
    } else if (pc == '\0') {
      if (!sc || ((flags & FNM_LEADING_DIR) && sc == '/')) return 0;
    } else if (!sc) {
      // The pattern needs a character: no later start can supply one.
      return 1;
    } else if (pc == '?') {
      ok = !(pathname && sc == '/') && !leading_period(s);
    } else if (pc == '[') {
      if (!(pathname && sc == '/') && !leading_period(s)) {
        int r = bracket(p + 1, fold(sc, flags), flags, &next_p);
        if (r == BR_INVALID) return 1;
        ok = r == BR_MATCH;
      }
    } else if (pc == '\\' && !(flags & FNM_NOESCAPE)) {
      unsigned char ec = static_cast<unsigned char>(p[1]);
      if (!ec) return 1;
      ok = fold(ec, flags) == fold(sc, flags);
      next_p = p + 2;
    } else {
      ok = fold(pc, flags) == fold(sc, flags);
    }

    if (ok) {
      p = next_p;
      s++;
      // A matched "/" fixes where the path part ends: no star before it can move.
      if (pathname && sc == '/') star_p = nullptr;
      continue;
    }
    if (!star_p || !*star_s || (pathname && *star_s == '/')) return 1;
    star_s++;
    s = star_s;
    p = star_p;
  }
}
