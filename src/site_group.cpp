// Group SITE commands.
#include "site_group.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "global.h"
#include "groups.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "section.h"
#include "site.h"
#include "socket.h"
#include "user.h"

namespace {

// Divides by 2^30, so the GB columns are binary gigabytes: 1610612736 bytes print as 1.50.
double gb(uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// The format must take exactly one int. The buffer fits the longest text built here: "for %d
// seconds" needs at most 23 characters and the terminator, and snprintf would cut anything longer.
std::string fmt(const char *f, int v) {
  char buf[32];
  snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A number of a group, or its word for -1.
std::string unlim(int v, const char *word, const char *f = "%d") { return v == -1 ? word : fmt(f, v); }

int bad_group_name(login_node *t, const char *name) {
  return socket_print(t, "500 Invalid group name '%s'.\r\n", name);
}

// The group a session of user would get at login now.
group *login_group_of(const char *user) {
  // The second lookup runs when the first finds nothing. Its result is passed on as it is, null
  // included, and regroup_sub stores it in the session.
  if (group *g = group_findcurr_byname(user)) return g;
  return group_findany_byname(user);
}

// Callback for login_find, run by group_site_del. It compares addresses, so it has to run while
// the group still exists, and sessions in other groups are left alone.
int regroup_sub(login_node *s, void *gone, void *) {
  if (s->current_group == gone) s->current_group = login_group_of(s->account.user);
  return 1;
}

// GROUPADD and GROUPMOD share their words: 0 with the numbers, or -1 after a refusal.
struct group_numbers {
  // After read_numbers gives 0, total is at least 1 and leech lies between 0 and total. For
  // logins, ratio and idle, -1 stands for no limit, and ratio and idle are otherwise at least 1.
  int total, leech, logins, ratio, idle;
};
// Takes the words by position and moves the caller's args along. A missing word falls back to the
// server setting, which passes through the same checks as a typed number. "10 2" gives 10 slots
// and 2 leech slots with the other three from the server, while "5 8" is refused because 8 leech
// slots exceed 5. A refusal has already been answered, so callers just return 0.
int read_numbers(login_node *t, char *&args, group_numbers &n) {
  char *w;
  // A word that is no number becomes 0 in atoi, so it ends in the refusal below. The same word
  // given as ratio or idle time ends as -1, no limit.
  n.total = (w = digtoken(&args, " ")) ? atoi(w) : server_grouptotalslots;
  if (n.total <= 0) return socket_print(t, "500 You cannot have 0 or less slots for a group!\r\n"), -1;
  n.leech = (w = digtoken(&args, " ")) ? atoi(w) : server_groupleechslots;
  if (n.leech < 0) return socket_print(t, "500 You cannot have a negative number of leech slots!\r\n"), -1;
  if (n.leech > n.total) return socket_print(t, "500 You cannot have more leech slots than slots in group!\r\n"), -1;
  n.logins = (w = digtoken(&args, " ")) ? atoi(w) : server_groupmaxlogins;
  // Zero stays zero for logins, unlike ratio and idle time, where 0 also turns into -1.
  if (n.logins < 0) n.logins = -1;
  n.ratio = (w = digtoken(&args, " ")) ? atoi(w) : server_groupmaxratio;
  if (n.ratio <= 0) n.ratio = -1;
  n.idle = (w = digtoken(&args, " ")) ? atoi(w) : server_groupmaxidle;
  if (n.idle <= 0) n.idle = -1;
  return 0;
}

// Sends continuation lines with "200-", so the caller must still send the closing "200 " line. A
// ratio of 3 reads "1:3", an idle time of 600 reads "for 600 seconds", and -1 is replaced by the
// word for no limit.
void numbers_reply(login_node *t, const group_numbers &n) {
  socket_print(t, "200-Group has %s slots and %s leech slots.\r\n", fmt("%d", n.total).c_str(),
               fmt("%d", n.leech).c_str());
  socket_print(t, "200-Group has %s simultaneous logins, %s maximum ratio.\r\n", unlim(n.logins, "unlimited").c_str(),
               unlim(n.ratio, "unlimited", "1:%d").c_str());
  socket_print(t, "200-Group users may idle %s.\r\n", unlim(n.idle, "indefinitely", "for %d seconds").c_str());
}

// The two words of GROUPUSER and GROUPADMIN; false when one is missing.
bool group_and_user(char *&args, char *&gname, char *&sign) {
  gname = digtoken(&args, " ");
  sign = digtoken(&args, " ");
  // A sign with nothing behind it, as in "+", fails here, so callers can take the user name from
  // sign + 1 and know it is not empty. The null tests come first because either word may be
  // missing.
  return gname && sign && sign[1];
}

// A live session is proof enough; the stored record is looked up when there is none.
bool user_exists(const char *name) { return login_isloggedin(name) || user_findbyname(name); }

}  // namespace

int group_site_list(login_node *t, char *) {
  socket_print(t,
               "200- [GROUPLIST]\r\n.-[ GROUP LIST "
               "]---------------------------------------------------------------.\r\n|Group        | Slots| "
               "Leech|Gadmin|  WeekUp  |  WeekDn  |   AllUp  |   AllDn  "
               "|\r\n|-------------+------+------+------+----------+----------+----------+----------|\r\n");
  if (!groups_head)
    socket_print(t, "| No groups!                                                                   |\r\n");
  // Names are padded and cut to 11 characters so that long ones cannot push the columns out of
  // line. With 3 of 5 slots taken the cell reads " 3/05".
  for (group *g = groups_head; g; g = g->next)
    socket_print(t, "| %-11.11s | %2d/%02d| %2d/%02d|%6d|%8.02fGB|%8.02fGB|%8.02fGB|%8.02fGB|\r\n", g->name,
                 g->usedslots, g->totalslots, g->usedleechslots, g->leechslots,
                 group_count_flag(g, GROUP_MEMBER_GADMIN), gb(g->bytes_uploaded_week), gb(g->bytes_downloaded_week),
                 gb(g->bytes_uploaded), gb(g->bytes_downloaded));
  return socket_print(
      t, "`------------------------------------------------------------------------------'\r\n200 [GROUPLIST]\r\n");
}

int group_site_info(login_node *t, char *args) {
  char *name = digtoken(&args, " ");
  if (!name) return socket_print(t, "500 GROUPINFO <GROUP>\r\n");
  // Holders of the group right pass, and so do administrators of the named group. The test stands
  // before the lookup, so the "No such group" reply reaches just those who pass it.
  if (!login_hasright(t, UF_GROUP) && !group_hasgadmin_byname(name, t->account.user)) return site_deny(t, "GROUPINFO");
  group *g = group_find_byname(name);
  if (!g) return socket_print(t, "500 No such group as `%s'\r\n", name);
  int admins = group_count_flag(g, GROUP_MEMBER_GADMIN);
  // This column value and the ones below are cut to five characters to keep the box aligned;
  // "unlim" fits exactly.
  std::string logins = unlim(g->maxlogins, "unlim").substr(0, 5);
  std::string idle = unlim(g->idle, "unlim").substr(0, 5);
  // Three cases: -1 gives "unlim", 0 gives "none", and otherwise the cell holds the count for
  // ratio -1 over the leech slots, so 2 of 5 reads "2/5".
  std::string leech = g->leechslots == -1  ? "unlim"
                      : g->leechslots == 0 ? "none"
                                           : fmt("%d", group_count_ratio(g, -1)) + "/" + fmt("%d", g->leechslots);
  leech = leech.substr(0, 5);
  std::string ratio = unlim(g->maxratio, "leech", "1:%d").substr(0, 5);
  std::string gadmins = (admins ? fmt("%d", admins) : std::string("none")).substr(0, 5);
  socket_print(t,
               "200- [GROUPINFO]\r\n.-[ GROUP INFO "
               "]---------------------------------------------------------------.\r\n| Group: %-11s | Slots: %2d/%-2d  "
               "  | Max Logins: %-6s | Max Idle: %-6s |\r\n|   GID: %-11d | Leech: %-8s |  Max Ratio: %-6s |  GADMINS: "
               "%-6s |\r\n|------------------------------------------------------------------------------|\r\n",
               g->name, g->usedslots, g->totalslots, logins.c_str(), idle.c_str(), g->gid, leech.c_str(), ratio.c_str(),
               gadmins.c_str());
  socket_print(t,
               "| STATS |    Day |    Week |    Month |   Alltime | CAPS   | PerUser |   Group "
               "|\r\n|-------+--------+---------+----------+-----------|--------+-------------------|\r\n");
  socket_print(t, "|   Up: | % 4.1fGB | % 5.1fGB | % 6.1fGB | % 7.1fGB |    Up: | %-7s | %-7s |\r\n",
               gb(g->bytes_uploaded_day), gb(g->bytes_uploaded_week), gb(g->bytes_uploaded_month),
               gb(g->bytes_uploaded), "none", "none");
  socket_print(t, "| Down: | % 4.1fGB | % 5.1fGB | % 6.1fGB | % 7.1fGB |  Down: | %-7s | %-7s |\r\n",
               gb(g->bytes_downloaded_day), gb(g->bytes_downloaded_week), gb(g->bytes_downloaded_month),
               gb(g->bytes_downloaded), "none", "none");
  // Both directions are added as bytes before the conversion, so the total is not a sum of rounded
  // cells: 0.04 GB up and 0.04 GB down print as 0.0 and 0.0, their total as 0.1.
  socket_print(t, "|  Tot: | % 4.1fGB | % 5.1fGB | % 6.1fGB | % 7.1fGB | Total: | %-7s | %-7s |\r\n",
               gb(g->bytes_uploaded_day + g->bytes_downloaded_day),
               gb(g->bytes_uploaded_week + g->bytes_downloaded_week),
               gb(g->bytes_uploaded_month + g->bytes_downloaded_month), gb(g->bytes_uploaded + g->bytes_downloaded),
               "none", "none");
  socket_print(t,
               "|------------------------------------------------------------------------------|\r\n| Member      | "
               "Tagline            | Ratio |  WkUp |  WkDn |   AllUp | AllDown "
               "|\r\n|-------------+--------------------+-------+-------+-------+---------+---------|\r\n");
  if (!g->members)
    socket_print(t, "| No members!                                                                  |\r\n");
  if (!quota_isopen() && g->members)
    socket_print(t, "| No quota file is in use: the members' statistics are not kept.              |\r\n");
  for (group_member *m = g->members; m; m = m->next) {
    login_node *live = login_isloggedin(m->name);
    // The stored record is fetched when the member has no session. If neither exists, the name is
    // still listed with an unknown row, so a group can show members whose account is gone.
    user_record *stored = live ? nullptr : user_findbyname(m->name);
    if (!live && !stored) {
      socket_print(t, "| %-11s | Unknown             | Unkwn | Unkwn | Uknwn | Unkwn   | Unkwn   |\r\n", m->name);
      continue;
    }
    // Only a record held by a reference is read: the session's, or one taken for this row.
    login_node holder{};
    // One of the two pointers is set at this point, because the case without both has left the
    // loop. The account is copied into a zeroed temporary node, which lets quota_new work for
    // members who are not logged in.
    holder.account = live ? live->account : *stored;
    quota_node *q = nullptr;
    if (quota_isopen() && quota_new(&holder) == 0) q = holder.quota;
    // misc_printable changes its text in place, so the tagline or the fixed replacement text is
    // first copied into a buffer of its own.
    char tag[sizeof holder.account.tagline];
    snprintf(tag, sizeof tag, "%s", holder.account.tagline[0] ? holder.account.tagline : "No tagline!");
    misc_printable(tag);
    std::string r = m->ratio == -1 ? "leech" : fmt("1:%d", m->ratio);
    // Both branches print the same columns, with dashes when no quota could be had. The '@' in
    // front of a name marks a group administrator.
    if (q)
      socket_print(t, "|%c%-11s | %-18.18s | %5s | % 3.1fG | % 3.1fG | % 6.1fG | % 6.1fG |\r\n",
                   (m->flags & GROUP_MEMBER_GADMIN) ? '@' : ' ', m->name, tag, r.c_str(), gb(q->bytes_up_week),
                   gb(q->bytes_down_week), gb(q->bytes_up), gb(q->bytes_down));
    else
      socket_print(t, "|%c%-11s | %-18.18s | %5s | %5s | %5s | %7s | %7s |\r\n",
                   (m->flags & GROUP_MEMBER_GADMIN) ? '@' : ' ', m->name, tag, r.c_str(), "-", "-", "-", "-");
    // Gives back what quota_new took for this row. It comes after the printing, which reads
    // through q, and is skipped when nothing was taken.
    if (q) quota_exit(&holder);
  }
  return socket_print(
      t, "`------------------------------------------------------------------------------'\r\n200 [GROUPINFO]\r\n");
}

int group_site_add(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "GROUPADD");
  char *name = digtoken(&args, " ");
  if (!name)
    return socket_print(t, "500 GROUPADD <GROUP> [TOTALSLOTS] [LEECHSLOTS] [MAXLOGINS] [MAXRATIO] [MAXIDLE]\r\n");
  group_numbers n;
  // The numbers are checked before the name, so nothing has been created when either of them is
  // refused.
  if (read_numbers(t, args, n) < 0) return 0;
  if (!group_name_valid(name, GROUP_NAME_MAX)) return bad_group_name(t, name);
  if (group_find_byname(name)) return socket_print(t, "500 Group %s already exists!\r\n", name);
  if (group_add(name, n.total, n.leech, n.logins, n.ratio, n.idle) < 0) return socket_number(t, 598, "group not added");
  socket_print(t, "200-Successfully added group %s.\r\n", name);
  numbers_reply(t, n);
  // Runs after the group exists. A null result leaves out this line of the reply and does not undo
  // the group.
  if (section_node *s = group_auto_section(name)) socket_print(t, "200-Auto created section '%s'.\r\n", s->path);
  return socket_print(t, "200 OK.\r\n");
}

int group_site_mod(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "GROUPMOD");
  char *name = digtoken(&args, " ");
  if (!name)
    return socket_print(t, "500 GROUPMOD <GROUP> [TOTALSLOTS] [LEECHSLOTS] [MAXLOGINS] [MAXRATIO] [MAXIDLE]\r\n");
  group_numbers n;
  // Words left out do not keep the group's present values: "GROUPMOD X 20" sets 20 slots and
  // resets the other four numbers to the server settings.
  if (read_numbers(t, args, n) < 0) return 0;
  group *g = group_find_byname(name);
  if (!g) return socket_print(t, "500 Group %s does not exist!\r\n", name);
  g->leechslots = n.leech;
  // The new total may lie below the slots in use. No member is removed then, but GROUPUSER refuses
  // additions until usedslots is below it again.
  g->totalslots = n.total;
  g->maxlogins = n.logins;
  g->maxratio = n.ratio;
  g->idle = n.idle;
  socket_print(t, "200-Successfully modified group %s.\r\n", g->name);
  numbers_reply(t, n);
  return socket_print(t, "200 OK.\r\n");
}

