// The upgrade controller's state machine, polled on the phone loop.
#include "phone/common/upgrade/controller_upgrade.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzloop/qzloop_timer.h"
#include "base/qzurl/qzurl_url.h"
#include "phone/action/action_state.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_connection.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/firmware_image.h"
#include "phone/common/upgrade/options/upgrade_options.h"
#include "phone/common/upgrade/upgrade_download.h"
#include "phone/common/upgrade/upgrade_reply.h"
#include "phone/common/watchdog/watchdog.h"
#include "phone/net/net_luff.h"

namespace {

enum : int {
  DOWNLOAD_IDLE = 0,
  DOWNLOAD_DOWNLOADING = 1,
  DOWNLOAD_WAITING = 2,
};

// Entries of the localisation dictionary that the status line shows. The
// device's wordings of a failure become the application's when shown.
enum : uint32_t {
  ENTRY_STARTING = 342,
  ENTRY_RETRY_IN = 343,
  ENTRY_INVALID_REPLY = 344,
  ENTRY_HTTP_FAILED = 345,
  ENTRY_INVALID_NEW_SERVER = 346,
  ENTRY_NEW_SERVER = 347,
  ENTRY_INVALID_RETRY = 348,
  ENTRY_SERVER_BUSY = 349,
  ENTRY_DEVICE_UNKNOWN = 350,
  ENTRY_NO_FIRMWARE = 351,
  ENTRY_OVER_PROVISIONED = 352,
  ENTRY_UNKNOWN_REPLY = 353,
  ENTRY_DOWNLOAD_NOT_STARTED = 354,
  ENTRY_DOWNLOAD_DELAYED = 356,
  ENTRY_INVALID_FIRMWARE = 358,
  ENTRY_DOWNLOAD_FAILED = 360,
  ENTRY_STORE_FAILED = 362,
  ENTRY_REBOOTING = 364,
  ENTRY_APP_DEVICE_UNKNOWN = 367,
  ENTRY_APP_NO_VERSION = 368,
  ENTRY_APP_OVER_PROVISIONED = 369,
  ENTRY_APP_OUT_OF_DATE = 370,
  ENTRY_APP_UPDATE_NOT_STARTED = 372,
  ENTRY_APP_UPDATE_DELAYED = 373,
  ENTRY_APP_INVALID_UPDATE = 374,
  ENTRY_APP_UPDATE_FAILED = 375,
  ENTRY_APP_SAVE_FAILED = 376,
  ENTRY_APP_RESTARTING = 377,
  ENTRY_APP_UPDATING = 378,
};

// Largest configuration reply accepted. The buffer in c has one byte more, so contacting_pbx can
// end a full 512-byte reply with a NUL.
constexpr size_t configuration_size = 512;
// 100 MiB (100 * 1024 * 1024). It is the limit given to the download; check_firmware allocates one
// byte more for the terminator that store_firmware may write.
constexpr size_t firmware_size = 104857600;
// 15 minutes between reaching CHECK_BOOT_HISTORY and clearing the boot history, unless a new run
// cancels the timer first.
constexpr int history_clear_seconds = 900;
constexpr char watchdog_reason[] = "Firmware upgrade";

// State shared by the steps, which run one at a time from the poll timer. A step changes state and
// may set a wait; pass() then decides when the next step runs. The download writes into
// configuration_info or fw while the state waits for it, so those buffers must outlive the
// request.
struct controller {
  upgrade_state state;
  // Earliest time at which pass() runs the next step. next_state_set tells it that the step chose
  // this time itself through wait_for, so the default 10 ms must not replace it.
  qz_time next_state_time;
  bool next_state_set;
  bool running, independent;
  int type_required;
  uint32_t chunk_type;
  // Filled by read_chunks. Chunk numbers start at 1, so chunk n is at index n - 1.
  firmware_chunk_record chunks[FIRMWARE_CHUNKS];
  uint32_t history[FIRMWARE_BOOT_HISTORY];
  uint32_t history_count;
  char configuration_info[configuration_size + 1];
  // Download buffer for a build, null when none is held. It survives a busy reply so that the
  // retry can reuse it.
  uint8_t *fw;
  int progress;
  uint32_t osd_entry;
  char osd_arg[256];
  // Where step() goes once the message or error now shown has had its time.
  upgrade_state post_msg_state;
  int retry_time;
  qzloop_timer poll_timer;
  qzloop_timer bhist_clear_timer;
  bool timers_made;
  int download_status;
  // 0 after a restart or when no download is needed, 1 started, 2 downloading, 3 told to wait by
  // the server, 4 storing, 5 stored and about to reboot.
  int ecapi_status;
  // 0 at first and when no upgrade is needed, 1 once a build is stored, 2 when storing failed. The
  // other calls to set_ecapi pass the present value on.
  int ecapi_upgrade;
  int finished_posted;  // -1 before the first post
  // False until upgrading_firmware has made its first pass, which announces the storing and waits.
  bool storing_waited;
  // A download error found before this time is held back; GET_CONFIGURATION sets it 5 seconds
  // after the request.
  qz_time error_report_time;
  // Handle from watchdog_disable, needed to enable the watchdog again if storing does not end in a
  // reboot.
  int watchdog_index;
} c = {};

// Indexed by upgrade_state, so the order must match the enum, with RESTART_NETWORKING last as
// upgrade_state_to_str uses it as the upper bound.
const char *const state_names[] = {
    "NEW", "VERIFY_MMC", "STARTED", "GET_CONFIGURATION", "CONTACTING_PBX", "FOUND_PBX", "CHECK_FIRWMARE",
    "CHECK_BOOT_HISTORY", "FINISHED", "START_FIRMWARE_UPGRADE", "DOWNLOADING_FIRMWARE", "UPGRADING_FIRMWARE",
    "REBOOT", "MESSAGE", "ERROR", "MESSAGE_BOX", "RESTART_NETWORKING"};

qz_time now() { return qzloop_now(ploop_get()); }

// Changes and logs the state but posts nothing: pass() and controller_upgrade_reset follow up with
// post_finished_if_changed.
void set_state(upgrade_state next) {
  if (next == c.state) return;
  QZ_INFO(DEBUG_FW, "UPGRADE: %s -> %s", upgrade_state_to_str(c.state), upgrade_state_to_str(next));
  c.state = next;
}

// Posts 1 on entering FINISHED and 0 on leaving it. Since finished_posted starts at -1, the first
// call posts whichever value holds.
void post_finished_if_changed() {
  int finished = c.state == UPGRADE_FINISHED ? 1 : 0;
  if (finished == c.finished_posted) return;
  c.finished_posted = finished;
  ploop_message_post_i(PMSG_UPGRADE_FINISHED_STATE, finished);
}

// Pushes a state update when either value differs, so steps that poll every 10 ms can call it
// repeatedly without flooding listeners.
void set_ecapi(int status, int upgrade) {
  if (status == c.ecapi_status && upgrade == c.ecapi_upgrade) return;
  c.ecapi_status = status;
  c.ecapi_upgrade = upgrade;
  state_update_push_by_type(STATE_TYPE_SETUP);
}

// Delays the next step without blocking the loop: the poll timer keeps firing and pass() returns
// early until the time comes.
void wait_for(qz_dur delay) {
  c.next_state_time = now() + delay;
  c.next_state_set = true;
}

// Shows a status line for seconds, then goes on to next.
void osd_msg(bool error, upgrade_state next, int seconds, uint32_t entry, const char *text) {
  static const struct {
    uint32_t device, app;
  } wordings[] = {
      {ENTRY_DEVICE_UNKNOWN, ENTRY_APP_DEVICE_UNKNOWN},
      {ENTRY_NO_FIRMWARE, ENTRY_APP_NO_VERSION},
      {ENTRY_OVER_PROVISIONED, ENTRY_APP_OVER_PROVISIONED},
      {ENTRY_DOWNLOAD_NOT_STARTED, ENTRY_APP_UPDATE_NOT_STARTED},
      {ENTRY_DOWNLOAD_DELAYED, ENTRY_APP_UPDATE_DELAYED},
      {ENTRY_INVALID_FIRMWARE, ENTRY_APP_INVALID_UPDATE},
      {ENTRY_DOWNLOAD_FAILED, ENTRY_APP_UPDATE_FAILED},
      {ENTRY_STORE_FAILED, ENTRY_APP_SAVE_FAILED},
      {ENTRY_REBOOTING, ENTRY_APP_RESTARTING},
  };
  // No entry in the app column is also in the device column, so an entry is reworded at most once
  // even though the loop does not stop at a match.
  for (const auto &w : wordings)
    if (entry == w.device) entry = w.app;
  c.osd_entry = entry;
  // A null text becomes an empty argument, and a text longer than 255 characters is cut.
  snprintf(c.osd_arg, sizeof c.osd_arg, "%s", text ? text : "");
  c.post_msg_state = next;
  wait_for(qz_dur_from_secs(seconds));
  // Both states go on to post_msg_state; the difference is that controller_upgrade_get_osd_msg
  // adds a countdown line for an error.
  set_state(error ? UPGRADE_ERROR : UPGRADE_MESSAGE);
}

// Clearing the pointer matters: check_firmware allocates a new buffer only when it is null.
void free_firmware() {
  small_free(c.fw);
  c.fw = nullptr;
}

void stop_polling() { qzloop_timer_cancel(&c.poll_timer); }

void pass(qzloop_timer *, void *);

// Leaves a running timer alone, so a restart in the middle of a run does not schedule it twice.
void start_polling() {
  if (!qzloop_timer_is_scheduled(&c.poll_timer)) qzloop_timer_schedule_interval(&c.poll_timer, qz_dur_from_ms(10), pass, nullptr);
}

// An option without storage counts as false.
bool option_flag(const char *name) {
  auto *value = static_cast<const bool *>(cmdline_option_storage(name));
  return value && *value;
}

// The storage of a text option holds a pointer to the text, hence the double indirection; null
// when there is no storage.
const char *option_text(const char *name) {
  auto *value = static_cast<const char *const *>(cmdline_option_storage(name));
  return value ? *value : nullptr;
}

// Keeps a large wait from turning negative in the conversion: 4000000000 becomes 2147483647, while
// 30 stays 30.
int clamp_seconds(uint32_t seconds) { return seconds > INT32_MAX ? INT32_MAX : static_cast<int>(seconds); }

bool development_build() { return model_get_phone()->fw_revision == 0; }

// Runs on the phone loop, so the clearing itself is handed to a blocking task.
void history_cleared(qzloop_timer *, void *) {
  QZ_INFO(DEBUG_FW, "Chunk appears to be OK - clearing boot history");
  if (blocking_task_add(BLOCKING_TASK_CLEAR_BOOT_HISTORY, nullptr) == 0)
    QZ_WARN(DEBUG_FW, "No blocking task for clearing the boot history");
}

// Rebuilds the chunk records from the stored headers. store_firmware calls it again just before
// choosing a chunk, so the choice rests on what is stored at that moment.
void read_chunks() {
  QZ_INFO(DEBUG_FW, "%s chunks:", "Firmware");
  for (uint32_t n = 1; n <= FIRMWARE_CHUNKS; n++) {
    firmware_chunk_record *r = &c.chunks[n - 1];
    uint8_t header[FIRMWARE_HEADER_SIZE];
    size_t size = sizeof header;
    *r = {};
    // Set before the read so that a chunk whose header cannot be read counts as empty.
    r->empty = true;
    if (!firmware_chunk_read_header(false, n, header, &size)) {
      QZ_INFO(DEBUG_FW, "-> %i : Read Error", static_cast<int>(n));
    } else if (!firmware_chunk_parse_header(header, size, r)) {
      // The parser was given the record to fill, so the flag is set again after a failed parse.
      r->empty = true;
      QZ_INFO(DEBUG_FW, "-> %i : Parse Error", static_cast<int>(n));
    } else if (r->empty) {
      QZ_INFO(DEBUG_FW, "-> %i : Empty", static_cast<int>(n));
    } else if (r->type != c.chunk_type) {
      QZ_INFO(DEBUG_FW, "-> %i : Unknown type (%i)", static_cast<int>(n), r->type);
    } else if (r->revision == 0) {
      char built[64] = "";
      time_t t = r->build_time;
      struct tm tm;
      if (localtime_r(&t, &tm)) strftime(built, sizeof built, "%c", &tm);
      QZ_INFO(DEBUG_FW, "-> %i : DEV Firmware (Version: %s, Build time: %s)", static_cast<int>(n), r->version_text,
              built);
    } else {
      QZ_INFO(DEBUG_FW, "-> %i : Firmware (Version: %s(%u))", static_cast<int>(n), r->version_text, r->revision);
    }
  }
}

void read_history() {
  if (!firmware_boot_history_read(c.history, FIRMWARE_BOOT_HISTORY, &c.history_count)) {
    QZ_INFO(DEBUG_FW, "Failed to read boot history");
    return;
  }
  if (c.history_count == 0) {
    QZ_INFO(DEBUG_FW, "Boot history is empty");
    return;
  }
  // 12 characters an entry: up to 10 digits, as in 4294967295, and the ", " before it. The first
  // entry has no separator, which leaves room for the NUL.
  char text[FIRMWARE_BOOT_HISTORY * 12] = "";
  size_t at = 0;
  for (uint32_t i = 0; i < c.history_count && at < sizeof text; i++)
    at += static_cast<size_t>(snprintf(text + at, sizeof text - at, "%s%u", i ? ", " : "", c.history[i]));
  QZ_INFO(DEBUG_FW, "Boot history: %s", text);
}

// "<model>_<type>_<revision>_<identifier>"; the build adds its version. The
// model name may hold spaces: the name is percent-encoded for the URL.
void request_name(char *out, size_t size, bool build) {
  const model_phone_t *phone = model_get_phone();
  char name[2048];
  // The two hardware numbers are cut to 16 bits and written as four hex digits: major 1 and minor
  // 0x23 give "00010023".
  int n = qz_sprintf(name, sizeof name, "%s%s_%u_%4.4X%4.4X_", build ? "FIRMWARE_" : "", phone->model_text,
                     phone->device_model_number, phone->hw_version_major & 0xFFFF, phone->hw_version_minor & 0xFFFF);
  // If the first part does not fit, the identifier is written from the start of the buffer instead
  // of past its end.
  if (n < 0 || static_cast<size_t>(n) >= sizeof name) n = 0;
  int id = model_get_pbx_http_identifier(name + n, sizeof name - static_cast<size_t>(n));
  if (id > 0) n += id;
  // For a build, version 0x0A000001 and revision 5 add "_0A000001_5". The check skips this when
  // the identifier has already used up the buffer.
  if (build && static_cast<size_t>(n) < sizeof name)
    qz_sprintf(name + n, sizeof name - static_cast<size_t>(n), "_%8.8X_%u", phone->upgrade_values[0],
               phone->upgrade_values[1]);
  qzurl_url_encode(name, out, size);
}

// Gives an empty text for a code outside the table. Both callers deal with
// UPGRADE_DOWNLOAD_CODE_TOO_LARGE before they ask here.
const char *download_error_text(upgrade_download_code code) {
  static const char *const texts[UPGRADE_DOWNLOAD_CODES] = {
      "", "Couldn't start download", "Connect failed", "HTTP Timeout", "Invalid HTTP response", "Out of memory", "",
      "Unknown error"};
  return code >= 0 && code < UPGRADE_DOWNLOAD_CODES ? texts[code] : "";
}

// Both requests start here; a request that cannot start shows its line.
// They go through the service tunnel; a build from "fw_ip" takes an
// operating-system socket, and so does everything in a process that has no
// tunnel engine.
void start_download(const qz_sock_addr *address, const char *name, void *buffer, size_t size, bool progress,
                    bool from_fw_ip = false) {
  char text[256] = "";
  bool tunnelled = !from_fw_ip && net_get_qzink_stack() != nullptr;
  // A failed start changes the state through osd_msg, so callers set their own waiting state
  // before calling; setting it afterwards would hide the error.
  if (!upgrade_download_start(address, name, buffer, size, progress, tunnelled, text, sizeof text))
    osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_DOWNLOAD_FAILED, text);
}

