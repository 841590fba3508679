#include "phone/hollin/common/log/hum_log.h"

#include <cstring>

#include "base/qzc/os/path.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/datafolder/data_folder.h"

debug_output *hum_log_open(debug_rotating_file_writer_state *writer) {
  // Standard error is not ours to write to: the supervisor reads it back
  // through a pipe, and a launcher's terminal is the user's.
  debug_set_all(debug_stderr, DEBUG_LEVEL_NONE);
  debug_output_close(debug_stderr);
  path logs;
  if (!data_folder_make_logs(&logs)) return nullptr;
  char file[600];
  if (path_append_c(&logs, "bm_log.txt") != ERROR_SUCCESS) return nullptr;
  path_cstr(&logs, file, sizeof file);
  debug_set_time_function(time_get_timeval_utc);
  debug_set_strftime(true);
  debug_set_thread_num(0);
  // The writer holds 512 bytes of path: a longer one would name another file.
  if (strlen(file) >= sizeof writer->base_path) return nullptr;
  debug_rotating_file_writer_init(writer, file, 1048576, 3);
  if (debug_rotating_file_writer_open(writer) != ERROR_SUCCESS) return nullptr;
  debug_output *output = debug_output_open("hum log", debug_rotating_file_writer, writer, 1);
  if (output == nullptr) return nullptr;
  debug_set_all(output, DEBUG_LEVEL_INFO);
  return output;
}
