// SITE TCPSTAT, UPTIME, RESCAN and REHASH.
// Results: each handler gives 0 once it replied; the text functions give their own buffer, which
// the next call overwrites.
#pragma once

struct login_node;

constexpr int SITE_RESCAN_MAX = 1000;  // files one RESCAN may hand to the tests

int login_site_tcpstat(login_node *t, char *args);
int login_site_uptime(login_node *t, char *args);
int login_site_rescan(login_node *t, char *args);
int login_site_rehash(login_node *t, char *args);

const char *data_type(int type);      // "LIST", "RETR", ... of the set bits, joined
const char *data_status(int status);  // "LOGN", "ACTV", ... of the set bits, joined
