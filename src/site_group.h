// Group SITE commands: list, show, create, change and delete groups, their members and administrators.
// Results: each handler gives 0 once it replied.
#pragma once

struct login_node;

int group_site_list(login_node *t, char *args);
int group_site_info(login_node *t, char *args);
int group_site_add(login_node *t, char *args);
int group_site_mod(login_node *t, char *args);
int group_site_del(login_node *t, char *args);
int group_site_user(login_node *t, char *args);
int group_site_admin(login_node *t, char *args);
int group_site_adduser(login_node *t, char *args);
