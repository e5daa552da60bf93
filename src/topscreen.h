// Top-list screens behind the numbered replies 3200 to 3290 (plain and colour).
// Results: none; each screen writes its lines to the session's control connection.
#pragma once

// Gives the entry points for the top lists: the names pair up and down with day, week, month,
// alltime or no period, and each pair comes in a mono and a colour form, 5 x 2 x 2 = 20 functions.
// They share one signature, so a single function pointer type can hold any of them. login_node is
// only declared here, which is enough for pointers; code that reads its members needs the full
// definition as well.
struct login_node;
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
// The four names from here on carry no period.
void local_user_top_up_mono(login_node *user, int number, char *opt);
void local_user_top_up_colour(login_node *user, int number, char *opt);
void local_user_top_down_mono(login_node *user, int number, char *opt);
void local_user_top_down_colour(login_node *user, int number, char *opt);
