// Top-list screens: the top-ten tables as text screens, plain and in colour.
#include "topscreen.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "global.h"
#include "login.h"
#include "misc.h"
#include "socket.h"

namespace {

// The codes starting with 1 set bold and those starting with 0 first clear it, so CYAN after WHITE
// comes out in normal weight. The first four set a blue background; RESET goes back to black. They
// are macros so that a literal can be joined to them, as paint does with RESET and the line end.
#define WHITE "\33[1;37;44m"
#define BCYAN "\33[1;36;44m"
#define CYAN "\33[0;36;44m"
#define BBLUE "\33[1;34;44m"
#define RESET "\33[0;40m"

// Both tables are drawn to this width: their borders are 80 characters long, and shorter flat
// lines are filled up to it in colour.
constexpr int SCREEN_WIDTH = 80;
constexpr double GIGABYTE = 1073741824.0;

// A field of a table as text: at most max bytes, control bytes shown as "?".
std::string field(const char *text, size_t max) {
  // Reading stops at max even without a terminator, so a field that fills its array is not
  // overrun.
  std::string out;
  for (size_t i = 0; i < max && text[i]; i++) out += misc_printable_byte(text[i]);
  return out;
}

double gigabytes(uint64_t bytes) { return static_cast<double>(bytes) / GIGABYTE; }

// The first division is on integers and drops the fraction of a byte: 10485760 bytes in 3 seconds
// give 3495253 bytes a second, shown as about 3413 K/s. Zero seconds count as one, which avoids a
// division by zero.
double speed(uint64_t bytes, uint32_t seconds) { return static_cast<double>(bytes / (seconds ? seconds : 1)) / 1024.0; }

// ---- colour ----

// Writes the line with a colour before each run of characters of one colour;
// blanks keep the colour before them (the first ones the colour after them).
std::string paint(const std::string &plain, const std::vector<const char *> &colours, bool pad = false) {
  // Needs one colour entry for each character of plain, since both are read with the same index. A
  // null entry is treated like a blank.
  std::string line = plain;
  std::vector<const char *> c = colours;
  // Text and colours must grow together. The added cells are blanks without a colour, so they
  // carry on the last one and the blue band reaches the screen edge; a line of 80 or more
  // characters stays as it is.
  if (pad && line.size() < SCREEN_WIDTH) {
    c.resize(SCREEN_WIDTH, nullptr);
    line.resize(SCREEN_WIDTH, ' ');
  }
  // The backward scan ends with the colour of the first visible character, which the leading
  // blanks then take. A line of blanks alone keeps WHITE.
  const char *next = WHITE;
  for (size_t i = line.size(); i-- > 0;)
    if (c[i] && line[i] != ' ') next = c[i];
  std::string out;
  const char *now = nullptr;
  for (size_t i = 0; i < line.size(); i++) {
    // For "| 01 |" in row 1 this gives bright cyan for "| ", white for "01 " and bright cyan for
    // the last bar: three colour codes instead of six.
    const char *want = line[i] == ' ' || !c[i] ? (now ? now : next) : c[i];
    // Colours are compared by address, not by text; equal codes stored at two addresses would just
    // be sent twice. As now starts null, the first character gets its code in every case.
    if (want != now) out += want;
    now = want;
    out += line[i];
  }
  // The blue background is ended before the line break. The line end is already included, so
  // painted lines go out through raw, not plain.
  return out + RESET "\r\n";
}

// Frame lines: "+" white; in a run of dashes the outer two bright cyan, the next
// two cyan, the middle bright blue; brackets bright blue, words cyan, the first
// number bright cyan.
std::string paint_frame(const std::string &plain) {
  std::vector<const char *> c(plain.size(), nullptr);
  bool number_seen = false;
  for (size_t i = 0; i < plain.size();) {
    char ch = plain[i];
    if (ch == '-') {
      size_t end = i;
      while (end < plain.size() && plain[end] == '-') end++;
      // The distance to the nearer end picks the shade, so a run is symmetric: five dashes become
      // bright cyan, cyan, bright blue, cyan, bright cyan. Any other character ends the run, and
      // the next dashes start again at the bright edge.
      for (size_t k = i; k < end; k++) {
        size_t from_edge = std::min(k - i, end - 1 - k);
        c[k] = from_edge == 0 ? BCYAN : from_edge == 1 ? CYAN : BBLUE;
      }
      i = end;
      continue;
    }
    if (ch >= '0' && ch <= '9') {
      size_t end = i;
      while (end < plain.size() && plain[end] >= '0' && plain[end] <= '9') end++;
      // A whole run of digits counts as one number: in "[Hour 05/24]" the 05 is bright and the 24
      // is not.
      for (size_t k = i; k < end; k++) c[k] = number_seen ? CYAN : BCYAN;
      number_seen = true;
      i = end;
      continue;
    }
    c[i] = ch == '+' || ch == '|' ? WHITE : ch == '[' || ch == ']' ? BBLUE : CYAN;
    i++;
  }
  return paint(plain, c);
}

// The bars fade from the top and bottom rows towards the middle. Ranks 9 and 10 are written out
// here, so another table length needs other numbers.
const char *row_bar(int rank) {
  if (rank == 1 || rank == 10) return BCYAN;
  if (rank == 2 || rank == 9) return CYAN;
  return BBLUE;
}

// Rows: the bars in the row's colour, the rank white, the values cyan (bright cyan in row 01).
std::string paint_row(const std::string &plain, int rank) {
  std::vector<const char *> c(plain.size(), rank == 1 ? BCYAN : CYAN);
  // The rank is the first number in a row, so the first digit found is its start: index 2 in "| 01
  // |", index 1 in "|01|". It is printed with two digits, which the loop below relies on.
  size_t digits = plain.find_first_of("0123456789");
  for (size_t i = 0; i < plain.size(); i++)
    if (plain[i] == '|') c[i] = row_bar(rank);
  for (size_t i = digits; i < digits + 2 && i < plain.size(); i++) c[i] = WHITE;
  return paint(plain, c);
}

std::string paint_header(const std::string &plain) {
  std::vector<const char *> c(plain.size(), WHITE);
  for (size_t i = 0; i < plain.size(); i++)
    if (plain[i] == '|') c[i] = BCYAN;
  return paint(plain, c);
}

// An empty line also becomes 80 blue blanks, which keeps the banner a closed block.
std::string paint_flat(const std::string &plain, const char *colour) {
  return paint(plain, std::vector<const char *>(plain.size(), colour), true);
}

// Footer lines: labels cyan, figures bright cyan, the first character bright blue.
std::string paint_footer(const std::string &plain) {
  std::vector<const char *> c(plain.size(), CYAN);
  for (size_t i = 0; i < plain.size(); i++) {
    bool digit = plain[i] >= '0' && plain[i] <= '9';
    // The point in 12.50 takes the colour of the figures around it, so the number is painted in
    // one run.
    bool point = plain[i] == '.' && i > 0 && i + 1 < plain.size() && plain[i - 1] >= '0' && plain[i + 1] >= '0' &&
                 plain[i + 1] <= '9';
    if (digit || point) c[i] = BCYAN;
  }
  // Comes after the loop so that it overrides whatever colour the first character was given there.
  if (!c.empty()) c[0] = BBLUE;
  return paint(plain, c);
}

std::string paint_hint(const std::string &plain, const std::string &command) {
  std::vector<const char *> c(plain.size(), CYAN);
  size_t at = plain.find(command);
  // If the command does not occur in the line, the loop does not run and the line stays cyan.
  for (size_t i = at; at != std::string::npos && i < at + command.size(); i++) c[i] = BCYAN;
  return paint(plain, c, true);
}

// ---- screens ----

struct screen {
  login_node *login;
  bool colour;
  // The line is passed as an argument, not as the format, so a percent sign in a tagline is sent
  // as text.
  void raw(const std::string &line) { socket_print(login, "%s", line.c_str()); }
  void plain(const std::string &line) { raw(line + "\r\n"); }
};

// Indexed by period like the tables, so both lists must keep the order day, week, month, all time
// in which top_add_user fills them.
const char *const period_word[GLOBAL_PERIODS] = {"DAY", "WEEK", "MONTH", "ALLTIME"};
const char *const period_text[GLOBAL_PERIODS] = {"of the day", "of the week", "of the month", "of all time"};

// Banner letters, five rows each.
const char *glyph(char letter, int row) {
  static const char *const T[5] = {"#####", "  #  ", "  #  ", "  #  ", "  #  "};
  static const char *const O[5] = {" ### ", "#   #", "#   #", "#   #", " ### "};
  static const char *const P[5] = {"#### ", "#   #", "#### ", "#    ", "#    "};
  static const char *const U[5] = {"#   #", "#   #", "#   #", "#   #", " ### "};
  static const char *const D[5] = {"#### ", "#   #", "#   #", "#   #", "#### "};
  static const char *const N[5] = {"#   #", "##  #", "# # #", "#  ##", "#   #"};
  switch (letter) {
    case 'T': return T[row];
    case 'O': return O[row];
    case 'P': return P[row];
    case 'U': return U[row];
    case 'D': return D[row];
    case 'N': return N[row];
    // The space in the banner words ends up here; five blanks keep it as wide as a letter.
    default: return "     ";
  }
}

std::vector<std::string> banner_letters(int dir) {
  const char *word = dir == GLOBAL_UP ? "TOP UP" : "TOP DN";
  std::vector<std::string> rows;
  for (int row = 0; row < 5; row++) {
    std::string line = "    ";
    for (const char *w = word; *w; w++) line += std::string(glyph(*w, row)) + " ";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The trailing blanks were cut for the plain screen; in colour, paint_flat fills the line up
    // again.
    rows.push_back(line);
  }
  return rows;
}

const char *who(int dir) { return dir == GLOBAL_UP ? "uploaders" : "downloaders"; }

// The period screens' top border carries the banner's last stroke at this column.
constexpr size_t STROKE_COLUMN = 62;
// The separator, the header and the row formats in top_period share these column widths, so a
// change to one column has to be made in all of them.
const char *const SEPARATOR = "+----+----------+----------+---------+-------+---------------------------------+";
const char *const HEADER = "| ## | USER     | GROUP    | GBYTES  |AVG K/S| TAGLINE                         |";

void send_banner(screen &s, const std::vector<std::string> &lines) {
  for (const std::string &l : lines) s.colour ? s.raw(paint_flat(l, WHITE)) : s.plain(l);
}

void send_frame(screen &s, const std::string &line) { s.colour ? s.raw(paint_frame(line)) : s.plain(line); }

// Each period with a counter has its own number of dashes, so that the bracket fits in the tagline
// column; %2.2d prints 5 as 05 to hold the width. All time has no counter and ends with the
// ordinary separator.
std::string bottom_border(int period) {
  switch (period) {
    case GLOBAL_DAY:
      return misc_format("+----+----------+----------+---------+-------+--------------------[Hour %2.2d/24]-+",
                         global_hourofday);
    case GLOBAL_WEEK:
      return misc_format("+----+----------+----------+---------+-------+-----------------------[Day %d/7]-+",
                         global_dayofweek);
    case GLOBAL_MONTH:
      return misc_format("+----+----------+----------+---------+-------+---------------------[Day %2.2d/%2.2d]-+",
                         global_dayofmonth, global_daysinmonth);
    default: return SEPARATOR;
  }
}

void top_period(login_node *login, int dir, int period, bool colour) {
  screen s{login, colour};
  // In FTP a code followed by a dash opens a reply of several lines, so this goes out first and
  // without colour codes in both versions.
  s.plain(misc_format("200- [ TOP %s %s ]", dir == GLOBAL_UP ? "UPLOADER" : "DOWNLOADER", period_word[period]));
  std::vector<std::string> banner = banner_letters(dir);
  banner.push_back(misc_format("    the best %s %s", who(dir), period_text[period]));
  // Three blanks and the backquote take 4 columns and the dashes 58, which puts the closing "." at
  // index 62, right above the bar set in the border below.
  banner.push_back("   `" + std::string(STROKE_COLUMN - 4, '-') + ".");
  send_banner(s, banner);
  std::string top = SEPARATOR;
  // The change is made on a copy, so the separator under the header stays whole. In colour the bar
  // splits the last run of dashes into two runs of 16, each shaded on its own.
  top[STROKE_COLUMN] = '|';
  send_frame(s, top);
  colour ? s.raw(paint_header(HEADER)) : s.plain(HEADER);
  send_frame(s, SEPARATOR);

  // The shared table is read in place. user_top replaces it after a complete rebuild, so after a
  // failed one the earlier figures are still shown.
  const global_top &t = global_tops[dir][period];
  for (int i = 0; i < GLOBAL_TOP_SIZE; i++) {
    // Bytes are tested rather than the name, because top_insert lets an uploader with zero bytes
    // into an empty place.
    if (!t.bytes[i]) continue;
    int rank = i + 1;
    std::string user = field(t.user[i], 8), group = field(t.group[i], 8), tag = field(t.tagline[i], 31);
    double gb = gigabytes(t.bytes[i]), kps = speed(t.bytes[i], t.seconds[i]);
    std::string row;
    if (colour && dir == GLOBAL_UP && period == GLOBAL_DAY && rank == 1)
      row = misc_format("| %02d | %-8.8s | %-8.8s |%8.2f |%6.2f| %-31.31s |", rank, user.c_str(), group.c_str(), gb,
                        kps, tag.c_str());
    else if (!colour && dir == GLOBAL_DOWN && period == GLOBAL_MONTH)
      row = misc_format("| %02d | %-8.8s | %-8.8s | %7.2f |%6.0f | %-31.31s |", rank, user.c_str(), group.c_str(), gb,
                        kps, tag.c_str());
    else
      row = misc_format("| %02d | %-8.8s | %-8.8s |%8.2f |%6.0f | %-31.31s |", rank, user.c_str(), group.c_str(), gb,
                        kps, tag.c_str());
    colour ? s.raw(paint_row(row, rank)) : s.plain(row);
  }
  send_frame(s, bottom_border(period));

  const global_total &day = global_totals[dir][GLOBAL_DAY];
  // The totals line belongs to the day screen and is left out while nothing has been transferred.
  if (period == GLOBAL_DAY && day.bytes) {
    std::string totals = misc_format(".    DAY TOTALS:  %.2f Gbytes in %.0f Files", gigabytes(day.bytes),
                                     static_cast<double>(day.files));
    colour ? s.raw(paint_footer(totals)) : s.plain(totals);
  }
}

void top_combined(login_node *login, int dir, bool colour) {
  screen s{login, colour};
  s.plain(dir == GLOBAL_UP ? "200- [ TOP UPLOADER COMBINED ]" : "200- [ TOP DOWNLOADER DAY ]");
  std::vector<std::string> banner = banner_letters(dir);
  banner.push_back("");
  banner.push_back(misc_format("    the best %s of every period", who(dir)));
  banner.push_back("   " + std::string(74, '='));
  send_banner(s, banner);
  const std::string titles = "[##][ DAY        GB ] [ WEEK        GB ] [ MONTH       GB ] [ ALLTIME      GB ]";
  colour ? s.raw(paint_flat(titles, WHITE)) : s.plain(titles);
  const std::string border = "+--+-----------------+------------------+------------------+-------------------+";
  send_frame(s, border);

  // One row shows the same place in four separate tables, so its names can be four different
  // users.
  const global_top(&t)[GLOBAL_PERIODS] = global_tops[dir];
  for (int i = 0; i < GLOBAL_TOP_SIZE; i++) {
    int rank = i + 1;
    std::string name[GLOBAL_PERIODS];
    double gb[GLOBAL_PERIODS];
    for (int p = 0; p < GLOBAL_PERIODS; p++) {
      // Unlike the period screens, all rows are printed here: an empty place shows "-" and 0.00.
      name[p] = t[p].bytes[i] ? field(t[p].user[i], 8) : "-";
      gb[p] = gigabytes(t[p].bytes[i]);
    }
    // Both formats are 8 wide, so the border still fits; lower ranks of the coloured upload screen
    // just show one decimal less.
    const char *alltime = colour && dir == GLOBAL_UP && rank > 1 ? "%8.1f" : "%8.2f";
    std::string row = misc_format("|%02d| %-8.8s %6.2f | %-8.8s %7.2f | %-8.8s %7.2f | %-8.8s ", rank, name[0].c_str(),
                                  gb[0], name[1].c_str(), gb[1], name[2].c_str(), gb[2], name[3].c_str());
    // The largest 64-bit byte count is 17179869184.00 gigabytes, 14 characters, so 32 are enough.
    char figure[32];
    snprintf(figure, sizeof figure, alltime, gb[3]);
    row += std::string(figure) + " |";
    colour ? s.raw(paint_row(row, rank)) : s.plain(row);
  }
  send_frame(s, border);
  // The same string builds the hint and is searched for in it, so the highlight follows any change
  // of wording.
  const std::string command = dir == GLOBAL_UP ? "SITE TOPUP <D/W/M/A>" : "SITE TOPDN <D/W/M/A>";
  const std::string hint = " Type " + command + " to get detailed information.";
  colour ? s.raw(paint_hint(hint, command)) : s.plain(hint);
}

}  // namespace