int group_site_del(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "GROUPDEL");
  char *name = digtoken(&args, " ");
  if (!name) return socket_print(t, "500 GROUPDEL <GROUP>\r\n");
  group *g = group_find_byname(name);
  if (!g) return socket_print(t, "500 Group %s did not exist!\r\n", name);
  // The name is copied because the reply is sent after the group is gone.
  std::string gname = g->name;
  while (g->members) group_member_del(g, g->members);
  // No session keeps the group that goes: each takes the group login would give it now.
  login_find(regroup_sub, g, nullptr);
  // Comes last: the loop and regroup_sub above still use the pointer. Members go first, so the
  // lookup by user name cannot lead a session back through a membership in this group.
  group_del(g);
  return socket_print(t, "200 Group %s was successfully fragged!\r\n", gname.c_str());
}

int group_site_user(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "GROUPUSER");
  char *gname, *sign;
  if (!group_and_user(args, gname, sign)) return socket_print(t, "500 GROUPUSER <GROUP> +-<USER>\r\n");
  char *user = sign + 1;
  group *g = group_find_byname(gname);
  if (!g) return socket_print(t, "500 Group '%s' doesn't exist!\r\n", gname);
  if (sign[0] == '+') {
    if (!user_exists(user)) return socket_print(t, "500 User '%s' doesn't exist!\r\n", user);
    if (group_hasuser(g, user)) return socket_print(t, "500 User '%s' is already in group '%s'.\r\n", user, g->name);
    // With 10 slots, the tenth member is admitted and the eleventh refused.
    if (g->usedslots >= g->totalslots) return socket_number(t, 583, "slots");
    if (group_member_add(g, user) < 0) return socket_number(t, 598, "member not added");
    if (group_save() < 0) {
      // Takes the new member out again so that memory matches the file that was not written. He is
      // looked up by name because group_member_add gave back a status and no pointer.
      group_member_del(g, group_hasuser(g, user));
      return socket_number(t, 598, "groups file not written, member not added");
    }
    return socket_print(t, "200 Successfully added user '%s' to group '%s'.\r\n", user, g->name);
  }
  // Removal does not ask whether the user exists, so a member whose account has been deleted can
  // still be taken out.
  group_member *m = group_hasuser(g, user);
  if (!m) return socket_print(t, "500 User '%s' is not in group '%s'.\r\n", user, g->name);
  group_member_del(g, m);
  group_save();
  return socket_print(t, "200 Successfully removed user '%s' from group '%s'.\r\n", user, g->name);
}

