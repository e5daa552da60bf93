// Account administration SITE commands.
#include "site_account.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "file.h"
#include "global.h"
#include "groups.h"
#include "log.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "site.h"
#include "socket.h"
#include "user.h"

namespace {

// Carriage return and line feed count as separators beside the space, so a line end cannot stay
// attached to the last word of a command.
const char *const SEP = " \r\n";

// Writes a changed quota record at once: true when it reached the file.
bool quota_written(quota_node *q) {
  // Success means one full record was written: a short write counts as a failure just like an
  // error. The dirty mark is then set, and a caller that takes the change back has to deal with
  // that mark as well.
  if (quota_update_low(q) != QUOTA_RECORD_SIZE) {
    q->dirty = 1;
    return false;
  }
  q->dirty = 0;
  return true;
}

// The small reply helpers return what the socket call gives, so a handler can refuse and leave in
// one return statement.
int no_quota(login_node *t) { return socket_print(t, "500 No quota file is in use: credits are not kept.\r\n"); }
int not_written(login_node *t) { return socket_number(t, 598, "user file not written, nothing changed"); }
int bad_name(login_node *t, const char *name) { return socket_print(t, "500 Invalid user name '%s'.\r\n", name); }

// The session administers its own current group.
group *gadmin_group(login_node *t) {
  // Null means that the session has no current group or does not administer it. Handlers ask for
  // this group only when the operator lacks the global right, so a non-null result also tells them
  // to apply the group's own limits.
  group *g = t->current_group;
  return g && group_hasgadmin(g, t->account.user) ? g : nullptr;
}

// Every live session of a user takes a new address pattern.
struct pattern_change {
  const char *user;
  // Index into matchip counted from 0, while the operator types pattern numbers from 1.
  int n;
  // Borrowed from the caller's record, which has to outlive the walk over the sessions.
  const char *patt;
};
int pattern_sub(login_node *s, void *arg, void *) {
  // Sessions without the logged-in flag are passed over even if they carry the same name. The
  // return value is 1 for changed and skipped sessions alike, so a session that does not match
  // does not end the walk.
  auto *c = static_cast<pattern_change *>(arg);
  if ((s->status & LOGIN_ST_LOGGEDIN) && !strcasecmp(s->account.user, c->user))
    snprintf(s->account.matchip[c->n], USER_MATCHIP_MAX + 1, "%s", c->patt);
  return 1;
}

// Ends every live session of the user except the operator's own.
void kick_all(login_node *t, const char *name) {
  // login_exit changes the list: start again after each one.
  while (login_node *s = login_isloggedin_notus(name, t)) {
    // The session is told who ended it before login_exit, because s must not be used after that
    // call.
    socket_number(s, 569, t->account.user);
    login_exit(s);
  }
}

// Applies a change to the live sessions; returns how many there were.
int to_sessions(const char *user, int type, int value) {
  // The count starts at 0 and the visitor raises it once for each session it changes. The
  // const_cast only fits the name through the untyped visitor argument; the visitor just compares
  // it.
  login_site_setlimit_struct c{type, value, 0};
  login_find(login_site_setlimit_sub, &c, const_cast<char *>(user));
  return c.dirty;
}

// Shared by the stored record and the live copies, so both take a limit in the same way.
// SITE_SET_RATIO has no case here because the ratio is kept in the quota record; it falls to
// default and changes nothing.
void set_field(user_record &r, int type, int value) {
  switch (type) {
    case SITE_SET_LOGINS: r.num_logins = static_cast<uint32_t>(value); break;
    case SITE_SET_DOWNLOADS: r.num_downloads = static_cast<uint32_t>(value); break;
    case SITE_SET_UPLOADS: r.num_uploads = static_cast<uint32_t>(value); break;
    case SITE_SET_LEVEL: r.level = value; break;
    default: break;
  }
}

}  // namespace

