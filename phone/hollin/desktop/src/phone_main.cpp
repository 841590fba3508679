// The life of the core on "main_thread": start-up in its fixed order, the
// phone-loop step, and the ways the process ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/ocr/hollin_ocr.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/path.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/audio/econ/econ.h"
#include "phone/action/action.h"
#include "phone/action/action_own_client.h"
#include "phone/common/blockingtask/blocking_task.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/controller/controller.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/common/debugupload/debug_upload.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/notify/mac_notify.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/ploop/core_exit.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/upgrade/controller_upgrade.h"
#include "phone/common/watchdog/watchdog.h"
#include "phone/dictionary/dictionary.h"
#include "phone/logger/phone_logger.h"
#include "phone/hollin/desktop/src/hollin.h"
#include "phone/im/im_model.h"
#include "phone/media/phone_media.h"
#include "phone/net/http/http.h"
#include "phone/resources/presource.h"

namespace {

std::atomic<bool> finished;
bool result;
bool gui_initialised;
debug_output *local_debug;

void install_signals() { signal(SIGPIPE, SIG_IGN); }

// Once start-up has failed nothing steps to read a stored signal, so SIGINT
// and SIGTERM end the process directly, one that came already included.
void end_on_signals() {
  core_default_stop_signals();
  int signal = core_take_stop_signal();
  if (signal != 0) kill(getpid(), signal);
}

// Between start-up steps: a stop asked for meanwhile ends the core as the
// loop's end does, instead of waiting for the loop to read it. The
// supervisor waits only a few seconds, and start-up on a loaded machine
// (the first one makes a key) takes longer.
void stop_point() {
  int signal = core_stop_signal();
  if (signal == 0) return;
  QZ_ERROR(DEBUG_PHONE, "Received signal %d during start-up: ending", signal);
  watchdog_disable("Stopped during start-up");
  core_exit(0);
}

void set_levels(debug_output *output) {
  debug_set_all(output, DEBUG_LEVEL_DEBUG);
  debug_set_by_id(output, DEBUG_IO, DEBUG_LEVEL_INFO);
  debug_set_by_id(output, DEBUG_VIDEO, DEBUG_LEVEL_INFO);
  debug_set_by_id(output, DEBUG_ACTION, DEBUG_LEVEL_INFO);
  if (opt_debug) debug_set_levels_from_string(output, opt_debug);
}

void start_remote_logging() {
  phone_logger_debug_output = local_debug;
  debug_output *remote = logging_remote_start("ALL=4,TEST=0");
  if (!remote) {
    QZ_WARN(DEBUG_PHONE, "Remote debug failed to open?");
    return;
  }
  QZ_INFO(DEBUG_PHONE, "Remote debug started.");
  logging_remote_set_log_levels_string(opt_remote_debug ? opt_remote_debug : "ALL=3");
}

void media_device_callback(bool video, bool audio) {
  if (video) ploop_message_post_empty(PMSG_VIDEO_DEVICES_CHANGED);
  if (audio) ploop_message_post_empty(PMSG_AUDIO_DEVICES_CHANGED);
}

// Echo-control recordings hold both ends' voices: only developer mode gets
// a folder for them, inside the data folder, where no report packs them.
void allow_echo_dumps() {
  path dumps;
  char text[1024];
  if (!opt_developer || !path_init_base_dir(&dumps) || path_append_c(&dumps, "EchoDumps") != ERROR_SUCCESS ||
      !path_cstr(&dumps, text, sizeof text))
    return;
  econ_set_dump_folder(text);
}

// The store's worker finishes what is queued while the process exits; a
// change still waiting for its batch would never reach it.
void keep_pending_changes() { im_model_store_now(im_model_get()); }

void power_change_callback(int woke) { ploop_message_post_empty(woke == 1 ? PMSG_SYSTEM_RESUME : PMSG_SYSTEM_SUSPEND); }

}  // namespace

void core_request_finish() { finished.store(true); }

void close_callback() { core_request_finish(); }

void ocr_callback() {
  logging_flush();
  QZ_ERROR(DEBUG_PHONE, "Got OCR callback; logs flushed.");
}

// The supervisor passes the core's bare name first; any other word that is
// no option is a mistake in the command line, not something to ignore.
error_code refuse_stray_words(int count, char **words, void *arguments) {
  char **argv = static_cast<char **>(arguments);
  for (int i = 0; i < count; i++) {
    if (i == 0 && words[0] == argv[1] && strcmp(words[0], "quorvane-c") == 0) continue;
    fprintf(stderr, "quorvane-c: unexpected argument '%s'\n", words[i]);
    return ERROR_INVALID_ARGUMENT;
  }
  return ERROR_SUCCESS;
}

