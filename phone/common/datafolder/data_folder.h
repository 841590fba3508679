#pragma once
// The user's data folder and the private run-time folder: one definition that
// the core, the supervisor, the launcher and the user interface share, so that
// every process agrees on where logs, settings, downloaded builds and the boot
// hint live.
//
// Paths are UTF-8 texts in caller buffers; a result that does not fit gives
// ERROR_OVERFLOW and leaves an empty text.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// The name put below the home folder ("Quorvane" in every program). Set once at
// start-up, before other threads run; until then paths lack that last element.
void data_folder_set_base(const char *name);

// The home folder: ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvane/ (with the
// trailing "/"). A relative XDG_DATA_HOME is ignored, as the XDG rules say.
error_code data_folder_home(char *out, size_t size);

// The data folder (home folder + base name), or, with a non-empty name, that
// name inside it: "Logs", "settings.dat", "boot_hint.dat", ...
error_code data_folder_path(char *out, size_t size, const char *name);

// The folder of downloaded build N: "FirmwareChunk<N>", or "RecoveryChunk<N>".
error_code data_folder_firmware(char *out, size_t size, bool recovery, uint32_t number);

// Creates the folder and its missing parents, each 0700 (the data folder holds
// keys and logs). An existing folder is success.
error_code data_folder_makedirs(const char *dir);

// The private run-time folder for locks and local sockets:
// $XDG_RUNTIME_DIR/quorvane, or else ${TMPDIR:-/tmp}/quorvane-<uid>. Created
// 0700 when missing; refused (ERROR_NOT_ALLOWED) unless it is a real folder
// owned by this user that nobody else may enter.
error_code data_folder_runtime(char *out, size_t size);
