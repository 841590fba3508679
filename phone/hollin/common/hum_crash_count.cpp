// A downloaded build that dies after it started is counted in the crash
// history as its core counts its crash reports, so that one which keeps
// dying gives way to the installed build. The core's crash reports count
// only its own crashes; the supervisor sees every other way a child ends.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/common/hum.h"
#include "phone/hollin/common/hum_help.h"

bool hum_stop_forwarded;

namespace {

constexpr int restart_code = 42;

// A signal, or a non-zero status that is no restart request and no refused
// command line (the user's mistake, not the build's). A stop signal
// that reached the child from elsewhere (the session ending) is no fault of
// the build.
bool ended_abnormally(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code != 0 && code != restart_code && code != hum_exit_command_line;
  }
  if (!WIFSIGNALED(status)) return false;
  int sig = WTERMSIG(status);
  return sig != SIGTERM && sig != SIGINT && sig != SIGHUP;
}

// The core's crash capture leaves "<pid>-<seconds>-<n>.dmp" in the data
// folder, and the core counts it when it packs it at its next start.
bool core_left_crash_dump(pid_t pid) {
  path p;
  char folder[PATH_CHARS * 4];
  if (!path_init_crash_dumps(&p) || !path_cstr(&p, folder, sizeof folder)) return false;
  DIR *dir = opendir(folder);
  if (dir == nullptr) return false;
  char prefix[32];
  int n = snprintf(prefix, sizeof prefix, "%ld-", static_cast<long>(pid));
  bool found = false;
  while (dirent *e = readdir(dir)) {
    size_t len = strlen(e->d_name);
    if (strncmp(e->d_name, prefix, static_cast<size_t>(n)) == 0 && len > 4 && strcmp(e->d_name + len - 4, ".dmp") == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

void hum_count_child_end(pid_t pid, int status) {
  if (hum_stop_forwarded || !ended_abnormally(status)) return;
  char exe[4096 + 16];
  snprintf(exe, sizeof exe, "%squorvane", hum_folder);
  uint32_t chunk = data_folder_chunk_of_executable(exe);
  if (chunk == 0) return;
  bool core = pid == hum_children[0];
  // However it ended after its crash capture ran (a sanitizer's handler may
  // turn the signal into an exit status), its next start counts it.
  if (core && core_left_crash_dump(pid)) return;
  uint32_t count = data_folder_boot_history_append(chunk);
  QZ_ERROR(DEBUG_GENERIC, "%s of build %u ended abnormally: crash %u of %u counted", core ? "quorvane-c" : "quorvane-u",
           chunk, count, static_cast<unsigned>(DATA_FOLDER_CRASH_THRESHOLD));
}
