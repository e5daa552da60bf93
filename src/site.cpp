// The SITE dispatcher and the personal SITE commands.
#include "site.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "global.h"
#include "groups.h"
#include "help.h"
#include "local_login.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "race.h"
#include "section.h"
#include "site_account.h"
#include "site_group.h"
#include "site_msg.h"
#include "site_nuke.h"
#include "site_status.h"
#include "site_user.h"
#include "sfv.h"
#include "sitecust_run.h"
#include "socket.h"
#include "user.h"
#include "weft.h"

namespace {

// These four adapters give handlers with other signatures the shape the table's function pointer
// needs. The two option wrappers also fix which bit login_site_options works on, so EXTRA and
// COLOUR share one implementation.
int site_who(login_node *t, char *) { return local_site_who(t); }
int site_section(login_node *t, char *args) { return section_site_section(t, args); }
int site_extra(login_node *t, char *args) { return login_site_options(t, OPTION_EXTRA, args); }
int site_colour(login_node *t, char *args) { return login_site_options(t, OPTION_COLOUR, args); }

// A prefix entry matches when the text begins with the word; a whole entry
// when the text is the word. Both ignore ASCII case.
struct site_command {
  // Matching ignores case, and for a prefix entry the word's length also decides where the
  // handler's arguments start.
  const char *word;
  bool whole;
  int (*function)(login_node *t, char *args);
  bool secret;  // its arguments carry a password: left out of the console line
};

// The first match wins, so order matters once one word begins another. A new "NEWS" placed after
// "NEW" would never be reached: NEW would match and get "S" as its arguments. Longer words must
// therefore come first. An entry whose arguments hold a password needs true in the last column, or
// login_site prints them to the console.
const site_command site_commands[] = {
    {"GROUPLIST", false, group_site_list, false},
    {"GROUPINFO", false, group_site_info, false},
    {"GROUPADD", false, group_site_add, false},
    {"GROUPMOD", false, group_site_mod, false},
    {"GROUPDEL", false, group_site_del, false},
    {"GROUPUSER", false, group_site_user, false},
    {"GROUPADMIN", false, group_site_admin, false},
    {"GADDUSER", false, group_site_adduser, true},
    {"INCOMPLETES", false, sfv_site_incompletes, false},
    {"SECTION", false, site_section, false},
    {"TCPSTAT", true, login_site_tcpstat, false},
    {"WHO", true, site_who, false},
    {"HELP", false, login_site_help, false},
    {"NUKE", false, login_site_nuke, false},
    {"UNNUKE", false, login_site_unnuke, false},
    {"USER", false, user_site_user, false},
    {"TOPUP", false, login_site_topup, false},
    {"TOPDN", false, login_site_topdown, false},
    {"MSG", false, login_site_msg, false},
    {"KICK", false, login_site_kick, false},
    {"CHGRP", false, login_site_chgrp, false},
    {"SETGROUP", false, login_site_setgroup, false},
    {"EXTRA", false, site_extra, false},
    {"COLOUR", false, site_colour, false},
    {"COLOR", false, site_colour, false},
    {"XDUPE", false, login_site_xdupe, false},
    {"NEW", false, login_site_new, false},
    {"GTOP", false, login_site_gtop, false},
    {"CHOWN", false, login_site_chown, false},
    {"PASSWD", false, login_site_passwd, true},
    {"SETPASS", false, login_site_setpass, true},
    {"TAGLINE", false, login_site_tagline, false},
    {"WALL", false, login_site_wall, false},
    {"REHASH", false, login_site_rehash, false},
    {"DEBUG", false, login_site_debug, false},
    {"SETCRED", false, login_site_setcred, false},
    {"ADDUSER", false, login_site_adduser, true},
    {"DELUSER", false, login_site_deluser, false},
    {"RENUSER", false, login_site_renuser, false},
    {"SETIP", false, login_site_setip, false},
    {"SETRATIO", false, login_site_setratio, false},
    {"SETLIMIT", false, login_site_setlimit, false},
    {"SETFLAGS", false, login_site_setflags, false},
    {"UPTIME", false, login_site_uptime, false},
    {"GIVE", false, login_site_give, false},
    {"TOUCH", false, login_site_touch, false},
    {"RESCAN", false, login_site_rescan, false},
    {"REQUEST", false, login_site_request, false},
    {"REQFILLED", false, login_site_fillrequest, false},
    {"RACES", true, race_show, false},
};

// Returns the first matching entry, or null when the text belongs to no built-in command. A prefix
// match does not ask for a space after the word, while a whole entry fails on trailing text: "WHO
// x" finds nothing here and goes on to the custom commands.
const site_command *site_match(const char *args) {
  for (const site_command &c : site_commands) {
    size_t n = strlen(c.word);
    if (c.whole ? strcasecmp(args, c.word) == 0 : strncasecmp(args, c.word, n) == 0) return &c;
  }
  return nullptr;
}

// Every logged-in session of the record at offset takes the new hash, so
// that none of them writes the old one back at its logout.
int site_pass_sub(login_node *s, void *offset, void *hash) {
  // The record offset identifies the account, so several sessions of one user all match. Sessions
  // not yet logged in are passed over.
  if ((s->status & LOGIN_ST_LOGGEDIN) && s->account.offset == *static_cast<int64_t *>(offset))
    memcpy(s->account.pass, hash, sizeof(s->account.pass));
  return 1;
}

// The address of the offset parameter is good only during this call, which is enough because the
// callback just compares it. The const_cast is there for the void pointer parameter; site_pass_sub
// only reads the hash.
void site_pass_to_sessions(int64_t offset, const char *hash) {
  login_find(site_pass_sub, &offset, const_cast<char *>(hash));
}

// A new hash goes over a fresh read of the stored record, so nothing else of a
// session's copy is written with it; the live sessions take it too.
int site_store_pass(user_record *stored, const char *hash) {
  // Copies the whole field, not just up to a terminator, so hash must be readable for the full
  // size of pass. Callers pass the zero-filled buffer from site_hash.
  memcpy(stored->pass, hash, sizeof(stored->pass));
  site_pass_to_sessions(stored->offset, hash);
  return user_update(stored);
}

}  // namespace

