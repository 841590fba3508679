#pragma once
// Picks and opens the io for a device, file or target name, for programs
// that drive a codec from a command line.

#include "codecs/io/io.h"

error_code start_xv_window(io_t *io, int width, int height, const char *title);
// 2 without creating an io when no back end fits the target.
error_code start_output(const char *target, io_t *io, int width, int height, const char *title);
// Ends the process with status 1 when no back end fits the source.
error_code create_input(io_t *io, const char *source, const char *filename);
error_code start_input(io_t *io, const char *source, const char *filename);
