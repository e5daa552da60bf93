// SITE USER screens: a user's WHOIS box and the user list.
// Results: what the last reply call gave.
#pragma once

struct login_node;

int user_site_user(login_node *t, char *args);  // SITE USER [name]
int user_sitelist(login_node *t);               // every user of the user file, after "200-USER:"
