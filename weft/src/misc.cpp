// Tokeniser, caseless compare, string copies and small text helpers.
#include "weft_misc.h"

#include "weft_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Cuts words out of text in place, copies and joins strings on the heap, and converts hex, URL
// escapes, dates and durations. misc_token_cut is the base of misc_digtoken and of the date
// parser, which checks its number words with parse_number; hexval serves hex and URL decoding
// alike. Text from malloc belongs to the caller, while the idle time and misc_pasv2port results
// sit in static buffers that the next call of the same function overwrites. This variable holds
// the separator that ended the last misc_digtoken word, or 0 when the text itself ended.
char misc_digtoken_optchar = 0;

// Overwrites the separator after the word with NUL, so the text must be writable and the word
// lives inside it. A whole run of separators is skipped at once: "a,,b" cut at "," gives "a" and
// then "b", never an empty word between them.
char *misc_token_cut(char **cursor, const char *separators, bool quotes, char *ended_by) {
  if (ended_by) *ended_by = 0;
  if (!cursor || !*cursor || !**cursor) return nullptr;
  if (!separators) separators = "";
  char *p = *cursor;
  const char *set = separators;
  p += strspn(p, set);
  // An opening quote makes the quote the only separator, so "a b" in quotes comes out as one word
  // without them, and a quoted empty text gives an empty word, not null.
  if (quotes && *p == '"' && !strchr(separators, '"')) {
    p++;
    set = "\"";
  }
  if (!*p) {
    *cursor = p;
    return nullptr;
  }
  char *token = p;
  p += strcspn(p, set);
  if (*p) {
    if (ended_by) *ended_by = *p;
    *p++ = '\0';
    p += strspn(p, set);
  }
  *cursor = p;
  return token;
}

char *misc_digtoken(char **string, const char *match) {
  return misc_token_cut(string, match, true, &misc_digtoken_optchar);
}

static inline unsigned char upper_ascii(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// Folds ASCII letters only. On a mismatch the result is the difference of the unfolded bytes: "a"
// against "B" gives 97 - 66 = 31.
int mystrccmp(const char *s1, const char *s2) {
  const unsigned char *a = reinterpret_cast<const unsigned char *>(s1);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s2);
  for (;; a++, b++) {
    if (upper_ascii(*a) != upper_ascii(*b)) return int(*a) - int(*b);
    if (!*a) return 0;
  }
}

char *mystrcpy(const char *s) {
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (!copy) {
    weft_log_fatal("mystrcpy()", 1);
    return nullptr;
  }
  memcpy(copy, s, n);
  return copy;
}

// Unlike mystrcpy, reports a failed allocation only through the null result.
char *misc_strdup(const char *s) {
  size_t n = strlen(s) + 1;
  char *copy = static_cast<char *>(malloc(n));
  if (copy) memcpy(copy, s, n);
  return copy;
}

static int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in place: byte n is written only after digits 2n and 2n+1 were read. Stops at the first
// character that is no hex digit, the NUL included, drops an odd last digit and adds no
// terminator, so the returned count is the only length.
int misc_hextobin(char *hex) {
  int n = 0;
  for (;;) {
    int hi = hexval(hex[2 * n]);
    if (hi < 0) break;
    int lo = hexval(hex[2 * n + 1]);
    if (lo < 0) break;
    hex[n++] = char(hi * 16 + lo);
  }
  return n;
}

// The buffer must hold 2 * len + 1 characters. Going from the last byte down keeps the bytes still
// to be read from being overwritten by the wider output.
char *misc_bintohex(char *bin, int len) {
  static const char digits[] = "0123456789abcdef";
  for (int i = len - 1; i >= 0; i--) {
    unsigned char b = static_cast<unsigned char>(bin[i]);
    bin[2 * i] = digits[b >> 4];
    bin[2 * i + 1] = digits[b & 15];
  }
  bin[len > 0 ? 2 * len : 0] = '\0';
  return bin;
}