// Hashes a new password into a copy of the hash field; 0, or -1 when crypt() failed.
int site_hash(const char *password, char out[USER_PASS_MAX + 2]) {
  // user_crypt works in place, replacing the password with its hash. The buffer has one byte
  // beyond USER_PASS_MAX for the terminator, and snprintf cuts a longer password to fit. The null
  // second argument marks a new hash, where login_site_passwd passes the stored one to check
  // against.
  std::vector<char> buf(USER_PASS_MAX + 1, 0);
  snprintf(buf.data(), buf.size(), "%s", password);
  int failed = user_crypt(buf.data(), nullptr);
  if (!failed) {
    // Zeroing first leaves the two bytes after the copied hash as zero, so out is terminated. On
    // failure out is not touched, and callers must not use it.
    memset(out, 0, USER_PASS_MAX + 2);
    memcpy(out, buf.data(), USER_PASS_MAX);
  }
  // explicit_bzero rather than memset, because a compiler may drop a plain clear of memory that is
  // about to be freed.
  explicit_bzero(buf.data(), buf.size());
  return failed ? -1 : 0;
}

int site_deny(login_node *t, const char *word) { return socket_number(t, 599, word); }

// The key is a help key and need not equal the command word: PASSWD uses "PAS2" and SETPASS uses
// "SETP".
int site_usage(login_node *t, const char *key) { return help_commands(t, key); }

int login_site(login_node *t, char *args) {
  const site_command *c = site_match(args);
  if (c && c->secret)
    consolef("[site] %p: %s (arguments not shown)\n", static_cast<void *>(t->handle), c->word);
  else
    consolef("[site] %p: %s\n", static_cast<void *>(t->handle), args);
  // A prefix handler gets the text straight after its word, leading space included: "TAGLINE hi"
  // passes " hi". A whole entry gets the full text.
  if (c) return c->function(t, c->whole ? args : args + strlen(c->word));
  // Custom commands are tried only after the table, so they cannot replace a built-in word. A
  // negative result gives the 500 reply.
  if (sitecust_site_do(t, args) < 0) socket_number(t, 500, args);
  return 0;
}

int login_site_help(login_node *t, char *args) {
  // args follows the word HELP.
  if (!*args) return socket_number(t, 214, nullptr);
  return help_commands(t, args);
}

