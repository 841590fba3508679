#pragma once
// The supervisor's log, Logs/bm_log.txt in the data folder, which the
// launcher writes its notes to as well, so that they land beside the
// supervisor's own lines rather than on the user's terminal.

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/log_writer.h"

// Every tag at info goes to the log (and nothing to standard error) through
// *writer, which must outlive the output; null when the file cannot be
// opened.
debug_output *hum_log_open(debug_rotating_file_writer_state *writer);