// Puts the server's answer in the phone model, where the later steps find it: check_firmware
// compares upgrade_values[0] and [1] with the running build, request_name asks for them and
// store_firmware checks the image against them.
void store_configuration(const upgrade_reply *reply) {
  model_phone_t *phone = model_get_phone();
  phone->service_address = reply->evsip_address;
  phone->evsip_version[0] = reply->evsip_major;
  phone->evsip_version[1] = reply->evsip_minor;
  phone->upgrade_values[0] = reply->firmware;
  phone->upgrade_values[1] = reply->revision;
  phone->upgrade_values[2] = reply->next_firmware;
  phone->upgrade_values[3] = reply->next_revision;
  QZ_INFO(DEBUG_FW, "PBX IP: %p{qz_sock_addr:ip}", &phone->service_address);
  QZ_INFO(DEBUG_FW, "PBX Port: %u", qz_sock_addr_get_port(&phone->service_address));
  QZ_INFO(DEBUG_FW, "PBX EVSIP version: %u.%u", reply->evsip_major, reply->evsip_minor);
  QZ_INFO(DEBUG_FW, "Required FW Version: %p{fw}", &phone->upgrade_values[0]);
  QZ_INFO(DEBUG_FW, "Required FW Revision: %u", reply->revision);
  controller_connection_cache_upgrade_server_results(&phone->service_address, reply->evsip_major,
                                                     reply->evsip_minor, reply->firmware, reply->revision);
}

