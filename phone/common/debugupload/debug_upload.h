#pragma once
// The debug-upload service: packs and uploads a report on request, on its
// own thread "Debug Upload", so that the phone loop never waits for it.

#include "base/qzc/debug/error.h"

enum debug_upload_state : int {
  DEBUG_UPLOAD_WAITING = 0,
  DEBUG_UPLOAD_MAKE_ZIP = 1,
  DEBUG_UPLOAD_RECEIVE_TCP = 2,
  DEBUG_UPLOAD_UPLOADING = 3,
};

// Starts the thread. Device reports over TCP are not taken: with
// device_report_support a warning says so and the service runs without.
error_code debug_upload_start(bool device_report_support);
// Asks for a report of the logs; unless keep_reason, the reason file says
// "Debug upload: logs".
void debug_upload_logs(bool ask_device, bool keep_reason);
void debug_upload_pcap();
// At most 256 bytes of the reason are kept.
void debug_upload_with_reason(const char *reason);
void debug_upload_pause();
void debug_upload_unpause();
// The percentage is the current archive's, in state "uploading" only.
void debug_upload_get_state(int *state, int *percent);
const char *debug_upload_state_name(int state);

// The retry plan: the first wait, how much each further wait grows, and
// how long an upload may take in all. Tests shorten them.
struct debug_upload_timing {
  int first_retry_ms;
  int retry_step_ms;
  int give_up_ms;
};
extern debug_upload_timing debug_upload_retry;

// Hands the crash-report code the server, the settings copy and the
// report count; before any report is packed or uploaded.
void debug_upload_bind_reports();
// True once the service's thread runs.
bool debug_upload_is_running();
// Writes settings.dat with its sign-in token and unlock PIN cleared to a new
// file (0600); false when there is no settings file or the copy failed.
bool debug_upload_settings_copy(const char *file);