// A bare login_node stands in for a session, since quota_new works on one and leaves the record in
// holder.quota. If no quota file is open or quota_new fails, q stays null, and callers must test
// it before use.
site_quota::site_quota(const user_record &rec) {
  holder.account = rec;
  if (quota_isopen() && quota_new(&holder) == 0) q = holder.quota;
}

site_quota::~site_quota() {
  // Only a reference that was obtained is given back. This is also why the type cannot be copied:
  // two copies would release the same reference twice.
  if (q) quota_exit(&holder);
}

// Levels are expanded before they are compared or edited. Taking one flag from a stored
// USER_LEVEL_OLDALL then leaves all the other bits of UF_ALL, not just the rest of the old value.
int32_t site_level(int32_t level) { return static_cast<uint32_t>(level) == USER_LEVEL_OLDALL ? UF_ALL : level; }

int site_outranked(const login_node *t, int32_t target_level) {
  // The server's default flags count as held by the operator, so a target that has only those does
  // not outrank anyone. With held 6 and target 5, 5 & ~6 is 1: the target has a right the operator
  // lacks, and the result is nonzero.
  uint32_t held = static_cast<uint32_t>(site_level(t->account.level) | server_defaultflags);
  return (static_cast<uint32_t>(site_level(target_level)) & ~held) != 0;
}

int site_mb_bytes(const char *word, int64_t *bytes) {
  const char *num = word;
  // One sign is skipped and not applied: *bytes is never negative, and the caller reads the
  // direction from the first character itself. A second sign, as in "+-5", is no digit and gives
  // 0.
  if (*num == '+' || *num == '-') num++;
  // A word that is no number is 0.
  if (*num < '0' || *num > '9') {
    *bytes = 0;
    return 0;
  }
  // strtoull reports overflow only through errno, so it has to be cleared first. The second test
  // keeps the shift by 20 bits within int64_t: the largest amount accepted is 8796093022207 MB,
  // while "5" gives 5242880 bytes.
  errno = 0;
  unsigned long long mb = strtoull(num, nullptr, 10);
  if (errno == ERANGE || mb > static_cast<unsigned long long>(INT64_MAX >> 20)) return -1;
  *bytes = static_cast<int64_t>(mb << 20);
  return 0;
}

int login_site_setlimit_sub(login_node *s, void *change, void *user) {
  // A ratio goes to the session's quota record, if it has one, and is marked dirty there; the
  // other types go to the session's copy of the account. The counter rises for each matching
  // session, even one without a quota record.
  auto *c = static_cast<login_site_setlimit_struct *>(change);
  if (!(s->status & LOGIN_ST_LOGGEDIN) || strcasecmp(s->account.user, static_cast<char *>(user))) return 1;
  if (c->type == SITE_SET_RATIO) {
    if (s->quota) {
      s->quota->ratio = c->i;
      s->quota->dirty = 1;
    }
  } else {
    set_field(s->account, c->type, c->i);
  }
  c->dirty++;
  return 1;
}

// ---- credits ----