// Scope id of the interface in use, passed to the reply parser; 0 when networking names no
// interface.
uint32_t link_scope() {
  const char *interface = networking_get_interface();
  return interface && *interface ? qz_sock_addr_scope_id(interface) : 0;
}

// Polls the configuration request. While it runs, the state stays as it is and the next pass looks
// again; a complete reply leads to FOUND_PBX, a transport error to a networking restart, and other
// replies to a message followed by a new request.
void contacting_pbx() {
  const upgrade_download_state *d = upgrade_download_get();
  switch (d->state) {
    case UPGRADE_DOWNLOAD_RUNNING:
      return;
    case UPGRADE_DOWNLOAD_FAILED:
      QZ_WARN(DEBUG_FW, "Error occured due to timeout or connectivity issues");
      osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_HTTP_FAILED, "");
      return;
    case UPGRADE_DOWNLOAD_ERROR:
      // An error that comes at once is shown only when 5 seconds have passed since the request,
      // which also slows down repeated failures.
      if (now() < c.error_report_time) return;
      if (d->code == UPGRADE_DOWNLOAD_CODE_TOO_LARGE) {
        QZ_WARN(DEBUG_FW, "HTTP reply larger than expected (%zu)", d->received);
        osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_INVALID_REPLY, "");
      } else {
        osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_HTTP_FAILED, download_error_text(d->code));
      }
      return;
    default:
      break;
  }
  QZ_ASSERT(d->received <= configuration_size);
  // The parser reads the reply as a string. The bound keeps the terminator inside the buffer even
  // if the assertion does not stop the program.
  c.configuration_info[d->received <= configuration_size ? d->received : configuration_size] = '\0';
  QZ_INFO(DEBUG_FW, "HTTP reply was %s", c.configuration_info);
  upgrade_reply reply;
  upgrade_reply_kind kind = upgrade_reply_parse(c.configuration_info, link_scope(), &reply);
  if (kind == UPGRADE_REPLY_COMPLETE) {
    store_configuration(&reply);
    set_state(UPGRADE_FOUND_PBX);
    return;
  }
  // Every other reply shows its line for its time and asks again.
  static const struct {
    // Each kind other than COMPLETE needs a row: without one the state would not change, and the
    // next pass would parse the same reply again.
    upgrade_reply_kind kind;
    uint32_t entry;
    int seconds;
  } lines[] = {
      {UPGRADE_REPLY_NEW_SERVER, ENTRY_NEW_SERVER, 3},
      {UPGRADE_REPLY_NEW_SERVER_INVALID, ENTRY_INVALID_NEW_SERVER, 5},
      {UPGRADE_REPLY_RETRY, ENTRY_SERVER_BUSY, 0},
      {UPGRADE_REPLY_RETRY_INVALID, ENTRY_INVALID_RETRY, 5},
      {UPGRADE_REPLY_DEVICE_UNKNOWN, ENTRY_DEVICE_UNKNOWN, 5},
      {UPGRADE_REPLY_NO_FIRMWARE, ENTRY_NO_FIRMWARE, 10},
      {UPGRADE_REPLY_OVER_PROVISIONED, ENTRY_OVER_PROVISIONED, 10},
      {UPGRADE_REPLY_INCOMPLETE, ENTRY_UNKNOWN_REPLY, 5},
  };
  char text[64] = "";
  // The new address replaces the one in the model, and the next step is GET_CONFIGURATION rather
  // than STARTED, so an "http_ip" option does not override the redirect on that request.
  if (kind == UPGRADE_REPLY_NEW_SERVER) {
    model_get_phone()->stbc_address = reply.server;
    qz_sprintf(text, sizeof text, "%p{qz_sock_addr:ip}", &reply.server);
  }
  for (const auto &line : lines)
    if (line.kind == kind) {
      // The server's own figure replaces the 0 in the table for a retry: a reply asking for 30
      // seconds shows the busy line for 30 and then asks again.
      int seconds = kind == UPGRADE_REPLY_RETRY ? clamp_seconds(reply.retry_seconds) : line.seconds;
      osd_msg(true, UPGRADE_GET_CONFIGURATION, seconds, line.entry, text);
    }
}

