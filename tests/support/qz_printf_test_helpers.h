#pragma once
// Formats into a large buffer and checks the returned length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/qzc/os/qz_printf.h"

template <typename... A>
std::string qz(const char *fmt, A... a) {
  char buf[4096];
  int n = qz_sprintf(buf, sizeof buf, fmt, a...);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf))) << fmt;
  return buf;
}
