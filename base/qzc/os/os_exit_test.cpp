/*
 * Runs exit in a child process and matches its stderr and exit code to check handler order.
 */
#include "base/qzc/os/os_exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

void say(void *text) { fprintf(stderr, "%s\n", (const char *)text); }

// Registers during the drain, when "third" is already queued, so "late" prints last.
void say_and_register(void *text) {
  say(text);
  os_on_exit(say, (void *)"late");
}

TEST(ExitHandlersDeathTest, RunInRegistrationOrder) {
  EXPECT_EXIT(
      {
        os_on_exit(say, (void *)"first");
        os_on_exit(say_and_register, (void *)"second");
        os_on_exit(say, (void *)"third");
        exit(3);
      },
      ::testing::ExitedWithCode(3), "first\nsecond\nthird\nlate");
}

}  // namespace