// Decides between downloading a build and finishing. Skipping, or a development build without
// "force_upgrade", goes straight on; otherwise a download follows if forced, or if the running
// build is not acceptable and the required one was not refused earlier.
void check_firmware() {
  model_phone_t *phone = model_get_phone();
  c.type_required = 0;
  state_update_push_by_type(STATE_TYPE_PROVISIONING);
  bool skip = option_flag("skip_upgrade"), force = option_flag("force_upgrade");
  bool development = development_build() && !force;
  // "imitate_current" alone does not return early. The comparison below then sees the required
  // build as the running one, though "force_upgrade" still leads to a download.
  if (option_flag("imitate_current") || skip || development) {
    QZ_INFO(DEBUG_FW, "Skipping firmware upgrade, imitating expected current firmware");
    phone->fw_version = phone->upgrade_values[0];
    phone->fw_revision = phone->upgrade_values[1];
    if (skip || development) {
      set_state(UPGRADE_CHECK_BOOT_HISTORY);
      return;
    }
  }
  if (force) {
    QZ_INFO(DEBUG_FW, "Force firmware upgrade");
    c.type_required = 2;
  } else {
    QZ_INFO(DEBUG_FW, "Local FW is %p{fw}(%u), PBX current FW is %p{fw}(%u)%s", &phone->fw_version,
            phone->fw_revision, &phone->upgrade_values[0], phone->upgrade_values[1], "");
    if (firmware_version_is_ok(phone->fw_version, phone->fw_revision, phone->upgrade_values[0],
                               phone->upgrade_values[1])) {
      QZ_INFO(DEBUG_FW, "Firmware is current");
    } else if (firmware_refused_is(phone->upgrade_values[0], phone->upgrade_values[1])) {
      QZ_WARN(DEBUG_FW, "The required build %p{fw}(%u) was refused before: keeping this one",
              &phone->upgrade_values[0], phone->upgrade_values[1]);
    } else {
      QZ_INFO(DEBUG_FW, "Need to download new chunk");
      c.type_required = 2;
    }
  }
  if (c.type_required == 2) {
    // A buffer still held from an earlier attempt is reused.
    if (!c.fw) c.fw = static_cast<uint8_t *>(small_alloc(firmware_size + 1));
    QZ_ASSERT(c.fw != nullptr);
    set_state(UPGRADE_START_FIRMWARE_UPGRADE);
    return;
  }
  c.download_status = DOWNLOAD_IDLE;
  set_ecapi(0, 0);
  set_state(UPGRADE_CHECK_BOOT_HISTORY);
}