int pre_window_setup(int argc, char **argv) {
  path base;
  path_init_empty(&base);
  path_append_c(&base, "Quorvane");
  path_set_base_dir(&base);
  path crash_dumps;
  if (path_init_crash_dumps(&crash_dumps)) hollin_ocr_set_folder(&crash_dumps);
  debug_upload_bind_reports();
  setup_set_locale();
  if (argc > 1) cmdline_unknown_arg_register(refuse_stray_words, argv);
  // A refused command line has its own code, so that the supervisor and the
  // launcher can tell it from a build that fails.
  if (cmdline_parse(argc, argv) != ERROR_SUCCESS) core_exit(CORE_EXIT_COMMAND_LINE);
  if (opt_force_upgrade) opt_skip_upgrade = false;
  if (opt_version) {
    printf("%s\n", build_stamp());
    core_exit(0);
  }
  action_own_client_init();
  allow_echo_dumps();
  debug_set_time_function(time_get_timeval_utc);
  debug_set_strftime(true);
  if (hollin_ocr_zip_option) hollin_ocr_zip_dump_files();
  if (hollin_ocr_upload_option) {
    hollin_ocr_upload_dump_files();
    core_exit(0);
  }
  QZ_ERROR(DEBUG_PHONE, "Running hollin_ocr_start");
  hollin_ocr_start(ocr_callback);

  local_debug = logging_start(3, 3000000);
  if (!local_debug) {
    QZ_ERROR(DEBUG_PHONE, "Failed to start logging");
    core_exit(1);
  }
  if (!opt_log_to_stderr) debug_output_close(debug_stderr);
  set_levels(local_debug);
  set_levels(debug_stderr);
  QZ_INFO(DEBUG_PHONE, "****************** GUI log started ******************");

  if (ploop_create() != ERROR_SUCCESS) return 1;
  setup_early_init();
  qz_thread_init_params params = {};
  params.threading_type = QZ_THREAD_TYPE_DEMAND;
  params.install_fault_handlers = hollin_ocr_should_qz_handle_crash();
  params.num_threads = -1;
  params.cpus = nullptr;
  params.name = "main_thread";
  error_code err = qz_thread_init_ext(&params);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "qz_thread_init failed (%i)", err);
    core_exit(1);
  }
  hollin_ocr_start_post_thread_init(ocr_callback);
  QZ_INFO(DEBUG_PHONE, "build_stamp: %s", build_stamp());
  time_init_internal_clock();
  srand(static_cast<unsigned>(time_internal_clock() & 0xffffffff));
  install_signals();
  stop_point();

  if (!networking_create()) {
    QZ_WARN(DEBUG_PHONE, "Failed to create networking");
    core_exit(1);
  }
  if (!dictionary_create()) {
    QZ_WARN(DEBUG_PHONE, "Failed to create dictionary");
    core_exit(1);
  }
  stop_point();
  start_remote_logging();
  QZ_INFO(DEBUG_TAG, "build_stamp: %s (%d)", QZ_BUILD_VERSION, QZ_BUILD_NUMBER);
  if (!watchdog_create(true)) return 1;
  watchdog_set_timeout(qz_dur_from_secs(180));
  if (presource_load_archives() != ERROR_SUCCESS) return 1;
  register_listeners();
  stop_point();
  return 0;
}

bool setup_create_window(int, int, void (*)()) {
  mac_notify_register_media_device_change(media_device_callback);
  mac_notify_register_power_notifications(power_change_callback);
  ploop_message_post_i(PMSG_WINDOW_SHOWING_STATE, 0);
  return true;
}

int post_window_setup() {
  if (!ui_framework_create()) return 1;
  setup_input_init();
  if (debug_upload_start(false) != ERROR_SUCCESS) return 1;
  int locale = setup_get_default_locale();
  if (locale != DICTIONARY_LANGUAGE_NONE) dictionary_set_language(static_cast<uint32_t>(locale));
  stop_point();
  if (!model_create()) return 1;
  stop_point();
  ploop_message_post_i(PMSG_MODEL_CREATED, 1);
  if (model_open_settings_store(ploop_get()) != ERROR_SUCCESS) return 1;
  stop_point();
  if (!phone_tls_create() || !blocking_task_create() || !http_create() || !action_create() || !ui_create() || !phone_media_create() ||
      !controller_create())
    return 1;
  if (!controller_upgrade_create(7)) {
    QZ_ERROR(DEBUG_PHONE, "Failed to create firmware controller");
    return 1;
  }
  stop_point();
  watchdog_reset_timeout();
  result = true;
  gui_initialised = true;
  return 0;
}

int main_loop() {
  // The launcher reads this to tell a build that runs from one that cannot.
  static bool marked = data_folder_mark_core_started();
  (void)marked;
  int signal = core_take_stop_signal();
  if (signal != 0) {
    QZ_ERROR(DEBUG_PHONE, "Received signal %d", signal);
    finished.store(true);
  }
  if (finished.load()) {
    keep_pending_changes();
    return PLOOP_STEP_FINISHED;
  }
  watchdog_poke();
  controller_update();
  if (controller_received_reboot()) {
    QZ_INFO(DEBUG_PHONE, "Rebooting ...");
    keep_pending_changes();
    core_exit(42);
  }
  ui_poll();
  logging_remote_ping();
  return 0;
}

int main_draw() {
  if (ui_render()) setup_swap_buffers();
  return 0;
}

namespace {

void show_startup_failure() {
  hollin_startup_failure();
  watchdog_disable("error dialog");
  setup_show_error_dialog(dictionary_lookup(537));
}

}  // namespace

int do_cleanup() {
  if (!result) show_startup_failure();
  return 0;
}

int phone_main(int argc, char **argv) {
  if (pre_window_setup(argc, argv) == 0) {
    setup_create_window(ui_framework_get_width(), ui_framework_get_height(), close_callback);
    if (post_window_setup() == 0 && ploop_init(main_loop, main_draw) == ERROR_SUCCESS) ploop_run_forever();
  }
  if (result) return 0;
  // A step cut short by a stop (the key's making) is no failure to show.
  stop_point();
  // "main_thread" ends; the process stays until it is told to stop.
  show_startup_failure();
  end_on_signals();
  return 1;
}
