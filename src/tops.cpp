// Top-ten tables. Until the rebuild lands the tables stay empty.
#include "tops.h"

void user_top() {}

// No rows yet: a top-list reply closes with its "200-" line alone.
void local_user_top_up_day_mono(login_node *, int, char *) {}
void local_user_top_up_day_colour(login_node *, int, char *) {}
void local_user_top_down_day_mono(login_node *, int, char *) {}
void local_user_top_down_day_colour(login_node *, int, char *) {}
void local_user_top_up_week_mono(login_node *, int, char *) {}
void local_user_top_up_week_colour(login_node *, int, char *) {}
void local_user_top_down_week_mono(login_node *, int, char *) {}
void local_user_top_down_week_colour(login_node *, int, char *) {}
void local_user_top_up_month_mono(login_node *, int, char *) {}
void local_user_top_up_month_colour(login_node *, int, char *) {}
void local_user_top_down_month_mono(login_node *, int, char *) {}
void local_user_top_down_month_colour(login_node *, int, char *) {}
void local_user_top_up_alltime_mono(login_node *, int, char *) {}
void local_user_top_up_alltime_colour(login_node *, int, char *) {}
void local_user_top_down_alltime_mono(login_node *, int, char *) {}
void local_user_top_down_alltime_colour(login_node *, int, char *) {}
void local_user_top_up_mono(login_node *, int, char *) {}
void local_user_top_up_colour(login_node *, int, char *) {}
void local_user_top_down_mono(login_node *, int, char *) {}
void local_user_top_down_colour(login_node *, int, char *) {}