// Requests the build, either the file named on the command line from "fw_ip" or the required build
// from the server that gave the configuration. A busy reply returns here later without asking for
// the configuration again.
void start_firmware_upgrade() {
  const model_phone_t *phone = model_get_phone();
  const char *fw_file = opt_fw_file;
  qz_sock_addr address = phone->stbc_address;
  char name[2048];
  if (fw_file && *fw_file) {
    const char *ip = opt_fw_ip;
    if (!ip || qz_sock_addr_parse_str_ext(&address, ip, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
      osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_DOWNLOAD_FAILED, "Couldn't start download");
      return;
    }
    qz_sock_addr_set_port(&address, static_cast<uint16_t>(opt_fw_port));
    // A leading slash is dropped: "/build/fw.bin" is requested as "build/fw.bin".
    snprintf(name, sizeof name, "%s", fw_file[0] == '/' ? fw_file + 1 : fw_file);
  } else {
    request_name(name, sizeof name, true);
  }
  c.storing_waited = false;
  // Set before start_download, whose failure message must have the last word on the state.
  set_state(UPGRADE_DOWNLOADING_FIRMWARE);
  start_download(&address, name, c.fw, firmware_size, true, fw_file && *fw_file);
  ploop_message_post_i(PMSG_FIRMWARE_OUT_OF_DATE, 0);
}