int login_site_tagline(login_node *t, char *args) {
  while (*args == ' ') args++;
  // Clearing the field first removes the tail of a longer old tagline. The limit of 33 leaves 32
  // characters and the terminator, and spaces inside the text are kept.
  memset(t->account.tagline, 0, sizeof(t->account.tagline));
  snprintf(t->account.tagline, 33, "%s", args);
  misc_printable(t->account.tagline);  // other users see it
  return socket_number(t, 200, "TAGLINE");
}

int login_site_passwd(login_node *t, char *args) {
  char *oldpw = digtoken(&args, " ");
  char *newpw = digtoken(&args, " ");
  if (!oldpw || !newpw) return site_usage(t, "PAS2");
  // Sized for the longer of the typed password and a full hash, since the same buffer holds first
  // one and then the other. The zero fill supplies the terminator that memcpy leaves out.
  std::vector<char> check(std::max<size_t>(strlen(oldpw) + 1, USER_PASS_MAX + 1), 0);
  memcpy(check.data(), oldpw, strlen(oldpw));
  // Hashing with the stored hash as second argument makes the two results comparable. A failed
  // crypt counts as a wrong password.
  int failed = user_crypt(check.data(), t->account.pass);
  bool same = !failed && strncmp(check.data(), t->account.pass, USER_PASS_MAX) == 0;
  explicit_bzero(check.data(), check.size());
  // The length is taken before the wipe, and oldpw is not needed after this point.
  explicit_bzero(oldpw, strlen(oldpw));
  if (!same) {
    explicit_bzero(newpw, strlen(newpw));
    return socket_number(t, 530, nullptr);
  }
  char hash[USER_PASS_MAX + 2];
  failed = site_hash(newpw, hash);
  explicit_bzero(newpw, strlen(newpw));
  if (failed) return socket_number(t, 598, "password not changed");
  // Stored at once: a stop drops sessions without their logout work.
  user_record *stored = login_stored_record(t);
  if (!stored || site_store_pass(stored, hash) < 0) return socket_number(t, 598, "user file not written");
  return socket_number(t, 200, "PASWD");
}

int login_site_setpass(login_node *t, char *args) {
  if (!login_hasright(t, UF_PASSWORD)) return site_deny(t, "SETPASS");
  char *name = digtoken(&args, " ");
  char *newpw = digtoken(&args, " ");
  if (!name || !newpw) return site_usage(t, "SETP");
  // A logged-in user's record is reached through the session, anyone else's by name. Either way
  // the rank check below uses the stored level, not the session's copy.
  login_node *live = login_isloggedin(name);
  user_record *stored = live ? login_stored_record(live) : user_findbyname(name);
  if (!stored) {
    explicit_bzero(newpw, strlen(newpw));
    return socket_number(t, 530, name);
  }
  if (site_outranked(t, stored->level)) {
    explicit_bzero(newpw, strlen(newpw));
    return site_deny(t, "SETPASS");
  }
  char hash[USER_PASS_MAX + 2];
  int failed = site_hash(newpw, hash);
  explicit_bzero(newpw, strlen(newpw));
  if (failed) return socket_number(t, 598, "password not changed");
  if (site_store_pass(stored, hash) < 0) return socket_number(t, 598, "user file not written");
  socket_print(t, "200 Changed password for user '%s'\r\n", name);
  log_admin("%s changed %s's password\n", t->account.user, name);
  return 0;
}

// With no argument the bit flips, a non-zero number sets it, and anything else clears it. Since
// atoi gives 0 for plain words, "EXTRA on" switches the option off, while "EXTRA 1" switches it
// on.
int login_site_options(login_node *t, int flag, char *args) {
  char *word = digtoken(&args, " ");
  uint32_t bit = static_cast<uint32_t>(flag);
  if (!word)
    t->account.options ^= bit;
  else if (atoi(word))
    t->account.options |= bit;
  else
    t->account.options &= ~bit;
  return socket_number(t, 200, nullptr);
}

