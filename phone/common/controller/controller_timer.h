#pragma once
// A one-shot timer of the phone loop, made when first used (and made again
// on a new phone loop, as tests make one per suite).

#include "base/qzloop/qzloop_timer.h"

struct controller_timer {
  qzloop_timer timer;
  qzloop *loop;
};

qzloop_timer *controller_timer_get(controller_timer *timer, const char *name);