// Parses digits only; -1 when the word is empty, not all digits or too long.
static long parse_number(const char *s, size_t len) {
  // Nine digits at most keep the value within a 32-bit long.
  if (len == 0 || len > 9) return -1;
  long v = 0;
  for (size_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Takes "Mon DD HH:MM" or "Mon DD YYYY" as local time; 0 stands for any failure.
time_t misc_getdate_at(const char *date, time_t now) {
  static const char *const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  if (!date) return 0;
  // The cutter writes NULs, so it gets a copy.
  std::string text = date;
  char *cursor = text.data();
  const char *word[3];
  size_t wlen[3];
  for (int i = 0; i < 3; i++) {
    word[i] = misc_token_cut(&cursor, " \t", false, nullptr);
    if (!word[i]) return 0;
    wlen[i] = strlen(word[i]);
  }
  if (*cursor) return 0;  // more than three words

  int mon = -1;
  if (wlen[0] == 3) {
    for (int m = 0; m < 12; m++) {
      if (upper_ascii(word[0][0]) == upper_ascii(months[m][0]) &&
          upper_ascii(word[0][1]) == upper_ascii(months[m][1]) && upper_ascii(word[0][2]) == upper_ascii(months[m][2]))
        mon = m;
    }
  }
  long day = parse_number(word[1], wlen[1]);
  if (mon < 0 || day < 1 || day > 31) return 0;

  struct tm now_tm;
  if (!localtime_r(&now, &now_tm)) return 0;
  struct tm tm = {};
  tm.tm_mon = mon;
  tm.tm_mday = int(day);
  // Lets mktime find out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  const char *colon = static_cast<const char *>(memchr(word[2], ':', wlen[2]));
  if (colon) {
    long hh = parse_number(word[2], size_t(colon - word[2]));
    long mm = parse_number(colon + 1, wlen[2] - size_t(colon - word[2]) - 1);
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return 0;
    tm.tm_hour = int(hh);
    tm.tm_min = int(mm);
    tm.tm_year = now_tm.tm_year;
    // A date with a clock time names no year, so a month more than five ahead of the current one
    // belongs to last year: in January (0), "Jul" (6) goes back a year and "Jun" (5) does not.
    if (mon - now_tm.tm_mon > 5) tm.tm_year--;
  } else {
    long year = parse_number(word[2], wlen[2]);
    if (year < 1900) return 0;
    tm.tm_year = int(year - 1900);
  }
  time_t t = mktime(&tm);
  return t == time_t(-1) ? 0 : t;
}

time_t misc_getdate(const char *date) { return misc_getdate_at(date, time(nullptr)); }

static char *idletime_into(char *buf, size_t size, time_t t) {
  if (t == 0) {
    snprintf(buf, size, "0 seconds");
    return buf;
  }
  long long v = t;
  // 90061 seconds give 1 day, 1 hour, 1 minute and 1 second, printed as "1d:01:01:01".
  long long days = v / 86400, hours = v / 3600 % 24, mins = v / 60 % 60, secs = v % 60;
  if (days)
    snprintf(buf, size, "%lldd:%02lld:%02lld:%02lld", days, hours, mins, secs);
  else
    snprintf(buf, size, "%02lld:%02lld:%02lld", hours, mins, secs);
  return buf;
}

char *misc_idletime(time_t t) {
  static char buf[100];
  return idletime_into(buf, sizeof buf, t);
}

// Has its own buffer, so its result can be used next to one of misc_idletime.
char *misc_idletime2(time_t t) {
  static char buf[100];
  return idletime_into(buf, sizeof buf, t);
}

// Gives the text between the first "(" and the next ")" or the end, cut to 1023 characters; empty
// without "(".
char *misc_pasv2port(const char *pasv) {
  static char buf[1024];
  buf[0] = '\0';
  const char *open = strchr(pasv, '(');
  if (!open) return buf;
  open++;
  size_t n = strcspn(open, ")");
  if (n >= sizeof buf) n = sizeof buf - 1;
  memcpy(buf, open, n);
  buf[n] = '\0';
  return buf;
}

char *misc_strjoin(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b);
  // Joins "a" and "b" to "a/b"; slashes already there are kept, so "a/" and "/b" give "a//b".
  bool slash = !((la && a[la - 1] == '/') || b[0] == '/');
  char *out = static_cast<char *>(malloc(la + lb + 2));
  if (!out) {
    weft_log_fatal("malloc", 2);
    return nullptr;
  }
  memcpy(out, a, la);
  size_t n = la;
  if (slash) out[n++] = '/';
  memcpy(out + n, b, lb + 1);
  return out;
}

// Stops at three characters, so that "C:/" keeps its slash.
void misc_stripslash(char *s) {
  size_t n = strlen(s);
  while (n > 3 && s[n - 1] == '/') s[--n] = '\0';
}

void misc_undos_path(char *path) {
  for (; *path; path++)
    if (*path == '\\') *path = '/';
}

void misc_strip(char *s) {
  s[strcspn(s, "\r")] = '\0';
  s[strcspn(s, "\n")] = '\0';
}

char *misc_url_encode(const char *s) {
  static const char digits[] = "0123456789ABCDEF";
  if (!s || !*s) return nullptr;
  // Room for the worst case, where each byte becomes a three-character escape.
  char *out = static_cast<char *>(malloc(3 * strlen(s) + 1));
  if (!out) return nullptr;
  char *o = out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    unsigned char c = *p;
    if (c == ' ') {
      *o++ = '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!$'()*,-./_", c)) {
      *o++ = char(c);
    } else {
      *o++ = '%';
      *o++ = digits[c >> 4];
      *o++ = digits[c & 15];
    }
  }
  *o = '\0';
  return out;
}

// An invalid hex digit counts as 0 but is still consumed, so "%G1" gives the byte 1. The output
// never outgrows the input.
char *misc_url_decode(const char *s) {
  char *out = static_cast<char *>(malloc(strlen(s) + 1));
  if (!out) return nullptr;
  char *o = out;
  for (const char *p = s; *p; p++) {
    if (*p == '+') {
      *o++ = ' ';
    } else if (*p == '%') {
      if (!p[1]) break;
      int hi = hexval(static_cast<unsigned char>(p[1]));
      // A "%" with one digit before the end: the missing digit counts as 0.
      int lo = p[2] ? hexval(static_cast<unsigned char>(p[2])) : 0;
      *o++ = char((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
      // Stepping on by two here would jump over the terminator.
      if (!p[2]) break;
      p += 2;
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return out;
}