int login_site_setcred(login_node *t, char *args) {
  if (!login_hasright(t, UF_CREDITS)) return site_deny(t, "CREDITS");
  char *name = digtoken(&args, SEP);
  char *word = digtoken(&args, SEP);
  if (!name || !word) return site_usage(t, "SETC");
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  int64_t amount;
  // Only an amount out of range is refused here. A word that is no number passes as 0, so "SETC
  // name abc" sets the credits to 0.
  if (site_mb_bytes(word, &amount) < 0)
    return socket_print(t, "500 %s: amount out of range, credits unchanged.\r\n", word);
  // Whole megabytes for the reply, as a double because the formats below print it with %f.
  double mb = static_cast<double>(amount >> 20);
  site_quota b(rec);
  if (!b.q) return no_quota(t);
  // A ratio of 0 (guest) or below (unlimited) means credits are not counted for this user, so the
  // balance is left alone.
  if (b.q->ratio <= 0) return socket_print(t, "200 %s has no ratio, ignored.\r\n", rec.user);
  int64_t before = b.q->credits, after;
  const char *fmt;
  if (word[0] == '+') {
    // The amount fits by itself, but the sum with the present balance may not, so it is checked
    // before anything is stored.
    if (__builtin_add_overflow(before, amount, &after))
      return socket_print(t, "500 %s: credits would overflow, unchanged.\r\n", rec.user);
    fmt = "200 %s +%-5.0f MB credits\r\n";
  } else if (word[0] == '-') {
    // Taking more than the balance stops at 0: 3 MB less 5 MB gives 0, with its own reply. The
    // comparison is unsigned, so a balance already below zero takes the other branch and goes
    // further down, with an overflow check.
    if (static_cast<uint64_t>(before) < static_cast<uint64_t>(amount)) {
      after = 0;
      fmt = "200 %s set to 0MB credits\r\n";
    } else {
      if (__builtin_sub_overflow(before, amount, &after))
        return socket_print(t, "500 %s: credits would overflow, unchanged.\r\n", rec.user);
      fmt = "200 %s -%-5.0f MB credits\r\n";
    }
  } else {
    after = amount;
    fmt = "200 %s credits set to %-5.0f MB\r\n";
  }
  b.q->credits = after;
  if (!quota_written(b.q)) {
    // The old balance returns to memory and the dirty mark set by quota_written is cleared, so the
    // refused amount is not left waiting for a later write.
    b.q->credits = before;
    b.q->dirty = 0;
    return socket_number(t, 598, "quota file not written, nothing changed");
  }
  return socket_print(t, fmt, rec.user, mb);
}

int login_site_give(login_node *t, char *args) {
  if (!quota_isopen()) return no_quota(t);
  quota_node *mine = t->quota;
  // The giver needs a positive ratio, since credits mean nothing for an account that does not pay
  // with them. The receiver is held to the same rule below.
  if (!mine || mine->ratio <= 0) return socket_print(t, "200 Disabled account may not GIVE credits\r\n");
  char *name = digtoken(&args, SEP);
  char *word = digtoken(&args, SEP);
  if (!name || !word) return site_usage(t, "GIVE");
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  errno = 0;
  long mb = strtol(word, nullptr, 10);
  // A word without a number gives 0 and is refused here together with negative amounts, which
  // would otherwise move credits from the other user to the giver.
  if (mb <= 0) return socket_print(t, "200 Nice try, you can only give +'ve amounts\r\n");
  // Checked before the shift, so that the number of bytes fits int64_t.
  if (errno == ERANGE || mb > (INT64_MAX >> 20))
    return socket_print(t, "500 %s: amount out of range, credits unchanged.\r\n", word);
  int64_t amount = static_cast<int64_t>(mb) << 20;
  if (mine->credits < amount) return socket_print(t, "200 You do not have %ldMB credits to GIVE\r\n", mb);
  site_quota b(rec);
  if (!b.q) return no_quota(t);
  if (b.q->ratio <= 0) return socket_print(t, "200 %s has unlimited ratio, ignored.\r\n", rec.user);
  // Giving to oneself comes out on the same record, so it is answered without a change. Otherwise,
  // with 100 MB and a gift of 10, the sum of 110 would be stored and then overwritten by 90.
  if (b.q == mine) return socket_print(t, "200 %s credits adjusted by %ldMB\r\n", rec.user, mb);
  int64_t theirs_before = b.q->credits, mine_before = mine->credits, sum;
  if (__builtin_add_overflow(theirs_before, amount, &sum))
    return socket_print(t, "500 %s: credits would overflow, unchanged.\r\n", rec.user);
  b.q->credits = sum;
  mine->credits = mine_before - amount;
  // If the receiver's record fails, the giver's is not tried. Either way both balances are
  // restored and both records written again, as the first may already hold the new sum in the
  // file. A record whose second write fails stays dirty.
  if (!quota_written(b.q) || !quota_written(mine)) {
    b.q->credits = theirs_before;
    mine->credits = mine_before;
    quota_written(b.q);
    quota_written(mine);
    return socket_number(t, 598, "quota file not written, nothing changed");
  }
  consolef("set_cred(%s): Changed %ldMB from user %s\n", rec.user, mb, t->account.user);
  return socket_print(t, "200 %s credits adjusted by %ldMB\r\n", rec.user, mb);
}

