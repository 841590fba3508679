#include <cstdio>
#include <cstring>

#include "base/qzc/debug/log_writer.h"
#include "base/qzc/os/path.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/logging/logging.h"

namespace {

char filename[256] = "phone_log.txt";
// Plain storage: the writer is used by every thread until _exit.
debug_rotating_file_writer_state writer;
bool started;

}  // namespace

void logging_set_filename(const char *name) { snprintf(filename, sizeof filename, "%s", name ? name : ""); }

debug_output *logging_start(int32_t count, int64_t size) {
  path p;
  if (!data_folder_make_logs(&p)) return nullptr;
  char file[sizeof writer.base_path + 1];
  if (path_append_c(&p, filename) != ERROR_SUCCESS || !path_cstr(&p, file, sizeof file)) return nullptr;
  // A longer path would be cut by the writer and name another file.
  if (strlen(file) >= sizeof writer.base_path) return nullptr;
  debug_rotating_file_writer_init(&writer, file, size, count);
  // Left to the first line, a file that cannot be written would only mean a
  // core running without a log.
  if (debug_rotating_file_writer_open(&writer) != ERROR_SUCCESS) return nullptr;
  debug_output *output = debug_output_open("file log output", debug_rotating_file_writer, &writer, 1);
  started = output != nullptr;
  return output;
}

void logging_flush() {
  if (started) debug_rotating_file_writer_flush(&writer);
}