// Polls the build download. Success moves on to storing with the progress at 100; the failures
// show a line for 5 seconds and restart networking.
void downloading_firmware() {
  const upgrade_download_state *d = upgrade_download_get();
  switch (d->state) {
    case UPGRADE_DOWNLOAD_RUNNING:
      c.download_status = DOWNLOAD_DOWNLOADING;
      set_ecapi(2, c.ecapi_upgrade);
      return;
    case UPGRADE_DOWNLOAD_DONE:
      upgrade_download_set_progress(100);
      set_state(UPGRADE_UPGRADING_FIRMWARE);
      return;
    case UPGRADE_DOWNLOAD_FAILED:
      osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_HTTP_FAILED, "");
      return;
    default:
      if (d->code == UPGRADE_DOWNLOAD_CODE_TOO_LARGE) {
        QZ_WARN(DEBUG_FW, "Firmware larger than expected (%i)", static_cast<int>(d->received));
        osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_INVALID_FIRMWARE, "HTTP reply larger than expected");
      } else {
        osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_DOWNLOAD_FAILED, download_error_text(d->code));
      }
      return;
  }
}

// The public key the installation trusts: the option, else the one
// installed beside the programs.
void public_key_file(char *out, size_t size) {
  if (opt_fw_public_key && *opt_fw_public_key) {
    snprintf(out, size, "%s", opt_fw_public_key);
    return;
  }
  static const char name[] = "upgrade_key.pem";
  // readlink adds no NUL, so one is written below. The space held back lets the key's name replace
  // the program's: "/opt/phone/bin/app" becomes "/opt/phone/bin/upgrade_key.pem".
  ssize_t n = readlink("/proc/self/exe", out, size > sizeof name ? size - sizeof name : 0);
  out[n > 0 ? n : 0] = '\0';
  // If the link could not be read there is no slash, and the bare file name is used, relative to
  // the working directory.
  char *slash = strrchr(out, '/');
  if (slash) memcpy(slash + 1, name, sizeof name);
  else snprintf(out, size, "%s", name);
}

// Takes the finished download through its checks and onto storage. The order counts: a busy reply
// is recognised first since it is text and not an image, the image is checked before anything is
// written, and the boot hint follows a successful write.
void store_firmware() {
  const upgrade_download_state *d = upgrade_download_get();
  model_phone_t *phone = model_get_phone();
  static const char busy[] = "QUORVANE_RETRY=";
  // The prefix is 15 characters, so 16 bytes means at least one character follows. For
  // "QUORVANE_RETRY=30" the parser is given "30".
  if (d->received >= 16 && memcmp(c.fw, busy, sizeof busy - 1) == 0) {
    // May write at index firmware_size when the buffer is full, which is what its extra byte is
    // for.
    c.fw[d->received] = '\0';
    uint32_t seconds;
    if (!upgrade_reply_seconds(reinterpret_cast<const char *>(c.fw) + sizeof busy - 1, &seconds)) {
      osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_INVALID_RETRY, "");
      return;
    }
    QZ_INFO(DEBUG_FW, "Server is busy- waiting for %u seconds...", seconds);
    c.download_status = DOWNLOAD_WAITING;
    set_ecapi(3, c.ecapi_upgrade);
    // Goes back to START_FIRMWARE_UPGRADE and not through a networking restart, keeping the buffer
    // and the required version.
    osd_msg(true, UPGRADE_START_FIRMWARE_UPGRADE, clamp_seconds(seconds), ENTRY_DOWNLOAD_DELAYED, "");
    return;
  }
  char key[PATH_MAX];
  public_key_file(key, sizeof key);
  firmware_image_expect expect = {c.chunk_type, phone->upgrade_values[0], phone->upgrade_values[1], key};
  if (!firmware_image_check(c.fw, d->received, &expect)) {
    osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_INVALID_FIRMWARE, "");
    return;
  }
  // Stays disabled while chunks are read and written. Both failure paths below enable it again;
  // after a successful write it is left disabled for the reboot.
  c.watchdog_index = watchdog_disable(watchdog_reason);
  read_chunks();
  // 0 means that no chunk could be chosen; it becomes ERROR_NOT_FOUND below and is reported as a
  // storing failure.
  uint32_t chunk = firmware_chunk_choose(c.chunks, FIRMWARE_CHUNKS, phone->chunk_number);
  QZ_ASSERT(chunk != 0);
  // The write swaps the new build in whole and only then removes the one it
  // replaces, so the chosen chunk is not deleted first.
  error_code err = chunk ? firmware_chunk_write(false, chunk, c.fw, d->received) : ERROR_NOT_FOUND;
  // The hint names the chunk to boot, so it must not be written for a chunk whose write failed.
  if (err == ERROR_SUCCESS && !firmware_write_boot_hint(chunk)) err = ERROR_IO;
  if (err == FIRMWARE_REFUSED) {
    // Signed as asked, yet not a build that can run: this one stays.
    firmware_refused_remember(phone->upgrade_values[0], phone->upgrade_values[1], "its archive failed the checks");
    watchdog_enable(c.watchdog_index);
    free_firmware();
    c.type_required = 0;
    c.download_status = DOWNLOAD_IDLE;
    set_ecapi(0, 0);
    set_state(UPGRADE_CHECK_BOOT_HISTORY);
    return;
  }
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_FW, "An IO error occured while attempting to write firmware to disk- retrying in 5s");
    watchdog_enable(c.watchdog_index);
    set_ecapi(c.ecapi_status, 2);
    osd_msg(true, UPGRADE_RESTART_NETWORKING, 5, ENTRY_STORE_FAILED, "");
    return;
  }
  free_firmware();
  set_ecapi(5, 1);
  osd_msg(false, UPGRADE_REBOOT, 3, ENTRY_REBOOTING, "");
}

