#pragma once
// File steps of the build store, all relative to an open folder so that no
// link planted in the data folder is ever followed.

#include <sys/types.h>

#include <cstddef>

#include "base/qzc/debug/error.h"

// The build store's error code of a failed file operation (errno).
error_code firmware_error_of(int error_number);
bool firmware_write_all(int fd, const void *data, size_t length);
// The data folder, opened as a folder (made first when create is set).
int firmware_open_data_folder(bool create);
// A folder below parent, never through a link; made when create is set.
int firmware_open_folder_at(int parent, const char *name, bool create);
// Removes name below parent with everything in it; true when it is gone.
bool firmware_remove_tree_at(int parent, const char *name);
// Puts the staged folder in place of name (atomically when name exists),
// removes what it replaced and makes the change durable.
error_code firmware_swap_in(int parent, const char *staged, const char *name);
// "<data folder>/FirmwareChunk<n>" (or RecoveryChunk) as UTF-8 text.
bool firmware_chunk_folder_text(bool recovery, unsigned n, char *out, size_t size);
// Writes the file below parent through a temporary file, fsync and rename.
bool firmware_replace_file_at(int parent, const char *name, const void *data, size_t length);
