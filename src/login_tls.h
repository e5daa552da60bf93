// FTP commands for TLS, client modes and features: AUTH, PBSZ, PROT, CCSN,
// SSCN, FEAT, PRET and CLNT. Each handler gets the session and the argument
// text (never null, possibly empty).
// Results: each handler gives 0 once it replied.
#pragma once

struct login_node;

int login_auth(login_node *t, char *args);  // AUTH TLS, TLS-C or SSL
int login_pbsz(login_node *t, char *args);
int login_prot(login_node *t, char *args);  // PROT P or C: TLS on data connections
int login_ccsn(login_node *t, char *args);  // CCSN ON or OFF: TLS client on transfers
int login_sscn(login_node *t, char *args);  // SSCN ON or OFF: the same
int login_feat(login_node *t, char *args);
int login_pret(login_node *t, char *args);  // PRET command [path]: the next transfer
int login_clnt(login_node *t, char *args);
int login_tls_auth(login_node *t);  // TLS as server on the control connection, and the answer