// Works in two passes. The first publishes progress 101 and the storing status, then waits 500 ms
// so the loop can show them; the second runs store_firmware, which occupies the loop with its
// checks and writes.
void upgrading_firmware() {
  if (!c.storing_waited) {
    QZ_INFO(DEBUG_FW, "Forcing firmware download percentage at 101");
    upgrade_download_set_progress(101);
    set_ecapi(4, c.ecapi_upgrade);
    c.storing_waited = true;
    wait_for(qz_dur_from_ms(500));
    return;
  }
  store_firmware();
}

// Runs the step for the current state once. Steps return instead of waiting, and a state left
// unchanged is simply run again on a later pass.
void step() {
  switch (c.state) {
    case UPGRADE_NEW:
    case UPGRADE_MESSAGE_BOX:
      break;
    case UPGRADE_VERIFY_MMC:
      // The message comes first, with no waiting time, so STARTED follows on the next pass after
      // the chunks and history have been read.
      osd_msg(false, UPGRADE_STARTED, 0, ENTRY_STARTING, "");
      read_chunks();
      read_history();
      break;
    case UPGRADE_STARTED: {
      set_ecapi(1, c.ecapi_upgrade);
      // A new run stops the pending clearing; CHECK_BOOT_HISTORY starts the full 15 minutes again.
      qzloop_timer_cancel(&c.bhist_clear_timer);
      const char *http_ip = option_text("http_ip");
      qz_sock_addr address;
      // Without a usable address in the option, the address already in the model is kept.
      if (cmdline_option_specified("http_ip") && http_ip &&
          qz_sock_addr_parse_str_ext(&address, http_ip, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS) {
        qz_sock_addr_set_port(&address, 69);
        model_get_phone()->stbc_address = address;
      }
      set_state(UPGRADE_GET_CONFIGURATION);
      break;
    }
    case UPGRADE_GET_CONFIGURATION: {
      char name[2048];
      request_name(name, sizeof name, false);
      memset(c.configuration_info, 0, sizeof c.configuration_info);
      c.error_report_time = now() + qz_dur_from_secs(5);
      // Read before start_download, which may replace the line with an error.
      bool shown = c.osd_entry == ENTRY_STARTING;
      set_state(UPGRADE_CONTACTING_PBX);
      start_download(&model_get_phone()->stbc_address, name, c.configuration_info, configuration_size, false);
      // After some other line, such as a server's retry notice, the starting line is shown for a
      // second while the request already runs. The state test keeps it from covering a failed
      // start.
      if (c.state == UPGRADE_CONTACTING_PBX && !shown) osd_msg(false, UPGRADE_CONTACTING_PBX, 1, ENTRY_STARTING, "");
      break;
    }
    case UPGRADE_CONTACTING_PBX:
      contacting_pbx();
      break;
    case UPGRADE_FOUND_PBX:
      set_state(UPGRADE_CHECK_FIRWMARE);
      break;
    case UPGRADE_CHECK_FIRWMARE:
      check_firmware();
      break;
    case UPGRADE_CHECK_BOOT_HISTORY:
      if (!qzloop_timer_is_scheduled(&c.bhist_clear_timer))
        qzloop_timer_schedule_rel(&c.bhist_clear_timer, qz_dur_from_secs(history_clear_seconds), history_cleared,
                                  nullptr);
      set_state(UPGRADE_FINISHED);
      break;
    case UPGRADE_FINISHED:
      free_firmware();
      c.running = c.independent = false;
      stop_polling();
      break;
    case UPGRADE_START_FIRMWARE_UPGRADE:
      start_firmware_upgrade();
      break;
    case UPGRADE_DOWNLOADING_FIRMWARE:
      downloading_firmware();
      break;
    case UPGRADE_UPGRADING_FIRMWARE:
      upgrading_firmware();
      break;
    case UPGRADE_REBOOT:
      controller_reboot();
      break;
    case UPGRADE_MESSAGE:
    case UPGRADE_ERROR:
      set_state(c.post_msg_state);
      break;
    case UPGRADE_RESTART_NETWORKING:
      // Networking restarts the connection steps, and they this controller.
      stop_polling();
      networking_restart();
      break;
  }
}

// The poll timer's callback. It skips ticks until next_state_time, runs one step, and sets a 10 ms
// delay unless the step asked for its own. A change of state may have entered or left FINISHED, so
// listeners are told afterwards.
void pass(qzloop_timer *, void *) {
  if (now() < c.next_state_time) return;
  upgrade_state before = c.state;
  c.next_state_set = false;
  step();
  if (!c.next_state_set) c.next_state_time = now() + qz_dur_from_ms(10);
  if (c.state != before) post_finished_if_changed();
}

void on_listened(qzloop_message *, void *) { post_finished_if_changed(); }

}  // namespace

const char *upgrade_state_to_str(int state) {
  return state >= 0 && state <= UPGRADE_RESTART_NETWORKING ? state_names[state] : "UNKNOWN";
}

