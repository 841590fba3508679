#pragma once
// Sub-processes of the service's own devices. The desktop runs none: a
// handle only keeps the command line it would have run.

#include <cstdarg>

enum : int { SUBPROCESS_HANDLE_SIZE = 256 };

struct subprocess {
  char cmd[SUBPROCESS_HANDLE_SIZE];
};

typedef void (*subprocess_output_callback)(const char *line, void *arg);

void subprocess_init(subprocess *handle);
void subprocess_terminate(subprocess *handle);
// Formats the command line (cut to fit) and runs nothing.
int subprocess_run(subprocess *handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
const char *subprocess_get_cmd(const subprocess *handle);
int subprocess_get_status(subprocess *handle, int *status, subprocess_output_callback callback);
int subprocess_wait(subprocess *handle, int *status);