int group_site_admin(login_node *t, char *args) {
  if (!login_hasright(t, UF_GROUP)) return site_deny(t, "GROUPADMIN");
  char *gname, *sign;
  if (!group_and_user(args, gname, sign)) return socket_print(t, "500 GROUPADMIN <GROUP> +-<USER>\r\n");
  char *user = sign + 1;
  group *g = group_find_byname(gname);
  if (!g) return socket_print(t, "500 Group '%s' doesn't exist!\r\n", gname);
  if (!user_exists(user)) return socket_print(t, "500 User '%s' doesn't exist!\r\n", user);
  group_member *m = group_hasuser(g, user);
  if (!m) return socket_print(t, "500 User '%s' is not in group '%s'\r\n", user, g->name);
  bool add = sign[0] == '+';
  // Refuses a change that would change nothing: "+" on an administrator compares true with true.
  // Past this point the flag is known to differ from the wish.
  if (add == ((m->flags & GROUP_MEMBER_GADMIN) != 0))
    return socket_print(
        t,
        add ? "500 User '%s' is already an admin of group '%s'\r\n" : "500 User '%s' isn't an admin of group '%s'\r\n",
        user, g->name);
  // Because the flag differs from what was asked, flipping it sets or clears it correctly, and a
  // second flip after a failed save restores the old state.
  m->flags ^= GROUP_MEMBER_GADMIN;
  if (group_save() < 0) {
    m->flags ^= GROUP_MEMBER_GADMIN;
    return socket_number(t, 598, "groups file not written, nothing changed");
  }
  return socket_print(t,
                      add ? "200 User '%s' is now an admin of group '%s'\r\n"
                          : "200 User '%s' is no longer an admin of group '%s'.\r\n",
                      user, g->name);
}

int group_site_adduser(login_node *t, char *) { return socket_print(t, "200 Someone should code this\r\n"); }
