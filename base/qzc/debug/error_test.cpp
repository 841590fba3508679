#include "base/qzc/debug/error.h"

#include <gtest/gtest.h>

#include <string>

TEST(ErrorString, TextsAreExact) {
  const struct {
    int32_t code;
    const char *text;
  } cases[] = {
      {0, "Success"},
      {12, "Try again"},
      {19, "Timeout"},
      {22, "Not support"},
      {3, "Operation not supported"},
      {27, "Invalid error code 27"},
      {40, "File not found"},
      {41, "Invalid error code"},
      {42, "Invalid error code"},
      {1000, "Invalid error code"},
      {-1, "Invalid error code"},
      {INT32_MIN, "Invalid error code"},
  };
  for (const auto &c : cases) EXPECT_EQ(std::string(debug_error_string(c.code)), c.text) << c.code;
}
