// FTP command handlers for paths, listings and transfers (table commands2, and NOOP).
// Results: each handler gives 0 once it replied.
#pragma once

struct login_node;

int login_port(login_node *t, char *args);
int login_pasv(login_node *t, char *args);  // PASV, "P@SV" and EPSV
int login_list(login_node *t, char *args);
int login_nlst(login_node *t, char *args);
int login_stat(login_node *t, char *args);
int login_type(login_node *t, char *args);
int login_rest(login_node *t, char *args);
int login_retr(login_node *t, char *args);
int login_stor(login_node *t, char *args);
int login_appe(login_node *t, char *args);
int login_size(login_node *t, char *args);
int login_mdtm(login_node *t, char *args);
int login_cwd(login_node *t, char *args);
int login_cdup(login_node *t, char *args);
int login_pwd(login_node *t, char *args);  // PWD and XPWD
int login_noop(login_node *t, char *args);
int login_mkd(login_node *t, char *args);
int login_rmd(login_node *t, char *args);
int login_dele(login_node *t, char *args);
int login_rnfr(login_node *t, char *args);
int login_rnto(login_node *t, char *args);
int login_abor(login_node *t, char *args);
