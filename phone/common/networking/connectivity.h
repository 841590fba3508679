#pragma once
// The connectivity report: where traffic to the internet would leave from
// and over which kind of link.

#include "base/qzc/os/qz_sock_addr.h"

struct connectivity_info {
  qz_sock_addr source;  // invalid when there is no route
  int type;             // phoneConnectionTypes
  int subtype;          // phoneConnectionSubTypes
};
