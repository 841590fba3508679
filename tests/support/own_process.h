#pragma once
// A case whose subject lives once per process (made, never destroyed, as the
// programs make it) runs in a fresh copy of its test program: run whole, the
// program's earlier cases would have made that subject already, and run case
// by case it gets the same process it always had. googletest's thread-safe
// death-test style starts the copy with this case alone; the copy prints its
// own failures and exits with them.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

// True inside the copy. A fixture makes the case's once-per-process subject
// only there, so that the program running the copies never holds it.
inline bool own_process_copy() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// The copy's failures, told on its standard error, which the case shows
// when it fails: googletest prints nothing of a copy's own.
inline void own_process_tell_failures() {
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return;
  const ::testing::TestResult *result = info->result();
  for (int i = 0; i < result->total_part_count(); i++) {
    const ::testing::TestPartResult &part = result->GetTestPartResult(i);
    if (part.failed())
      std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "(unknown file)",
                   part.line_number(), part.message());
  }
}

// `end_of_copy` releases what the case's fixture made for the copy: the copy
// exits from inside the case and never reaches the fixture's own end, and a
// helper process it left running would hold the copy's report open.
inline void in_own_process(const std::function<void()> &body, const std::function<void()> &end_of_copy = {}) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        if (end_of_copy) end_of_copy();
        own_process_tell_failures();
        std::fflush(nullptr);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "the case failed in its own copy of the program (its failures end its output above)";
}
