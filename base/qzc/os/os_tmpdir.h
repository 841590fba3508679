#pragma once
// The user's temporary folder and a private folder for local sockets.

#include <cstddef>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

// ${TMPDIR:-/tmp} as 32-bit characters.
void os_get_tmp_dirpath(qz_wchar *buffer, size_t length);

// $XDG_RUNTIME_DIR/quorvane, or else ${TMPDIR:-/tmp}/quorvane-<uid>; created
// 0700 when missing. Refused (ERROR_NOT_ALLOWED) unless it is a real folder
// owned by this user that nobody else can enter.
error_code os_get_private_dirpath(qz_wchar *buffer, size_t length);
