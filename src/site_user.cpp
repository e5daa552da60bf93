// SITE USER: one user's WHOIS box, or the list of every user.
#include "site_user.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <strings.h>

#include "file.h"
#include "global.h"
#include "groups.h"
#include "login.h"
#include "misc.h"
#include "quota.h"
#include "socket.h"
#include "user.h"
#include "weft.h"

namespace {

// Draws the SITE USER screens as fixed-width text boxes. user_site_user picks the screen: without
// a name the whole user file is listed, with one the caller must pass may_see before whois looks
// the user up. For a connected user whois reads the live session's account and quota. For others
// it takes the stored record and borrows a quota record through quota_borrow, whose destructor
// gives it back. Where no quota can be had, the screens use placeholder values.
constexpr double MEGABYTE = 1048576.0;

// A text of a record as shown: control bytes as "?", one for one.
std::string shown(const char *text) {
  // Null gives an empty text. Replacing byte for byte keeps the length, which the column widths
  // depend on.
  std::string out;
  for (; text && *text; text++) out += misc_printable_byte(*text);
  return out;
}

std::string cut(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// The text goes through "%s" because it holds names and taglines, in which a percent sign must not
// be read as a format.
void send(login_node *t, const std::string &text) { socket_print(t, "%s", text.c_str()); }

// A quota record borrowed for a user who is not connected, given back at the end.
struct quota_borrow {
  // The quota calls work on a session, so this one carries a copy of the stored account for them.
  // It has to live as long as node is in use.
  login_node holder{};
  quota_node *node = nullptr;
  explicit quota_borrow(const user_record &rec) {
    holder.account = rec;
    // node stays null when the record cannot be had; users of this type must test it.
    if (quota_new(&holder) == 0) node = quota_getquota(&holder);
  }
  ~quota_borrow() {
    if (node) quota_exit(&holder);
  }
  // A copy would call quota_exit a second time for the same borrowed record.
  quota_borrow(const quota_borrow &) = delete;
  quota_borrow &operator=(const quota_borrow &) = delete;
};

// Two cells to a line; after an odd count the line is closed by a filler cell.
struct paired_cells {
  std::string out;
  int count = 0;
  void add(const std::string &cell) {
    out += cell;
    // The count before the increment is tested: cells 0, 2, 4 open a line and 1, 3, 5 end it.
    if (count++ % 2) out += "|\r\n";
  }
  std::string close() {
    // The filler is 41 columns wide, which completes a 39-column left cell to the box width of 80.
    if (count % 2) out += misc_format("| %37s |\r\n", "");
    return out;
  }
};

std::string rights_section(int level) {
  // The names come joined by "|", and the loop below cuts them apart, looking up the description
  // of each by turning its name back into a flag.
  std::string names = flagstoa(level);  // genbuf: copied before atoflags runs
  paired_cells cells;
  size_t start = 0;
  while (start <= names.size()) {
    size_t bar = names.find('|', start);
    std::string name = names.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    // A left cell takes 2+12+2+22+1 = 39 columns. A right cell takes 40 and the closing bar makes
    // 80, hence the one column of difference.
    int width = cells.count % 2 ? 23 : 22;
    cells.add(misc_format("| %-12.12s: %-*s ", name.c_str(), width, flagtowhat(atoflags(name.c_str()))));
    // No further bar means the last name has been added; leaving here also keeps npos + 1 from
    // becoming the next start.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return "|-[ FLAGS ]--------------------------------------------------------------------|\r\n" + cells.close();
}

// A slot that is empty or begins with a line end counts as unused.
bool pattern_shown(const char *p) { return p[0] && p[0] != '\r' && p[0] != '\n'; }

std::string address_section(const user_record &r) {
  paired_cells cells;
  for (int i = 0; i < USER_MATCHIP_NUM; i++) {
    if (!pattern_shown(r.matchip[i])) continue;
    int width = cells.count % 2 ? 30 : 29;
    // The number is that of the slot, not of the cell: with slots 0 and 2 in use the box shows IP
    // 1 and IP 3.
    cells.add(misc_format("| IP %2d: %-*s ", i + 1, width, shown(r.matchip[i]).c_str()));
  }
  return "|-[ IPMATCHES ]----------------------------------------------------------------|\r\n" + cells.close();
}

// The quota must not be null; whois leaves the section out when there is none.
std::string stats_section(const quota_node *q) {
  auto mb = [](uint64_t b) { return static_cast<double>(b) / MEGABYTE; };
  std::string s =
      "|-[ STATS ]--------------------------------------------------------------------|\r\n"
      "|              |         Today |     This Week |    This Month |       Alltime |\r\n"
      "|--------------+---------------+---------------+---------------+---------------|\r\n";
  s += misc_format("|    Uploaded: | %10.1f Mb | %10.1f Mb | %10.1f Mb | %10.1f Mb |\r\n", mb(q->bytes_up_day),
                   mb(q->bytes_up_week), mb(q->bytes_up_month), mb(q->bytes_up));
  s += misc_format("|  Downloaded: | %10.1f Mb | %10.1f Mb | %10.1f Mb | %10.1f Mb |\r\n", mb(q->bytes_down_day),
                   mb(q->bytes_down_week), mb(q->bytes_down_month), mb(q->bytes_down));
  s += misc_format("|       Total: | %10.1f Mb | %10.1f Mb | %10.1f Mb | %10.1f Mb |\r\n",
                   mb(q->bytes_up_day + q->bytes_down_day), mb(q->bytes_up_week + q->bytes_down_week),
                   mb(q->bytes_up_month + q->bytes_down_month), mb(q->bytes_up + q->bytes_down));
  s += misc_format("|       Nuked: |               |               |               | %10.1f Mb |\r\n",
                   mb(q->got_nuked_bytes));
  return s;
}

std::string last_login_text(const user_record &r) {
  // An idle value of 0 is taken as the mark of an account that was never used.
  if (r.idle == 0) return "User has never logged in.";
  time_t when = r.time;
  // ctime_r writes 26 bytes, so 32 are enough.
  char stamp[32];
  if (!ctime_r(&when, stamp)) stamp[0] = 0;
  std::string text =
      misc_format("User last logged in from %s@%s at %s", shown(r.ident).c_str(), weft_ntoa(r.host), stamp);
  text = cut(text, 78);
  // The stamp ends in a line feed, which would break the box row. When the cut above already
  // removed it, nothing is found and the whole text is kept.
  return text.substr(0, text.find_first_of("\r\n"));
}

// May the caller see the named user: himself, with UF_ADDUSER, or as administrator
// of his current group when the user is a member of it. Decided on the name alone.
bool may_see(login_node *t, const char *name) {
  // Names are compared without regard to case, so a user may type his own name either way.
  if (!strcasecmp(name, t->account.user)) return true;
  if (login_hasright(t, UF_ADDUSER)) return true;
  group *g = t->current_group;
  return g && group_hasgadmin(g, t->account.user) && group_hasuser(g, name);
}

int whois(login_node *t, const char *name) {
  login_node *live = login_isloggedin(name);
  // A session that has not finished logging in is passed over in favour of the stored record.
  if (live && !(live->status & LOGIN_ST_LOGGEDIN)) live = nullptr;
  user_record stored{};
  if (!live) {
    const user_record *r = user_findbyname(name);
    if (!r) return socket_print(t, "500 No such user as %s\r\n", name);
    // Copied, so that r below refers to memory this function holds until it returns.
    stored = *r;
  }
  const user_record &r = live ? live->account : stored;
  // Filled only for a user who is not connected. It is declared at function level so that the
  // record is given back on return, after the last use of q.
  std::optional<quota_borrow> borrowed;
  const quota_node *q = live ? live->quota : nullptr;
  if (!live) q = borrowed.emplace(stored).node;

  std::string ratio = q ? cut(misc_format_ratio(q->ratio), 8) : "unkwn";
  // For example, 1572864 credits are shown as "1.5 MB".
  std::string credits = q ? cut(misc_format("%.1f MB", static_cast<double>(q->credits) / MEGABYTE), 11) : "0.0 MB";
  std::string groups = shown(group_list_groups(r.user));
  std::string active = live && live->current_group ? shown(live->current_group->name) : "None";
  std::string tagline = r.tagline[0] ? shown(r.tagline) : "No tagline!";
  std::string user = shown(r.user);

  std::string box =
      "200- [WHOIS]\r\n"
      ".-[ GENERAL ]------------------------------------------------------------------.\r\n";
  box += misc_format("|   Username: %-20.20s | Max Logins: %-4d |    Ratio: %-12.12s |\r\n", user.c_str(),
                     static_cast<int>(r.num_logins), ratio.c_str());
  box += misc_format("|     Groups: %-20.20s |     Max Up: %-4d |  Credits: %-12.12s |\r\n", groups.c_str(),
                     static_cast<int>(r.num_uploads), credits.c_str());
  box += misc_format("| Actv Group: %-20.20s |   Max Down: %-4d |   Logins: %-12d |\r\n", active.c_str(),
                     static_cast<int>(r.num_downloads), q ? static_cast<int>(q->login_times) : 0);
  box += misc_format("|    Tagline: %-64.64s |\r\n", tagline.c_str());
  send(t, box);
  if (r.level != 0) send(t, rights_section(r.level));
  if (q) send(t, stats_section(q));
  send(t, misc_format(
              "|------------------------------------------------------------------------------|\r\n| %-76.76s |\r\n",
              last_login_text(r).c_str()));
  if (file_hasmsgfile(r.user))
    send(t, "| User has unread messages.                                                    |\r\n");
  if (pattern_shown(r.matchip[0])) send(t, address_section(r));
  return socket_print(t,
                      "`------------------------------------------------------------------------------'\r\n"
                      "200 WHOIS command successful\r\n");
}

}  // namespace

int user_sitelist(login_node *t) {
  // The argument 1 starts from the first record, and the 0 in the loop below asks for the next
  // one.
  const user_record *r = user_isopen() ? user_dumpall(1) : nullptr;
  if (!r) {
    // Gives perror a fitting reason when the file was not open and no read has set errno.
    if (!user_isopen()) errno = EBADF;
    perror("lseek(rewind)");
    // The "200-" block is open: close it rather than leave the client waiting.
    return socket_print(t, "200 USER list unavailable: the user file cannot be read.\r\n");
  }
  socket_print(t,
               "200-[ USERS BEGIN ]\r\n"
               ".--[ USERS ]----------------------------------------------------------------.\r\n");
  bool first = true;
  for (; r; r = user_dumpall(0)) {
    // Records without a name are skipped before the divider is printed, so they leave no empty
    // row.
    if (!r->user[0]) continue;
    if (!first) socket_print(t, "|  -----------------------------------------------------------------------  |\r\n");
    first = false;
    // The copy keeps the fields steady while the quota and group calls below run.
    user_record rec = *r;
    // Given back at the end of each turn, so the listing holds one borrowed record at a time.
    quota_borrow q(rec);
    std::string user = shown(rec.user), groups = shown(group_listgroups(rec.user));
    std::string ratio = q.node ? misc_format_ratio(q.node->ratio) : "unkwn";
    double credits = q.node ? static_cast<double>(q.node->credits) / MEGABYTE : 0.0;
    send(t, misc_format("| User: %-14.14s Groups: %-19.19s Ratio: %-6.6s Logins: %02d |\r\n", user.c_str(),
                        groups.c_str(), ratio.c_str(), static_cast<int>(rec.num_logins)));
    send(t, misc_format("| Credits: %- 10.2f  Flags: %-45.45s |\r\n", credits, flagtowhat(rec.level)));
  }
  return socket_print(t,
                      "`---------------------------------------------------------------------------'\r\n"
                      "200 [ USERS END ]\r\n");
}

int user_site_user(login_node *t, char *args) {
  char *name = digtoken(&args, " ");
  if (!name) {
    if (!login_hasright(t, UF_ADDUSER)) return socket_number(t, 599, "USER");
    // Opens the multi-line reply that user_sitelist closes, on its failure path too.
    socket_print(t, "200-USER:\r\n");
    return user_sitelist(t);
  }
  // Asked before any lookup: a caller without the right gets the same 599 whether or not the name
  // exists.
  if (!may_see(t, name)) return socket_number(t, 599, "USER");
  return whois(t, name);
}
