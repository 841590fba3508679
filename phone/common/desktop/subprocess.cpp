#include "phone/common/desktop/subprocess.h"

#include "base/qzc/os/qz_printf.h"

void subprocess_init(subprocess *handle) { handle->cmd[0] = 0; }

void subprocess_terminate(subprocess *handle) { handle->cmd[0] = 0; }

int subprocess_run(subprocess *handle, const char *format, ...) {
  va_list args;
  va_start(args, format);
  qz_vsprintf(handle->cmd, sizeof handle->cmd, format, args);
  va_end(args);
  return 0;
}

const char *subprocess_get_cmd(const subprocess *handle) { return handle->cmd; }

int subprocess_get_status(subprocess *, int *status, subprocess_output_callback) {
  if (status) *status = 0;
  return 0;
}

int subprocess_wait(subprocess *, int *status) {
  if (status) *status = 0;
  return 0;
}
