// Weak stand-ins for entry points of modules not in the tree yet; the
// modules' own definitions replace them at link time.
#include "reply_stubs.h"

#define STUB __attribute__((weak))

// Verbs of the two command tables in their fixed order (the second table from 1024 on).
STUB const char *login_verb_name(int last_command) {
  static const char *const first[] = {"HELP", "USER", "PASS", "SYST", "QUIT",
                                      "NOOP", "IDEN", "AUTH", "PBSZ", "PROT"};
  static const char *const second[] = {
      "PORT", "SITE", "LIST", "TYPE", "RETR", "STOR", "CWD", "PWD", "CDUP",
      "APPE", "STAT", "ABOR", "\xf2STAT", "\xf2" "ABOR", "\xff\xf4\xff\xf2" "ABOR", "NLST",
      "MKD", "DELE", "RMD", "PASV", "P@SV", "EPSV", "RNFR", "RNTO", "REST",
      "SIZE", "MDTM", "XPWD", "CLNT", "FEAT", "PRET", "CCSN", "SSCN"};
  constexpr int nfirst = sizeof(first) / sizeof(first[0]);
  constexpr int nsecond = sizeof(second) / sizeof(second[0]);
  if (last_command >= 0 && last_command < nfirst) return first[last_command];
  if (last_command >= 1024 && last_command - 1024 < nsecond) return second[last_command - 1024];
  return "";
}

// No custom SITE commands yet: no extra help rows.
STUB void sitecust_help(login_node *) {}

// No top-list screens yet: the reply closes with its "200-" line alone.
STUB void local_user_top_up_day_mono(login_node *, int, char *) {}
STUB void local_user_top_up_day_colour(login_node *, int, char *) {}
STUB void local_user_top_down_day_mono(login_node *, int, char *) {}
STUB void local_user_top_down_day_colour(login_node *, int, char *) {}
STUB void local_user_top_up_week_mono(login_node *, int, char *) {}
STUB void local_user_top_up_week_colour(login_node *, int, char *) {}
STUB void local_user_top_down_week_mono(login_node *, int, char *) {}
STUB void local_user_top_down_week_colour(login_node *, int, char *) {}
STUB void local_user_top_up_month_mono(login_node *, int, char *) {}
STUB void local_user_top_up_month_colour(login_node *, int, char *) {}
STUB void local_user_top_down_month_mono(login_node *, int, char *) {}
STUB void local_user_top_down_month_colour(login_node *, int, char *) {}
STUB void local_user_top_up_alltime_mono(login_node *, int, char *) {}
STUB void local_user_top_up_alltime_colour(login_node *, int, char *) {}
STUB void local_user_top_down_alltime_mono(login_node *, int, char *) {}
STUB void local_user_top_down_alltime_colour(login_node *, int, char *) {}
STUB void local_user_top_up_mono(login_node *, int, char *) {}
STUB void local_user_top_up_colour(login_node *, int, char *) {}
STUB void local_user_top_down_mono(login_node *, int, char *) {}
STUB void local_user_top_down_colour(login_node *, int, char *) {}
