// The debug actions: the tunnel's PCAP capture, log uploads and feedback.

#include <ctime>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/os_file.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/net/tunnel/tunnel_capture.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/debugupload/debug_upload.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/ploop.h"

namespace {

// Starts and ends a packet capture, hands captures and logs to the uploader, and sends feedback
// under a generated id. Starting a capture pushes the debug state and sets a repeating timer that
// pushes again as the size changes. Stopping does not touch that timer: its next tick sees that
// the capture has ended, pushes once more and cancels itself. Start and delete build the file path
// with the same helper, so they agree on the file.
constexpr int64_t PCAP_DEFAULT_SIZE = 10485760;
// Larger captures are cut to this: the file must still fit an upload.
constexpr int64_t PCAP_MAX_SIZE = 1073741824;
constexpr int64_t PCAP_TICK_MS = 500;
constexpr uint32_t DEVICE_NONE = 0;
constexpr uint32_t DEVICE_NO_LINK = 3;

qzloop_timer pcap_timer;
bool pcap_timer_ready;
// The size reported by the last tick; -1 matches no real size, so the first tick after a start
// pushes even at 0 bytes.
int64_t pcap_last_size = -1;

bool pcap_file(path *file, char *out, size_t size) {
  return path_init_crash_dumps(file) && path_append_c(file, "qzphone.pcap") == ERROR_SUCCESS &&
         path_cstr(file, out, size);
}

void pcap_timer_cb(qzloop_timer *timer, void *) {
  int64_t size = 0;
  bool running = tunnel_debug_pcap_active(&size);
  // An unchanged size is skipped only while the capture runs. The tick that finds it ended must go
  // on to the push and the cancel.
  if (running && size == pcap_last_size) return;
  pcap_last_size = size;
  state_update_push_by_type(STATE_TYPE_DEBUG);
  if (!running) qzloop_timer_cancel(timer);
}

error_code action_pcap_start(action *a) {
  int64_t size = PCAP_DEFAULT_SIZE;
  if (action_arg_integer(a, "size", &size) == ERROR_NOT_FOUND) {
    // A missing size is allowed, so its error is cleared; a size of the wrong type keeps its error
    // and ends the action below.
    action_set_error(a, 0, nullptr);
    size = PCAP_DEFAULT_SIZE;
  } else if (a->error) {
    return ERROR_SUCCESS;
  }
  // A limit of nothing would make a capture that never records anything.
  if (size <= 0) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "PCAP size must be greater than 0");
    return ERROR_SUCCESS;
  }
  if (size > PCAP_MAX_SIZE) size = PCAP_MAX_SIZE;
  // The check precedes the start because both captures would use the same file name.
  if (tunnel_debug_pcap_active(nullptr)) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "PCAP already active");
    return ERROR_SUCCESS;
  }
  path file;
  char name[1024];
  if (!pcap_file(&file, name, sizeof name) || !tunnel_debug_pcap_start(name, size)) {
    action_set_error(a, ACTION_ERROR_INTERNAL, "PCAP failed to start");
    return ERROR_SUCCESS;
  }
  state_update_push_by_type(STATE_TYPE_DEBUG);
  // The timer is created once and reused by later captures. If creation fails the capture still
  // runs, without progress pushes, and the next start tries again.
  if (!pcap_timer_ready) pcap_timer_ready = qzloop_timer_create(ploop_get(), "pcap_timer", &pcap_timer) == ERROR_SUCCESS;
  pcap_last_size = -1;
  if (pcap_timer_ready) qzloop_timer_schedule_interval(&pcap_timer, qz_dur_from_ms(PCAP_TICK_MS), pcap_timer_cb, nullptr);
  return ERROR_SUCCESS;
}

// False means the error is set, so callers must not go on to upload or delete.
bool pcap_stop(action *a) {
  if (!tunnel_debug_pcap_active(nullptr)) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "PCAP not active");
    return false;
  }
  tunnel_debug_pcap_stop();
  return true;
}

error_code action_pcap_stop_and_upload(action *a) {
  if (pcap_stop(a)) debug_upload_pcap();
  return ERROR_SUCCESS;
}

error_code action_pcap_stop_and_delete(action *a) {
  if (!pcap_stop(a)) return ERROR_SUCCESS;
  path file;
  char name[1024];
  // The file is removed after the capture has been stopped, not while it is being written.
  if (pcap_file(&file, name, sizeof name)) os_unlink(path_get(&file));
  return ERROR_SUCCESS;
}

error_code action_pcap_upload(action *) {
  debug_upload_pcap();
  return ERROR_SUCCESS;
}

error_code action_debug_upload(action *a) {
  uint32_t device = model_get_phone()->attached_device;
  // Values 0 and 3 both count as nothing attached. The result is the default for adjunct, and it
  // also refuses an explicit true.
  bool attached = device != DEVICE_NONE && device != DEVICE_NO_LINK;
  bool adjunct = attached;
  if (action_arg_boolean(a, "adjunct", &adjunct) == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
    adjunct = attached;
  } else if (a->error) {
    return ERROR_SUCCESS;
  }
  if (adjunct && !attached) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "no adjunct attached");
    return ERROR_SUCCESS;
  }
  debug_upload_logs(adjunct, false);
  return ERROR_SUCCESS;
}

error_code action_send_feedback(action *a) {
  char id[40];
  // The seconds fill 8 hex digits and the two random numbers 4 to 8 digits each, so ids made
  // within one second still differ unless both numbers repeat. The longest id, 16 + 1 + 16 digits,
  // fits the 40 bytes.
  qz_sprintf(id, sizeof id, "%08llx-%04x%04x", static_cast<unsigned long long>(time(nullptr)), prand_u32(), prand_u32());
  QZ_INFO(DEBUG_ACTION, "Send feedback requested: ID %s", id);
  char reason[64];
  qz_sprintf(reason, sizeof reason, "App feedback (%s)", id);
  debug_upload_with_reason(reason);
  error_code err = arbitree_make_object(a->response);
  // The caller gets the same id that went into the upload reason, so the two can be matched. The
  // id is a local array, hence the copying call.
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(a->response, "ocr_id", id);
  return err;
}

action_handler action_debug_handlers[] = {
    {nullptr, "pcap_start", action_pcap_start, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pcap_stop_and_upload", action_pcap_stop_and_upload, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pcap_stop_and_delete", action_pcap_stop_and_delete, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pcap_upload", action_pcap_upload, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "debug_upload", action_debug_upload, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "send_feedback", action_send_feedback, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(debug, action_debug_handlers)