// ---- accounts ----

int login_site_adduser(login_node *t, char *args) {
  // A holder of UF_ADDUSER works without a group, and g stays null. Anyone else must administer
  // the current group, needs a free slot there, and has the new user made a member of it.
  group *g = login_hasright(t, UF_ADDUSER) ? nullptr : gadmin_group(t);
  if (!login_hasright(t, UF_ADDUSER) && !g) return site_deny(t, "ADDUSER");
  if (g && g->usedslots >= g->totalslots) return socket_number(t, 583, "slots");
  char *name = digtoken(&args, SEP);
  char *password = digtoken(&args, SEP);
  if (!name || !password) return site_usage(t, "ADDU");
  if (!user_name_valid(name)) {
    // The clear password is wiped on each way out once it has been read, here and at the two
    // places below.
    explicit_bzero(password, strlen(password));
    return bad_name(t, name);
  }
  if (user_findbyname(name)) {
    explicit_bzero(password, strlen(password));
    return socket_number(t, 567, name);
  }
  user_record rec{};
  snprintf(rec.user, sizeof rec.user, "%s", name);
  // Larger than the field in the record: site_hash needs 18 bytes, and exactly sizeof rec.pass of
  // them are copied afterwards.
  char hash[USER_PASS_MAX + 2];
  int failed = site_hash(password, hash);
  explicit_bzero(password, strlen(password));
  if (failed) return socket_number(t, 598, "password not hashed, user not created");
  memcpy(rec.pass, hash, sizeof rec.pass);
  std::string excess;
  // Words after the password are read as address patterns only when the server matches users by
  // address. The first USER_MATCHIP_NUM are stored; replies about the rest are collected and sent
  // only once the account exists.
  if (server_usermatch) {
    int n = 0;
    while (char *patt = digtoken(&args, SEP)) {
      if (n < USER_MATCHIP_NUM)
        snprintf(rec.matchip[n++], USER_MATCHIP_MAX + 1, "%s", patt);
      else
        excess += std::string("200-Excess pattern '") + patt + "' ignored (max 10)\r\n";
    }
  }
  rec.num_logins = static_cast<uint32_t>(server_loginlimit);
  rec.num_uploads = static_cast<uint32_t>(server_uploadlimit);
  rec.num_downloads = static_cast<uint32_t>(server_downloadlimit);
  if (user_addnew(&rec) != 1) return socket_print(t, "200 Failed to create user?\r\n");
  // The steps run in order, each only if the one before worked: quota record, group membership,
  // groups file. If the groups file cannot be saved, the membership just added is removed from
  // memory again.
  bool ok = quota_addnew(&rec, server_userquotaratio) == 0;
  if (ok && g) {
    ok = group_member_add(g, rec.user) == 0;
    if (ok) {
      group_member_setcurrent(g, rec.user);
      if (group_save() < 0) {
        group_member_del(g, group_hasuser(g, rec.user));
        ok = false;
      }
    }
  }
  if (!ok) {
    // Undoes user_addnew: the record is written back with an empty name, the same mark
    // login_site_deluser uses for a deleted account.
    rec.user[0] = 0;
    user_update(&rec);
    return socket_number(t, 598, "account files not written, user not created");
  }
  if (!excess.empty()) socket_print(t, "%s", excess.c_str());
  socket_print(t, "200-User '%s' created successfully.\r\n", rec.user);
  socket_print(t, "200-Limits:  logins=%d  upload=%d  download=%d  ratio=%d\r\n", server_loginlimit, server_uploadlimit,
               server_downloadlimit, server_userquotaratio);
  for (int i = 0; i < USER_MATCHIP_NUM; i++)
    if (rec.matchip[i][0]) socket_print(t, "200-Pattern %d : '%s'\r\n", i + 1, rec.matchip[i]);
  socket_number(t, 200, "adduser");
  log_admin("%s created account '%s' %s%s\n", t->account.user, name, g ? "As group: " : "", g ? g->name : "");
  return 0;
}

