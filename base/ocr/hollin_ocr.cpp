#include "base/ocr/hollin_ocr.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/breakpad/breakpad.h"
#include "base/cmdline/cmdline.h"
#include "base/ocr/ocr_files.h"
#include "base/ocr/ocr_pack.h"
#include "base/ocr/ocr_upload.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/path.h"

bool hollin_ocr_zip_option;
bool hollin_ocr_upload_option;
const char *hollin_ocr_server_option;

namespace {
// Empty until the core names it: nothing is written then.
path crash_dump_folder;
hollin_ocr_hooks hooks;

bool folder_text(char *out, size_t size) {
  return !path_empty(&crash_dump_folder) && path_cstr(&crash_dump_folder, out, size);
}

bool is_report_option(const char *word) {
  static const char *const names[] = {"--ocr_zip", "--ocr-zip", "--ocr_upload", "--ocr-upload"};
  for (const char *name : names) {
    size_t n = strlen(name);
    if (strncmp(word, name, n) == 0 && (word[n] == 0 || word[n] == '=')) return true;
  }
  return false;
}

// The upload process gets the core's own options (its trust and folders)
// without the report options, then "--ocr-upload". Everything is built
// before forking: the child only calls fork, execv, write and _exit.
struct upload_command {
  char exe[512];
  char words[16384];
  char *argv[256];
  bool made() {
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof exe - 1) return false;
    exe[n] = 0;
    int argc = 0;
    argv[argc++] = exe;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    ssize_t length = 0;
    if (fd >= 0) {
      ssize_t got;
      while (length < static_cast<ssize_t>(sizeof words) - 1 &&
             (got = read(fd, words + length, sizeof words - 1 - static_cast<size_t>(length))) > 0)
        length += got;
      close(fd);
    }
    words[length] = 0;
    // The first word is the program as it was started.
    for (char *word = words + strlen(words) + 1; word < words + length && argc < 254; word += strlen(word) + 1)
      if (!is_report_option(word)) argv[argc++] = word;
    static char upload_option[] = "--ocr-upload";
    argv[argc++] = upload_option;
    argv[argc] = nullptr;
    return true;
  }
};

// Two forks: the middle process ends at once and is reaped here, so the
// uploader is never left a zombie of the core and the core never waits on it.
void start_upload_process() {
  static upload_command command;
  if (!command.made()) {
    QZ_ERROR(DEBUG_BASE, "Cannot find the running executable: %m");
    return;
  }
  QZ_DEBUG(DEBUG_BASE, "Forking to upload dump files.");
  QZ_DEBUG(DEBUG_BASE, "Running %s", command.exe);
  pid_t middle = fork();
  if (middle < 0) {
    QZ_ERROR(DEBUG_BASE, "fork() failed: %m");
    return;
  }
  if (middle == 0) {
    pid_t uploader = fork();
    if (uploader != 0) _exit(uploader < 0 ? 1 : 0);
    // The uploader outlives the core: a descriptor it inherited, such as the
    // supervisor's single-instance lock, would stop the next start until the
    // upload ends.
    close_range(3, ~0U, 0);
    execv(command.exe, command.argv);
    static const char failed[] = "execv failed\n";
    ssize_t written = write(2, failed, sizeof failed - 1);
    (void)written;
    _exit(127);
  }
  int status;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void hollin_ocr_set_folder(const path *folder) { path_init_clone(&crash_dump_folder, folder); }

void hollin_ocr_set_hooks(const hollin_ocr_hooks *h) { hooks = *h; }

QZ_INITDATA(hollin_ocr_register_options) {
  cmdline_option_register("ocr_zip", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &hollin_ocr_zip_option,
                          "Pack the crash dumps and logs into a crash report before starting", nullptr);
  cmdline_option_register("ocr_upload", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          &hollin_ocr_upload_option, "Send the crash reports waiting in the data folder, then "
                                                     "end", nullptr);
  cmdline_option_register("ocr_server", cmdline_string_handler, CMDLINE_REQUIRED_ARGUMENT, &hollin_ocr_server_option,
                          "Crash-report server (host or address, with an optional port) used when the service names "
                          "none",
                          nullptr);
}

bool hollin_ocr_should_qz_handle_crash() { return false; }

void hollin_ocr_start(hollin_ocr_callback callback) {
  char folder[1024];
  if (path_empty(&crash_dump_folder)) return;
  // A folder that is there already is the usual case, not a failure.
  error_code made = path_makedirs(&crash_dump_folder);
  if ((made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) || !path_cstr(&crash_dump_folder, folder, sizeof folder))
    return;
  qz_breakpad_install(callback, folder);
  if (ocr_pack_reports(folder, &hooks) && hooks.zip_created) hooks.zip_created();
  auto *list = static_cast<ocr_file_list *>(small_alloc(sizeof(ocr_file_list)));
  if (!list) return;
  ocr_file_list_init(list);
  ocr_file_list_add(list, folder, "dump-*", false);
  int waiting = list->count;
  small_free(list);
  if (waiting == 0) {
    QZ_DEBUG(DEBUG_BASE, "No dump files to upload.");
    return;
  }
  start_upload_process();
}

void hollin_ocr_start_post_thread_init(hollin_ocr_callback) {}

bool hollin_ocr_generate_dmp() {
  QZ_INFO(DEBUG_BASE, "Writing minidump...");
  return qz_breakpad_write_minidump();
}

bool hollin_ocr_zip_dump_files() {
  char folder[1024];
  if (!folder_text(folder, sizeof folder)) return false;
  return ocr_pack_reports(folder, &hooks);
}

int hollin_ocr_upload_dump_files() {
  char folder[1024];
  if (!folder_text(folder, sizeof folder)) return 0;
  static ocr_upload_server server;
  memset(&server, 0, sizeof server);
  if (hooks.upload_server && !hooks.upload_server(&server)) {
    bool forbidden = server.builtin_forbidden;
    memset(&server, 0, sizeof server);
    server.builtin_forbidden = forbidden;
  }
  if (hollin_ocr_server_option && *hollin_ocr_server_option)
    snprintf(server.fallback, sizeof server.fallback, "%s", hollin_ocr_server_option);
  return ocr_upload_folder(folder, &server);
}

void hollin_startup_failure() {
  if (path_empty(&crash_dump_folder)) return;
  path p;
  path_init_clone(&p, &crash_dump_folder);
  path_makedirs(&p);
  char file[1100];
  if (path_append_c(&p, "ocr_reason.txt") != ERROR_SUCCESS || !path_cstr(&p, file, sizeof file)) return;
  int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char text[] = "Startup failure.\n";
  ssize_t written = write(fd, text, strlen(text));
  (void)written;
  close(fd);
}
