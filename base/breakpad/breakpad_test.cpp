/*
 * Crashes child processes on purpose and checks from the parent what they leave behind. Each test
 * points dump_folder at a fresh directory before starting its child, and the child installs the
 * handler, then faults, aborts or asks for a dump. The parent inspects how the child ended, counts
 * the .dmp files and, in two of the tests, has lldb read the dump.
 */
#include "base/breakpad/breakpad.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/fault_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace fs = std::filesystem;

namespace {

std::string dump_folder;
// The pointer itself is volatile too, so the compiler must load it at run time and can't reason
// from its null value.
volatile int *volatile nowhere = nullptr;
int callbacks_marker_fd = -1;

// Reports through a descriptor, since the callback runs in the child and the parent can only see
// the file. The negation quiets the unused-result warning.
void on_dump() {
  if (callbacks_marker_fd >= 0) (void)!write(callbacks_marker_fd, "called", 6);
}

// The sanitizers would stop the store before it faults.
__attribute__((noinline, no_sanitize("address", "undefined"))) void zipcrash_faulting_function(int depth) {
  if (depth > 0) return zipcrash_faulting_function(depth - 1);
  *nowhere = 42;
}

std::vector<std::string> dumps() {
  std::vector<std::string> found;
  for (const auto &e : fs::directory_iterator(dump_folder))
    if (e.path().extension() == ".dmp") found.push_back(e.path().string());
  return found;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t u32(const std::string &s, size_t at) {
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(Breakpad, SegfaultWritesAMinidumpThatLldbReads) {
  temp_dir dir;
  dump_folder = dir.path;
  std::string marker = dir.path + "/marker";
  // Opened before the child starts, so that the descriptor is there when on_dump runs in it.
  callbacks_marker_fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  child_result r = run_child([] {
    // Exit code 3 marks a failed install, which keeps it apart from the crash the test wants.
    if (qz_breakpad_install(on_dump, dump_folder.c_str()) != 0) _exit(3);
    zipcrash_faulting_function(3);
  });
  close(callbacks_marker_fd);
  callbacks_marker_fd = -1;
  EXPECT_FALSE(r.exited(0)) << r.output;
  EXPECT_FALSE(r.exited(3));
  EXPECT_EQ(slurp(marker), "called");
  auto found = dumps();
  ASSERT_EQ(found.size(), 1u);
  std::string dump = slurp(found[0]);
  ASSERT_GT(dump.size(), 32u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  // The format's version number is in the low 16 bits of the second word.
  EXPECT_EQ(u32(dump, 4) & 0xffff, 0xa793u);

  // An independent reader: lldb loads the dump and walks the crashing stack.
  std::string out;
  ASSERT_TRUE(test_run({"lldb", "--batch", "--no-lldbinit", "-c", found[0], "-o", "thread backtrace"}, &out)) << out;
  EXPECT_NE(out.find("zipcrash_faulting_function"), std::string::npos) << out;
  EXPECT_NE(out.find("SIGSEGV"), std::string::npos) << out;
}

TEST(Breakpad, AbortIsCapturedAndStillEndsTheProcess) {
  temp_dir dir;
  dump_folder = dir.path;
  child_result r = run_child([] {
    if (qz_breakpad_install(nullptr, dump_folder.c_str()) != 0) _exit(3);
    signal(SIGABRT, SIG_DFL);  // the handler saved this, and re-raises into it
    // This second install saves SIG_DFL as the action to restore, so the resent SIGABRT kills the
    // child.
    qz_breakpad_install(nullptr, dump_folder.c_str());
    abort();
  });
  EXPECT_TRUE(r.killed(SIGABRT)) << r.status << r.output;
  EXPECT_EQ(dumps().size(), 1u);
}

TEST(Breakpad, DumpOnDemandLeavesTheProcessRunning) {
  temp_dir dir;
  dump_folder = dir.path;
  child_result r = run_child([] {
    if (qz_breakpad_install(nullptr, dump_folder.c_str()) != 0) _exit(3);
    // Reaching this exit at all shows that the dump returned; code 4 means it wrote nothing.
    _exit(qz_breakpad_write_minidump() ? 0 : 4);
  });
  EXPECT_TRUE(r.exited(0)) << r.status << r.output;
  auto found = dumps();
  ASSERT_EQ(found.size(), 1u);
  std::string out;
  EXPECT_TRUE(test_run({"lldb", "--batch", "--no-lldbinit", "-c", found[0], "-o", "thread backtrace"}, &out)) << out;
  EXPECT_NE(out.find("qz_breakpad_write_minidump"), std::string::npos) << out;
}

}  // namespace