int login_site_deluser(login_node *t, char *args) {
  group *g = login_hasright(t, UF_ADDUSER) ? nullptr : gadmin_group(t);
  if (!login_hasright(t, UF_ADDUSER) && !g) return site_deny(t, "DELUSER");
  char *name = digtoken(&args, SEP);
  if (!name) return site_usage(t, "DELU");
  // A group administrator can delete only members of the group being administered.
  if (g && !group_hasuser(g, name)) return socket_print(t, "500 User '%s' isn't in group '%s'\r\n", name, g->name);
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 568, name);
  user_record rec = *p;
  if (site_outranked(t, rec.level)) return site_deny(t, "DELUSER");
  // Two copies are needed: gone is written with an empty name, while rec keeps the name for ending
  // sessions and leaving groups. Nothing else is touched until that write has worked.
  user_record gone = rec;
  gone.user[0] = 0;
  if (user_update(&gone) < 0) return not_written(t);
  kick_all(t, rec.user);
  while (group *any = group_findany_byname(rec.user)) group_member_del(any, group_hasuser(any, rec.user));
  group_save();
  socket_number(t, 200, "deluser");
  log_admin("%s deleted account '%s' %s%s\n", t->account.user, name, g ? "As group: " : "", g ? g->name : "");
  return 0;
}

int login_site_renuser(login_node *t, char *args) {
  if (!login_hasright(t, UF_ADDUSER)) return site_deny(t, "RENUSER");
  char *from = digtoken(&args, SEP);
  char *to = digtoken(&args, SEP);
  if (!from || !to) return site_usage(t, "RENU");
  if (!user_name_valid(to)) return bad_name(t, to);
  if (user_findbyname(to)) return socket_number(t, 567, to);
  user_record *p = user_findbyname(from);
  if (!p) return socket_number(t, 568, from);
  user_record rec = *p;
  if (site_outranked(t, rec.level)) return site_deny(t, "RENUSER");
  // Kept because rec.user is overwritten next. The old name is needed to find the group
  // memberships and live sessions, and to undo the change.
  std::string old = rec.user;
  snprintf(rec.user, sizeof rec.user, "%s", to);
  if (user_update(&rec) < 0) return not_written(t);
  // Saved only if at least one membership was renamed. If that fails, the groups in memory and the
  // user file both go back to the old name, so the two files do not name different users.
  if (group_member_rename(old.c_str(), rec.user) > 0 && group_save() < 0) {
    group_member_rename(rec.user, old.c_str());
    snprintf(rec.user, sizeof rec.user, "%s", old.c_str());
    user_update(&rec);
    return socket_number(t, 598, "groups file not written, nothing changed");
  }
  // The other sessions still carry the old name, so that is the one to search for. They are ended
  // only after both files are settled.
  kick_all(t, old.c_str());
  // The operator renaming himself keeps his session under the new name.
  if (t->account.offset == rec.offset) snprintf(t->account.user, sizeof t->account.user, "%s", rec.user);
  socket_number(t, 200, "renuser");
  log_admin("%s renamed account '%s' to '%s'\n", t->account.user, from, to);
  return 0;
}

// ---- patterns, ratios, limits, rights ----