// These entry points fix direction, period and colour; the int and the text argument are ignored.
void local_user_top_up_day_mono(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_DAY, false); }
void local_user_top_up_day_colour(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_DAY, true); }
void local_user_top_down_day_mono(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_DAY, false); }
void local_user_top_down_day_colour(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_DAY, true); }
void local_user_top_up_week_mono(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_WEEK, false); }
void local_user_top_up_week_colour(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_WEEK, true); }
void local_user_top_down_week_mono(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_WEEK, false); }
void local_user_top_down_week_colour(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_WEEK, true); }
void local_user_top_up_month_mono(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_MONTH, false); }
void local_user_top_up_month_colour(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_MONTH, true); }
void local_user_top_down_month_mono(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_MONTH, false); }
void local_user_top_down_month_colour(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_MONTH, true); }
void local_user_top_up_alltime_mono(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_ALLTIME, false); }
void local_user_top_up_alltime_colour(login_node *u, int, char *) { top_period(u, GLOBAL_UP, GLOBAL_ALLTIME, true); }
void local_user_top_down_alltime_mono(login_node *u, int, char *) { top_period(u, GLOBAL_DOWN, GLOBAL_ALLTIME, false); }
void local_user_top_down_alltime_colour(login_node *u, int, char *) {
  top_period(u, GLOBAL_DOWN, GLOBAL_ALLTIME, true);
}
// The combined screens take no period, since they show all four side by side.
void local_user_top_up_mono(login_node *u, int, char *) { top_combined(u, GLOBAL_UP, false); }
void local_user_top_up_colour(login_node *u, int, char *) { top_combined(u, GLOBAL_UP, true); }
void local_user_top_down_mono(login_node *u, int, char *) { top_combined(u, GLOBAL_DOWN, false); }
void local_user_top_down_colour(login_node *u, int, char *) { top_combined(u, GLOBAL_DOWN, true); }