int login_site_xdupe(login_node *t, char *args) {
  char *word = digtoken(&args, " ");
  if (!word) {
    if (t->account.options & OPTION_XDUPE2) return socket_print(t, "200 Extended dupe mode 2 is enabled.\r\n");
    if (t->account.options & OPTION_XDUPE3) return socket_print(t, "200 Extended dupe mode 3 is enabled.\r\n");
    return socket_print(t, "200 Extended dupe mode is disabled.\r\n");
  }
  int mode = atoi(word);
  // Both bits are cleared first so that at most one mode is set. Any number other than 2 or 3, or
  // a word, leaves extended dupe off.
  t->account.options &= ~(OPTION_XDUPE2 | OPTION_XDUPE3);
  if (mode == 2) t->account.options |= OPTION_XDUPE2;
  if (mode == 3) t->account.options |= OPTION_XDUPE3;
  return socket_print(t, "200 command successful.\r\n");
}

int login_site_new(login_node *t, char *) { return socket_number(t, 6500, nullptr); }

// Picks a reply number from the first letter alone, with 10 added for downloads: "week" gives 3220
// for TOPUP and 3230 for TOPDN. A null word or another letter falls to 3280 or 3290.
int site_top_code(const char *word, int down) {
  int base;
  switch (word ? word[0] : 0) {
    case 'd':
    case 'D': base = 3200; break;
    case 'w':
    case 'W': base = 3220; break;
    case 'm':
    case 'M': base = 3240; break;
    case 'a':
    case 'A': base = 3260; break;
    default: base = 3280; break;
  }
  return base + (down ? 10 : 0);
}

int login_site_topup(login_node *t, char *args) {
  char *word = digtoken(&args, " ");
  // The list goes out before the closing 200, and a missing word is sent as an empty string, not
  // null.
  socket_number(t, site_top_code(word, 0), word ? word : "");
  return socket_number(t, 200, "TOP UP");
}

int login_site_topdown(login_node *t, char *args) {
  char *word = digtoken(&args, " ");
  socket_number(t, site_top_code(word, 1), word ? word : "");
  return socket_number(t, 200, "TOP DOWN");
}

int login_site_setgroup(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "SETGROUP");
  char *who = digtoken(&args, " ");
  char *gname = digtoken(&args, " ");
  if (!who || !gname || (who[0] != '+' && who[0] != '-')) return site_usage(t, "SETGROU");
  group *g = group_find_byname(gname);
  if (!g) return socket_number(t, 580, gname);
  if (!user_findbyname(who + 1)) return socket_number(t, 530, who + 1);
  bool member = group_hasuser(g, who + 1) != nullptr;
  // The sign states the wanted membership, so equality means there is nothing to change: "+bob"
  // for a present member, or "-bob" for a non-member, gets 200.
  if ((who[0] == '+') == member) return socket_number(t, 200, "SETGROUP");
  return socket_print(t, "500 Not implemented\r\n");
}

int login_site_gtop(login_node *t, char *args) {
  char *word = digtoken(&args, " ");
  if (word && (word[0] == 'a' || word[0] == 'w')) return socket_print(t, "500 No implemented\r\n");
  return site_usage(t, "GTOP");
}

int login_site_touch(login_node *t, char *args) {
  consolef("[site] touch %s\n", args);
  return socket_number(t, 200, "TOUCH");
}

int login_site_debug(login_node *t, char *args) {
  // The server's default flags are added to the user's own, and the sum must equal UF_ALL exactly.
  if ((t->account.level | server_defaultflags) != UF_ALL) return site_deny(t, "DEBUG");
  char *name = digtoken(&args, " ");
  if (!name) return site_usage(t, "DEBU");
  login_node *s = login_isloggedin(name);
  if (!s) return socket_print(t, "220 User %s is not logged on.\r\n", name);
  quota_node *q = s->quota;
  if (!q) {
    socket_print(t, "220-User %s is logged on, no quota record\r\n", name);
    return socket_print(t, "220 done.\r\n");
  }
  socket_print(t, "220-User %s is logged on, stats follow\r\n", name);
  // The byte offset divided by the record size gives the record's index, counted from 0.
  socket_print(t, "220-quota record %lld\r\n", static_cast<long long>(q->offset / QUOTA_RECORD_SIZE));
  socket_print(t, "220-ref count %d \r\n", q->ref_count);
  socket_print(t, "220-downloads %d uploads %d\r\n", q->num_active_retr, q->num_active_stor);
  return socket_print(t, "220 done.\r\n");
}
