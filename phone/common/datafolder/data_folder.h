#pragma once
// The user's data folder: one definition that the core, the supervisor, the
// launcher and the user interface share, so that every process agrees on
// where logs, settings, downloaded builds and the boot hint live. None of
// these functions creates a folder; their users do (path_makedirs).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/path.h"

// The home folder as the environment gives it now, in UTF-8 with a trailing
// "/": ${XDG_DATA_HOME:-$HOME/.local/share}/Quorvane/ (a relative
// XDG_DATA_HOME is ignored, as the XDG rules say). ERROR_NOT_FOUND without
// any home; ERROR_OVERFLOW when it does not fit. Either leaves "".
error_code data_folder_home_text(char *out, size_t size);

// The home folder, computed on first use and kept for the life of the
// process; empty when the user has no home.
void os_get_home_dir(path *p);

// The name below the home folder ("Quorvane" in every program). Set once at
// start-up, before other threads run; until then paths lack that element.
void path_set_base_dir(const path *name);

// The data folder and the fixed names in it. Each initialises the caller's
// path and returns true; false (and an empty path) only when the user has no
// home or the result does not fit, so nothing lands in a relative folder.
bool path_init_base_dir(path *p);
bool path_init_crash_dumps(path *p);
bool path_init_logs(path *p);
bool path_init_settings(path *p);
// "FirmwareChunk<number>", or "RecoveryChunk<number>" when recovery is set.
bool path_init_firmware(path *p, bool recovery, int number);
bool path_init_boot_hint(path *p);

// Initialises logs with the log folder and makes it, with the data folder,
// closed to others: created 0700, and an existing folder of a looser mode
// tightened to 0700. False when the folder is not there afterwards.
bool data_folder_make_logs(path *logs);

// Reads up to size bytes of a regular file (never through a link); -1 with
// errno set when it cannot be opened or is something else. A FIFO or device
// planted in the file's place must not block the reader or be read at all.
ssize_t data_folder_read_regular(const char *file, void *buffer, size_t size);

// The one build (version word and revision as the service names them) that
// this installation refused, in "refused_build.dat" of the data folder.
bool data_folder_write_refused_build(uint32_t version, uint32_t revision);
bool data_folder_refused_build(uint32_t *version, uint32_t *revision);

// The mark of a core whose main loop has started, which the launcher clears
// before it starts a downloaded build.
bool data_folder_mark_core_started();
bool data_folder_core_started();
bool data_folder_clear_core_started();

// The crash history of the builds ("boot_hist.dat"), one entry per counted
// crash naming the chunk that ran (0: the installed build). Appending
// returns the number of entries it then holds, 0 when it could not write.
enum : uint32_t {
  DATA_FOLDER_BOOT_HISTORY = 32,
  // Crashes in a row that leave a build.
  DATA_FOLDER_CRASH_THRESHOLD = 5,
};
uint32_t data_folder_boot_history_append(uint32_t running);
uint32_t data_folder_boot_history_count();
bool data_folder_boot_history_clear();

// The number of the downloaded build whose program exe is
// (<data folder>/FirmwareChunk<n>/bin/<program>), or 0.
uint32_t data_folder_chunk_of_executable(const char *exe);

// Backups are the user's business on the desktop: these do nothing.
void os_set_no_backup_attr(const path *p);
void os_set_no_backup_path(const path *p);
void os_get_no_backup_path(path *p);
