// Entry points of modules that the reply texts call but that are not in the
// tree yet. reply_stubs.cpp holds weak stand-ins; each module's own
// definition replaces its stand-in when it lands.
#pragma once
#include <ctime>

#include "login.h"
#include "weft.h"

// Data connections: the fields that SITE WHO reads.
#include "data.h"

// File operations: the .message file of the working directory and waiting messages.
int file_checkmessage(login_node *login, int code);
int file_hasmessages(login_node *login);

// Custom SITE commands: their rows of the SITE HELP screen.
void sitecust_help(login_node *t);

// Top-list screens (numbered replies 3200 to 3290).
void local_user_top_up_day_mono(login_node *user, int number, char *opt);
void local_user_top_up_day_colour(login_node *user, int number, char *opt);
void local_user_top_down_day_mono(login_node *user, int number, char *opt);
void local_user_top_down_day_colour(login_node *user, int number, char *opt);
void local_user_top_up_week_mono(login_node *user, int number, char *opt);
void local_user_top_up_week_colour(login_node *user, int number, char *opt);
void local_user_top_down_week_mono(login_node *user, int number, char *opt);
void local_user_top_down_week_colour(login_node *user, int number, char *opt);
void local_user_top_up_month_mono(login_node *user, int number, char *opt);
void local_user_top_up_month_colour(login_node *user, int number, char *opt);
void local_user_top_down_month_mono(login_node *user, int number, char *opt);
void local_user_top_down_month_colour(login_node *user, int number, char *opt);
void local_user_top_up_alltime_mono(login_node *user, int number, char *opt);
void local_user_top_up_alltime_colour(login_node *user, int number, char *opt);
void local_user_top_down_alltime_mono(login_node *user, int number, char *opt);
void local_user_top_down_alltime_colour(login_node *user, int number, char *opt);
void local_user_top_up_mono(login_node *user, int number, char *opt);
void local_user_top_up_colour(login_node *user, int number, char *opt);
void local_user_top_down_mono(login_node *user, int number, char *opt);
void local_user_top_down_colour(login_node *user, int number, char *opt);
