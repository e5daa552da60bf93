// Timers: the record and the parts the poll cycle calls (timers.cpp).
#pragma once
#include <sys/time.h>

#include "weft.h"

struct timers_struct {
  struct timeval when;    // due time
  unsigned long major;    // seconds from now, or hour of the day
  unsigned long minor;    // microseconds from now, or minute of the hour
  int flags;              // TIMERS_TIMEOFDAY, TIMERS_REPEAT
  weft_timer_t callback;  // null once cancelled
  void *userdata;
};

void timers_init();                    // called by weft_init
void timers_wait(struct timeval *tv);  // may shorten the cycle's wait
void timers_run();                     // due timers, after the wait
void timers_free();                    // called by weft_free
int timers_pending();                  // number of pending timers
