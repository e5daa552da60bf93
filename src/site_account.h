// Account administration SITE commands: credits, accounts, patterns, ratios, limits, rights, owners, groups, kicks.
// Results: handlers give 0 once they replied; helpers give 0, or -1, or the value named.
#pragma once
#include <cstdint>

#include "login.h"

// A reference on a stored user's quota record for one command; q is null
// without a quota file or when the record cannot be read.
struct site_quota {
  login_node holder{};
  quota_node *q = nullptr;
  explicit site_quota(const user_record &rec);
  ~site_quota();
  site_quota(const site_quota &) = delete;
  site_quota &operator=(const site_quota &) = delete;
};

// A change handed to every live session of a user.
struct login_site_setlimit_struct {
  int type;   // 0 num_logins, 1 num_downloads, 2 num_uploads, 3 quota ratio, 4 level
  int i;      // the new value
  int dirty;  // number of live sessions changed
};
constexpr int SITE_SET_LOGINS = 0;
constexpr int SITE_SET_DOWNLOADS = 1;
constexpr int SITE_SET_UPLOADS = 2;
constexpr int SITE_SET_RATIO = 3;
constexpr int SITE_SET_LEVEL = 4;

// Visitor for login_find: applies change to every live session of the user named by user.
int login_site_setlimit_sub(login_node *t, void *change, void *user);

// Rights as held: a stored level of 1023 is every right.
int32_t site_level(int32_t level);
// Nonzero when the target level holds a right that the session lacks.
int site_outranked(const login_node *t, int32_t target_level);
// A credit amount in MB ("+5", "-5", "5") to bytes: 0, or -1 when it does not fit signed 64 bits.
int site_mb_bytes(const char *word, int64_t *bytes);

int login_site_setcred(login_node *t, char *args);
int login_site_give(login_node *t, char *args);
int login_site_adduser(login_node *t, char *args);
int login_site_deluser(login_node *t, char *args);
int login_site_renuser(login_node *t, char *args);
int login_site_setip(login_node *t, char *args);
int login_site_setratio(login_node *t, char *args);
int login_site_setlimit(login_node *t, char *args);
int login_site_setflags(login_node *t, char *args);
int login_site_chown(login_node *t, char *args);
int login_site_chgrp(login_node *t, char *args);
int login_site_kick(login_node *t, char *args);
