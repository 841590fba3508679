#include "base/ocr/hollin_ocr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/breakpad/breakpad.h"
#include "base/cmdline/cmdline.h"
#include "base/ocr/ocr_pack.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/path.h"

// Uploading is still a stand-in that does nothing.

bool hollin_ocr_zip_option;
bool hollin_ocr_upload_option;

namespace {
// Empty until the core names it: nothing is written then.
path crash_dump_folder;
}  // namespace

void hollin_ocr_set_folder(const path *folder) { path_init_clone(&crash_dump_folder, folder); }

QZ_INITDATA(hollin_ocr_register_options) {
  cmdline_option_register("ocr_zip", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT, &hollin_ocr_zip_option,
                          "Zip dump files and logs for an OCR", nullptr);
  cmdline_option_register("ocr_upload", cmdline_boolean_handler, CMDLINE_OPTIONAL_ARGUMENT,
                          &hollin_ocr_upload_option, "Upload crash dumps then quit", nullptr);
}

bool hollin_ocr_should_qz_handle_crash() { return false; }

void hollin_ocr_start(hollin_ocr_callback callback) {
  char folder[1024];
  if (path_empty(&crash_dump_folder) || path_makedirs(&crash_dump_folder) != ERROR_SUCCESS ||
      !path_cstr(&crash_dump_folder, folder, sizeof folder))
    return;
  qz_breakpad_install(callback, folder);
  ocr_pack_reports(folder);
}

void hollin_ocr_start_post_thread_init(hollin_ocr_callback) {}

bool hollin_ocr_generate_dmp() {
  QZ_INFO(DEBUG_BASE, "Writing minidump...");
  return qz_breakpad_write_minidump();
}

bool hollin_ocr_zip_dump_files() {
  char folder[1024];
  if (path_empty(&crash_dump_folder) || !path_cstr(&crash_dump_folder, folder, sizeof folder)) return false;
  return ocr_pack_reports(folder);
}

void hollin_ocr_upload_dump_files() {}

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
