#pragma once
// The Tunnel thread's flood check of the UDP socket: data that keeps waiting
// unread for more than 750 ms makes the thread leave the socket out of its
// waits until 1750 ms after the data began to wait, so that what it has to
// send gets out during a download.

#include "base/qzc/time/qz_time.h"

struct tunnel_flood_state {
  qz_time start;  // when unread data began to wait; 0: none
  bool flooding;
};

// One pass's check with the bytes waiting on the socket (-1: closed) at
// `now`. True when the socket is left out of this pass's wait, which then
// ends at *until at the latest.
bool tunnel_flood_check(tunnel_flood_state *s, int available, qz_time now, qz_time *until);
