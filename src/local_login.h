// The 220 greeting, the welcome screen of a login and SITE WHO.
// Results: local_greeting gives a length; the rest give 0 or return nothing; visitors follow weft.
#pragma once
#include <cstddef>
#include <ctime>

#include "weft.h"

struct login_node;

// Texts shared by the greeting and the STAT reply.
#define LOCAL_VERSION "DavaDEZU 3.17"
#define LOCAL_BUILD 512u
#define LOCAL_FEATURES "+TLS +WeFT"

// Sums of one SITE WHO screen.
struct local_who_totals {
  float total_cps_in;
  float total_cps_out;
  int num_users;
  int num_data;
};

int local_greeting(char *buffer, size_t size, time_t now);         // the 220 line into buffer; its length
void local_login(login_node *login);                               // welcome screen lines before the 230 reply
int local_site_who(login_node *login);                             // SITE WHO
int local_site_who_sub(login_node *s, void *asker, void *totals);  // one row per session; always continues
