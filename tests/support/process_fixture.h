#pragma once
// Runs one of our programs from a fresh folder of its own, beside stand-in
// scripts, with HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR and TMPDIR inside that
// folder. The core (and a supervisor or launcher in front of a real core)
// gets a loopback address for every service-address option it offers, so
// that no test reaches a built-in service address or the default API ports.
// Every process started here, and everything they start, is stopped
// and reaped when the test ends: the test process is a subreaper, so orphans
// come back to it. Children the process had when the test began are the
// suite's (a desktop session shared by its tests) and are left to it. Then
// the test fails if a stand-in service below its folder recorded a
// violation of the protocol by the client.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class ProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Copies a built program into bin/.
  void install(const char *program);
  // Writes an executable /bin/sh script.
  void script(const std::filesystem::path &path, const std::string &body);
  void write_file(const std::filesystem::path &path, const std::string &bytes);

  // Starts bin/<program> with arguments; its output is appended to out.txt.
  // The service options come first, so the test's own arguments win.
  pid_t start(const char *program, const std::vector<std::string> &args = {});
  // The loopback service options for bin/<core> (a quorvane-c build), one
  // for each such option its --help lists; the API gets free ports.
  std::vector<std::string> service_options(const char *core = "quorvane-c");
  // The same without the PBX address, under which the core never provisions;
  // *api_port gets the local API's port the options name.
  std::vector<std::string> service_options_without_pbx(int *api_port);
  // Exit code (or 128 + signal) of a child of ours (any child for -1, its id
  // into reaped); fails the test after 60 s.
  int wait_exit(pid_t pid, pid_t *reaped = nullptr);
  // Waits until the file exists; fails the test after 60 s.
  bool wait_file(const std::filesystem::path &path);
  bool alive(pid_t pid);

  // Processes whose parent is `parent`, read from /proc without tripping
  // over one that ends meanwhile.
  static std::vector<pid_t> children_of(pid_t parent);
  static std::string read_file(const std::filesystem::path &path);
  static std::vector<std::string> read_lines(const std::filesystem::path &path);

  // As start, with the file-size limit (RLIMIT_FSIZE) set to bytes.
  pid_t start_with_file_limit(const char *program, const std::vector<std::string> &args, long bytes);
  // Waits until the file holds at least size bytes; fails the test after 60 s.
  bool wait_file_size(const std::filesystem::path &path, uintmax_t size);

  // Fails the test when a stand-in service's record below root names a
  // violation by the client; TearDown calls it once everything stopped.
  void expect_no_client_violations();

  std::filesystem::path root, bin, data;
  // Extra descriptor that every started program inherits (it must not leak further).
  int stray_fd = -1;
  // Clear it to start a program with exactly the test's arguments.
  bool loopback_services = true;
  // "NAME=value" entries added to every started program's environment (a
  // display session's, for one).
  std::vector<std::string> extra_environment;

 private:
  std::vector<pid_t> suites_children;
  pid_t spawn(const std::string &path, const std::vector<std::string> &args, const std::filesystem::path &output);
  bool real_core_installed = false;
};
