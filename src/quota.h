// Quota file and the shared, reference-counted quota records.
// Results: int functions give 0, or -1; lookups give the record, or null (quota_position: -1).
// Exceptions: quota_load ends the process when the file cannot be opened (start-up only); the _low
// functions give a byte count; quota_retr gives 0 once it refused (replied), else its rule.
#pragma once
#include "login.h"

extern quota_node *quota_node_head;  // records now held, newest first

int quota_open();                     // open or create the quota file: 0 (also without one), -1, -2 declined upgrade
void quota_load();                    // quota_open, or end the process with status 1
void quota_quit();                    // write dirty records and close the file
int quota_isopen();                   // nonzero while a quota file is open
int quota_new(login_node *holder);    // take a reference on the holder's record: 0, or -1
void quota_exit(login_node *holder);  // release one reference (write when dirty, free with the last)
void quota_exit_logout(login_node *session);  // quota_exit for the end of a session: charges the minutes online
quota_node *quota_getquota(const login_node *holder);  // the holder's held record without a reference, or null
void quota_sync();                                     // write every dirty held record
int quota_update_low(quota_node *node);                // write the record: 408 ok, 0 I/O error, else the bad remainder
int quota_addnew(const user_record *record, int ratio);  // write a fresh record for a new user: 0, or -1
void quota_update(login_node *holder);                   // write the holder's record when dirty
int64_t quota_position(const login_node *holder);        // the holder's quota-file position, -1 when it has none

int quota_read_many(int64_t pos, quota_node *nodes, int count);  // whole records read from pos, -1 error
int quota_read_low(int64_t pos, quota_node *node);  // read the record at pos: 408, a short count at the end, -1 error

void quota_upload_removed(const login_node *holder, uint64_t bytes);  // a deleted own upload: off bytes_up, not below 0
void quota_logincheck(login_node *session, const user_record *record);  // a new day's allowance at login

// Transfer accounting, credits, limits, idle kicks and period resets; quota_accounting.cpp.
struct data_node;
struct stat;
struct check_filetest_struct;
int quota_retr(data_node *data, const struct stat *st);  // may the download start: 0 refused (replied), else the rule
void quota_retr_close(data_node *data);                  // accounting of a finished or broken download
void quota_stor_close(data_node *data);                  // accounting of a finished or broken upload
void quota_stor_award(check_filetest_struct *test);      // credits of an upload whose test passed
void quota_stor_takeback(const login_node *holder, int64_t credits);  // a deleted own upload gives back its award
void quota_status(login_node *session);                               // the account lines of STAT
void quota_timecheck();                                       // once a minute: ends sessions idle longer than useridle
int quota_timecheck_sub(login_node *t, void *clock, void *);  // its visitor: 0 after a kick
void quota_top_clear();                                       // applies the pending day, week, month and total resets
int quota_credit_add(int64_t *credits, int64_t amount);       // overflow-safe sum: 0, or -1 and unchanged
