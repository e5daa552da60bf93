// The SITE dispatcher and the personal SITE commands.
// Results: each handler gives 0 once it replied.
#pragma once

struct login_node;

int login_site(login_node *t, char *args);  // SITE: runs the sub-command named by the first word

// Common replies of the SITE commands.
int site_deny(login_node *t, const char *word);  // 599 naming the command
int site_usage(login_node *t, const char *key);  // the HELP text of key
int site_hash(const char *password, char *out);  // crypt() hash under a fresh salt into out (18 bytes): 0, or -1

// Personal commands (args: the text after the command word).
int login_site_help(login_node *t, char *args);
int login_site_tagline(login_node *t, char *args);
int login_site_passwd(login_node *t, char *args);
int login_site_setpass(login_node *t, char *args);
int login_site_options(login_node *t, int flag, char *args);  // COLOUR, COLOR, EXTRA
int login_site_xdupe(login_node *t, char *args);
int login_site_new(login_node *t, char *args);
int login_site_topup(login_node *t, char *args);
int login_site_topdown(login_node *t, char *args);
int login_site_setgroup(login_node *t, char *args);
int login_site_gtop(login_node *t, char *args);
int login_site_touch(login_node *t, char *args);
int login_site_debug(login_node *t, char *args);
int site_top_code(const char *word, int down);  // screen code of TOPUP (down 0) or TOPDN (down 1)