int login_site_setip(login_node *t, char *args) {
  group *g = login_hasright(t, UF_SETIP) ? nullptr : gadmin_group(t);
  if (!login_hasright(t, UF_SETIP) && !g) return site_deny(t, "SETIP");
  char *name = digtoken(&args, SEP);
  char *num = digtoken(&args, SEP);
  char *patt = digtoken(&args, SEP);
  if (!name || !num || !patt) return site_usage(t, "SETI");
  // Text that is no number becomes 0 and is refused by the range check, which also keeps the index
  // n - 1 inside matchip.
  int n = atoi(num);
  if (n < 1 || n > USER_MATCHIP_NUM)
    return socket_print(t, "200 Invalid pattern number %d (1<=x<=%d)\r\n", n, USER_MATCHIP_NUM);
  // For a user who is online the stored record is looked up through that session, otherwise by
  // name. The change is made to the stored form, not to the session's own copy.
  login_node *live = login_isloggedin(name);
  user_record *p = live ? login_stored_record(live) : user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  if (g && !group_hasuser(g, name)) return socket_print(t, "500 User '%s' isn't in group '%s'\r\n", name, g->name);
  if (site_outranked(t, rec.level)) return site_deny(t, "SETIP");
  snprintf(rec.matchip[n - 1], USER_MATCHIP_MAX + 1, "%s", patt);
  if (user_update(&rec) < 0) return not_written(t);
  // Every live session takes the new pattern, so no copy is older than the file.
  pattern_change c{rec.user, n - 1, rec.matchip[n - 1]};
  login_find(pattern_sub, &c, nullptr);
  socket_print(t, "200 User '%s' pattern %d set to '%s'\r\n", name, n, rec.matchip[n - 1]);
  log_admin("%s set %s's %d%s pattern to %s\n", t->account.user, name, n, postnumber(n), rec.matchip[n - 1]);
  return 0;
}

int login_site_setratio(login_node *t, char *args) {
  group *g = login_hasright(t, UF_SETRATIO) ? nullptr : gadmin_group(t);
  if (!login_hasright(t, UF_SETRATIO) && !g) return site_deny(t, "SETRATIO");
  char *name = digtoken(&args, SEP);
  char *word = digtoken(&args, SEP);
  if (!name || !word) return site_usage(t, "SETR");
  int ratio;
  if (!strncasecmp(word, "unlim", 5) || !strncasecmp(word, "leech", 5))
    ratio = -1;
  else if (!strncasecmp(word, "guest", 5))
    ratio = 0;
  else
    ratio = atoi(word);
  // Accepted values are -1 for unlimited, 0 for guest and n for 1:n, so "3" means 1:3. A word that
  // is neither a known name nor a number also ends up as 0.
  if (ratio < -1) return site_usage(t, "SETR");
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  group_member *m = nullptr;
  int old_leech = 0;
  if (g) {
    // For a group administrator the user must be a member. Unlimited needs a free leech slot
    // unless the member already has one, and other ratios may not exceed the group's maximum.
    m = group_hasuser(g, name);
    if (!m) return socket_print(t, "500 User '%s' isn't in group '%s'\r\n", name, g->name);
    if (ratio == -1) {
      if (m->ratio != -1 && g->usedleechslots >= g->leechslots) return socket_number(t, 583, "leechslots");
    } else if (ratio > g->maxratio) {
      return socket_number(t, 583, "bigger than max ratio");
    }
  }
  site_quota b(rec);
  // A quota file that is open but gives no record stops the command. With no quota file at all it
  // goes on, and only the membership and live sessions can change.
  if (!b.q && quota_isopen()) return socket_number(t, 598, "quota record not read, nothing changed");
  int before = b.q ? b.q->ratio : 0;
  if (b.q) {
    b.q->ratio = ratio;
    if (!quota_written(b.q)) {
      b.q->ratio = before;
      b.q->dirty = 0;
      return socket_number(t, 598, "quota file not written, nothing changed");
    }
  }
  if (m) {
    // The slot count follows real transitions only: from 2 to -1 takes a slot, from -1 to 2 frees
    // one, and from -1 to -1 leaves it. The old value must be read before m->ratio is replaced.
    old_leech = m->ratio == -1;
    if (ratio == -1 && !old_leech) g->usedleechslots++;
    if (ratio != -1 && old_leech) g->usedleechslots--;
    m->ratio = ratio;
    group_save();
  }
  to_sessions(rec.user, SITE_SET_RATIO, ratio);
  if (ratio > 0)
    socket_print(t, "200 User '%s' ratio set to 1:%d\r\n", name, ratio);
  else
    socket_print(t, "200 User '%s' ratio set to: %s.\r\n", name, ratio < 0 ? "unlimited" : "guest");
  log_admin("%s set %s's ratio to %d\n", t->account.user, name, ratio);
  return 0;
}

