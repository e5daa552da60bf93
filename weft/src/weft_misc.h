// Tokeniser, caseless compare, string copies and small text helpers.
#pragma once
#include <cstddef>
#include <ctime>

extern char misc_digtoken_optchar;  // separator that ended the last token, 0 at end of text

// The one word splitter: skips separators, cuts the next token in place and moves the cursor past the
// separators after it; null when no token is left. With quotes, a token that starts with '"' (when '"' is
// not a separator) runs to the next '"'. *ended_by, when given, gets the separator that ended the token,
// 0 at the end of the text.
char *misc_token_cut(char **cursor, const char *separators, bool quotes, char *ended_by);
char *misc_digtoken(char **string, const char *match);  // misc_token_cut with quotes, ended_by misc_digtoken_optchar
int mystrccmp(const char *s1, const char *s2);          // 0 when equal ignoring ASCII case
char *mystrcpy(const char *s);                          // malloc'd copy, null after a fatal report
int misc_hextobin(char *hex);                           // hex pairs to bytes in place, byte count
char *misc_bintohex(char *bin, int len);                // len bytes to 2*len hex digits in place
char *misc_strdup(const char *s);                       // malloc'd copy, null on no memory
time_t misc_getdate(const char *date);                  // ls-style "Mon dd hh:mm|yyyy", 0 if bad
time_t misc_getdate_at(const char *date, time_t now);   // misc_getdate against a given now
char *misc_idletime(time_t t);                          // duration text, static buffer 1
char *misc_idletime2(time_t t);                         // duration text, static buffer 2
char *misc_pasv2port(const char *pasv);                 // text inside the first (...), static
char *misc_strjoin(const char *a, const char *b);       // malloc'd "a/b", null after a fatal report
void misc_stripslash(char *s);                          // drop trailing slashes, keep 3 chars
void misc_undos_path(char *path);                       // backslashes to slashes
void misc_strip(char *s);                               // cut at first CR, then first LF
char *misc_url_encode(const char *s);                   // malloc'd URL-encoded copy or null
char *misc_url_decode(const char *s);                   // malloc'd URL-decoded copy or null