// Prepares the controller but does not start polling; controller_upgrade_start does that. It
// clears c, timer handles included, so an earlier controller must be destroyed first.
bool controller_upgrade_create(int chunk_type) {
  c = {};
  c.finished_posted = -1;
  c.chunk_type = static_cast<uint32_t>(chunk_type);
  c.retry_time = 5;
  error_code err = qzloop_timer_create(ploop_get(), "upgrade_poll_timer", &c.poll_timer);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_FW, "Failed to create poll timer: %p{error}", &err);
    return false;
  }
  err = qzloop_timer_create(ploop_get(), "boot_history_clear_timer", &c.bhist_clear_timer);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_FW, "Failed to create bhist clear timer: %p{error}", &err);
    // timers_made is still false here, so controller_upgrade_destroy would not release the first
    // timer.
    qzloop_timer_destroy(&c.poll_timer);
    return false;
  }
  c.timers_made = true;
  set_state(UPGRADE_VERIFY_MMC);
  ploop_message_listen_simple(PMSG_NETWORKING_CONFIGURED_STATE, on_listened, nullptr);
  ploop_message_listen_simple(PMSG_PROVISIONING_FINISHED_STATE, on_listened, nullptr);
  return true;
}

void controller_upgrade_destroy() {
  if (!c.timers_made) return;
  controller_upgrade_stop();
  upgrade_download_reset();
  qzloop_timer_destroy(&c.poll_timer);
  qzloop_timer_destroy(&c.bhist_clear_timer);
  c.timers_made = false;
}

// Abandons the present run and begins again at STARTED after the given seconds. The download is
// reset before the buffer is freed, because it was given that buffer to write into.
void controller_upgrade_restart(int seconds) {
  QZ_INFO(DEBUG_FW, "Restarting upgrade controller in %ds...", seconds);
  set_ecapi(0, c.ecapi_upgrade);
  // Before the first pass the state is left alone, so that VERIFY_MMC still reads the chunks and
  // history; it goes on to STARTED by itself, without the delay.
  if (c.state != UPGRADE_VERIFY_MMC) osd_msg(false, UPGRADE_STARTED, seconds, ENTRY_STARTING, "");
  upgrade_download_reset();
  free_firmware();
  c.retry_time = c.retry_time * 2 > 60 ? 60 : c.retry_time * 2;
  start_polling();
}

void controller_upgrade_reset() {
  if (c.download_status != DOWNLOAD_IDLE) c.download_status = DOWNLOAD_IDLE;
  controller_upgrade_restart(0);
  c.retry_time = 5;
  // The state changed outside pass(), so leaving FINISHED has to be reported here.
  post_finished_if_changed();
}

void controller_upgrade_start() {
  c.running = true;
  c.independent = false;
  controller_upgrade_reset();
}

void controller_upgrade_stop() {
  free_firmware();
  c.running = c.independent = false;
  stop_polling();
}

bool controller_upgrade_finished() { return c.state == UPGRADE_FINISHED; }

bool controller_upgrade_fw_upgrade_required() { return c.type_required == 2; }

// Relies on the enum order from START_FIRMWARE_UPGRADE to REBOOT. The second part covers the 3
// seconds of the rebooting message, when the state is MESSAGE.
bool controller_upgrade_is_upgrading() {
  return (c.state >= UPGRADE_START_FIRMWARE_UPGRADE && c.state <= UPGRADE_REBOOT) ||
         (c.state == UPGRADE_MESSAGE && c.post_msg_state == UPGRADE_REBOOT);
}

// 0 outside an upgrade; while a build is being stored it is 101, not a percentage.
int controller_upgrade_get_progress() { return controller_upgrade_is_upgrading() ? upgrade_download_progress() : 0; }

bool controller_upgrade_is_backgrounded() { return false; }

// The same condition under which check_firmware skips the download, so the two must change
// together.
bool controller_upgrade_disabled() {
  return option_flag("skip_upgrade") || (development_build() && !option_flag("force_upgrade"));
}

// args is one block of lines * text_size characters, with the second line's text at args +
// text_size. The second entry is written only for an error, so the caller must not expect it to be
// set otherwise.
void controller_upgrade_get_osd_msg(int lines, size_t text_size, uint32_t *entries, char *args) {
  if (lines <= 0 || text_size == 0) return;
  if (c.state == UPGRADE_DOWNLOADING_FIRMWARE) {
    entries[0] = ENTRY_APP_UPDATING;
    snprintf(args, text_size, "%d", upgrade_download_progress());
    return;
  }
  entries[0] = c.osd_entry;
  snprintf(args, text_size, "%s", c.osd_arg);
  if (c.state == UPGRADE_ERROR && lines > 1) {
    qz_dur left = c.next_state_time - now();
    // The added second keeps the countdown from showing 0 while the error is still on screen; a
    // time already past gives 1.
    int64_t seconds = left > 0 ? qz_dur_to_secs(left) + 1 : 1;
    entries[1] = ENTRY_RETRY_IN;
    snprintf(args + text_size, text_size, "%lld", static_cast<long long>(seconds));
  }
}

void controller_upgrade_get_error_msg(uint32_t *entry) {
  if (c.state == UPGRADE_MESSAGE_BOX) *entry = ENTRY_APP_OUT_OF_DATE;
}

upgrade_state controller_upgrade_get_state() { return c.state; }

int controller_upgrade_get_ecapi_status() { return c.ecapi_status; }

int controller_upgrade_get_ecapi_upgrade() { return c.ecapi_upgrade; }