int login_site_setlimit(login_node *t, char *args) {
  if (!login_hasright(t, UF_SETLIMIT)) return site_deny(t, "SETLIMIT");
  char *name = digtoken(&args, SEP);
  char *kind = digtoken(&args, SEP);
  char *word = digtoken(&args, SEP);
  if (!name || !kind || !word) return site_usage(t, "SETL");
  int type, value;
  if (!strncasecmp(kind, "login", 5)) {
    type = SITE_SET_LOGINS;
    // The comparison runs over the length of the typed word, so abbreviations work: "d" or "dis"
    // gives 0, and "en" gives the server's default.
    value = !strncasecmp(word, "disable", strlen(word))  ? 0
            : !strncasecmp(word, "enable", strlen(word)) ? server_loginlimit
                                                         : atoi(word);
  } else if (!strncasecmp(kind, "down", 4)) {
    type = SITE_SET_DOWNLOADS;
    value = !strncasecmp(word, "def", 3) ? server_downloadlimit : atoi(word);
  } else if (!strncasecmp(kind, "up", 2)) {
    type = SITE_SET_UPLOADS;
    value = !strncasecmp(word, "def", 3) ? server_uploadlimit : atoi(word);
  } else {
    return site_usage(t, "SETL");
  }
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  // The change is made to a copy and written first. Live sessions follow only after the write, so
  // a failure leaves them as they were.
  set_field(rec, type, value);
  if (user_update(&rec) < 0) return not_written(t);
  to_sessions(rec.user, type, value);
  socket_print(t, "200 User '%s' %s limit set to %d\r\n", name, kind, value);
  log_admin("%s changed %s's %s limit to %d\n", t->account.user, name, kind, value);
  return 0;
}

int login_site_setflags(login_node *t, char *args) {
  if (!login_hasright(t, UF_SETFLAGS)) return site_deny(t, "SETFLAGS");
  char *name = digtoken(&args, SEP);
  if (!name) return site_usage(t, "SETF");
  char *word = digtoken(&args, SEP);
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  user_record rec = *p;
  int32_t old = site_level(rec.level);
  // Without a flags word the command only reports the present flags.
  if (!word) return socket_print(t, "200 User '%s' userflags are: %s.\r\n", rec.user, flagstoa(old));
  int32_t now;
  if (word[0] == '+')
    now = old | atoflags(word + 1);
  else if (word[0] == '-')
    now = old & ~atoflags(word + 1);
  else
    now = atoflags(word);
  // Only rights the operator holds may be given, and only to a user who holds no right he lacks.
  uint32_t held = static_cast<uint32_t>(site_level(t->account.level) | server_defaultflags);
  // The second test picks out newly given rights that the operator lacks. With old 3, held 7 and
  // now 11, 11 & ~3 & ~7 leaves 8, so it is denied. Rights the user already had pass, and so does
  // taking rights away.
  if (site_outranked(t, old) || (static_cast<uint32_t>(now) & ~static_cast<uint32_t>(old) & ~held))
    return site_deny(t, "SETFLAGS");
  rec.level = now;
  if (user_update(&rec) < 0) return not_written(t);
  to_sessions(rec.user, SITE_SET_LEVEL, now);
  std::string text = flagstoa(now);
  socket_print(t, "200 User '%s' userflags are now: %s.\r\n", rec.user, text.c_str());
  log_admin("%s set %s's userflags to %s (%04X)\n", t->account.user, name, text.c_str(), static_cast<unsigned>(now));
  return 0;
}

