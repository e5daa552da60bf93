// Glob matching of file names and paths.
#pragma once

// Same values and spelling as <fnmatch.h>, so both headers may be included.
#ifndef FNM_PATHNAME
#define FNM_PATHNAME (1 << 0)
#endif
#ifndef FNM_NOESCAPE
#define FNM_NOESCAPE (1 << 1)
#endif
#ifndef FNM_PERIOD
#define FNM_PERIOD (1 << 2)
#endif
#ifndef FNM_LEADING_DIR
#define FNM_LEADING_DIR (1 << 3)
#endif
#ifndef FNM_CASEFOLD
#define FNM_CASEFOLD (1 << 4)
#endif

int wfnmatch(const char *pattern, const char *string, int flags);  // 0 match, 1 no match
