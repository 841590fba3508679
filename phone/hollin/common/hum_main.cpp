// The supervisor's start-up.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/log_writer.h"
#include "base/qzc/os/path.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_help.h"
#include "phone/hollin/common/log/hum_log.h"

char hum_folder[4096];
qzloop *hum_loop;

namespace {

// Descriptors 0 to 2 must be open before anything else is, or the lock or a
// pipe could land on one of them and be replaced by the redirections.
void fill_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    if (fd > STDERR_FILENO) {
      close(fd);
      return;
    }
  }
}

// Nothing we inherited may reach the children; only 0, 1, 2 and the lock do.
void inherited_descriptors_close_on_exec() {
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = STDERR_FILENO + 1; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void find_own_folder() {
  ssize_t n = readlink("/proc/self/exe", hum_folder, sizeof hum_folder);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof hum_folder) abort();
  hum_folder[n] = '\0';
  char *slash = strrchr(hum_folder, '/');
  if (slash == nullptr) abort();
  slash[1] = '\0';
}

// False when the log file cannot be opened.
bool setup_logging() {
  static debug_rotating_file_writer_state writer;
  return hum_log_open(&writer) != nullptr;
}

// The options are the core's: its own usage lists them. Asked for them, the
// supervisor takes no lock, makes no folder and starts nothing else.
[[noreturn]] void show_help() {
  printf("Usage: quorvane [option...]\n"
         "Starts the core quorvane-c with these options, and the user interface quorvane-u.\n\n");
  fflush(stdout);
  char path[sizeof hum_folder + 16];
  snprintf(path, sizeof path, "%squorvane-c", hum_folder);
  char name[] = "quorvane-c", help[] = "--help";
  char *argv[] = {path, name, help, nullptr};
  execv(path, argv);
  dprintf(STDERR_FILENO, "Cannot list the options of %s: %m\n", path);
  exit(1);
}

// The core prints the version once it has checked the rest of the line; the
// supervisor starts nothing else.
[[noreturn]] void show_version(int argc, char **argv) {
  hum_arguments split;
  hum_split_arguments(argc, argv, &split);
  char path[sizeof hum_folder + 16];
  snprintf(path, sizeof path, "%squorvane-c", hum_folder);
  char name[] = "quorvane-c";
  const char *args[HUM_MAX_CORE_ARGS + 3] = {path, name};
  size_t count = split.core_count < HUM_MAX_CORE_ARGS ? split.core_count : HUM_MAX_CORE_ARGS;
  for (size_t i = 0; i < count; i++) args[i + 2] = split.core[i];
  execv(path, const_cast<char **>(args));
  dprintf(STDERR_FILENO, "Cannot run %s: %m\n", path);
  exit(1);
}

void setup_qzloop() {
  error_code err = qzloop_create(&hum_loop);
  QZ_ASSERT(err == ERROR_SUCCESS, "qzloop_create: %p{error}", &err);
}

}  // namespace

int main(int argc, char **argv) {
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  // Past a file-size limit a log write fails and is dropped, instead of the
  // signal ending the supervisor.
  signal(SIGXFSZ, SIG_IGN);
  fill_standard_descriptors();
  inherited_descriptors_close_on_exec();
  find_own_folder();
  if (hum_wants_help(argc, argv)) show_help();
  if (hum_wants_version(argc, argv)) show_version(argc, argv);
  check_for_existing_quorvane(argc, argv);
  if (!setup_logging()) {
    // Without a log nothing of ours or the children's would be seen.
    dprintf(STDERR_FILENO, "Failed to start logging\n");
    return 1;
  }
  setup_qzloop();
  int signals = forward_signals();
  forward_stdio();
  QZ_INFO(DEBUG_GENERIC, "build_stamp: %s", build_stamp());
  QZ_INFO(DEBUG_GENERIC, "Hollin Unified Manager: supervisor running");
  // A SIGINT or SIGTERM before the children exist is logged and has no effect.
  signals_readable(signals);
  start_children(argc, argv);
  qzloop_run_forever(hum_loop);
}