// ---- owners, groups, kicks ----

int login_site_chown(login_node *t, char *args) {
  if (t->account.level != UF_ALL) return site_deny(t, "chown");
  char *name = digtoken(&args, " ");
  char *path = digtoken(&args, " ");
  if (!name || !path) return site_usage(t, "chown");
  user_record *p = user_findbyname(name);
  if (!p) return socket_number(t, 530, name);
  int uid = user_getuid(p);
  const char *root = file_root();
  std::string joined = std::string("/") + (t->cwd ? t->cwd : "") + "/" + path;
  if (!root || joined.size() >= static_cast<size_t>(FILE_PATH_MAX)) return socket_number(t, 550, path);
  char buf[FILE_PATH_MAX];
  snprintf(buf, sizeof buf, "%s", joined.c_str());
  file_undot(buf);
  // The root is put in front only after file_undot has worked on the path as the user sees it. A
  // root of "/" is left out to avoid a double slash: "/a/b" stays as it is, while root "/site"
  // gives "/site/a/b".
  std::string real = std::string(strcmp(root, "/") ? root : "") + buf;
  if (server_useridstart >= 100) {
    if (!server_hasroot) return socket_number(t, 598, "not running as root, owner unchanged");
    int rc;
    {
      // Lives only for the block around lchown, so the reply is sent after it has gone out of
      // scope. lchown changes a symbolic link itself and not its target, and a group of -1 leaves
      // the group as it is.
      file_asroot as_root;
      rc = lchown(real.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1));
    }
    if (rc < 0) return socket_number(t, 550, path);
  }
  return socket_number(t, 200, "chown");
}

int login_site_chgrp(login_node *t, char *args) {
  char *name = digtoken(&args, " ");
  if (!name) return socket_number(t, 280, t->current_group ? t->current_group->name : nullptr);
  group *g = group_find_byname(name);
  if (!g) return socket_number(t, 580, name);
  if (!group_hasuser(g, t->account.user)) return socket_number(t, 581, g->name);
  // Remembered for the undo below. If the user had no current group before, a failed save clears
  // the choice instead of restoring one.
  group *before = group_findcurr_byname(t->account.user);
  group_member_setcurrent(g, t->account.user);
  if (group_save() < 0) {
    if (before)
      group_member_setcurrent(before, t->account.user);
    else
      group_member_clearcurrent(t->account.user);
    return socket_number(t, 598, "groups file not written, group unchanged");
  }
  // The session switches only once the groups file is saved, so it does not work under a group
  // that was refused.
  t->current_group = g;
  return socket_number(t, 280, g->name);
}

int login_site_kick(login_node *t, char *args) {
  while (*args == ' ') args++;
  char *name = args;
  chop(name);
  if (!*name) return site_usage(t, "KICK");
  // Without the kick right a user may still name himself, which ends another session of his own;
  // the search below leaves out the one giving the command.
  if (!login_hasright(t, UF_KICK) && strcasecmp(name, t->account.user)) return site_deny(t, "KICK");
  // Takes a single session, unlike kick_all, so a user with several needs the command repeated.
  login_node *s = login_isloggedin_notus(name, t);
  if (!s) return socket_number(t, 568, name);
  socket_number(s, 569, t->account.user);
  std::string who = s->account.user;
  socket_number(t, 269, who.c_str());
  login_exit(s);
  return 0;
}
