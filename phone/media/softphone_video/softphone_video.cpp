// Creation of the video engine and its control calls: plain forwards to the
// capture contexts and the link, which do the work on their own threads.

#include "phone/media/softphone_video/softphone_video.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/log_writer.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/initdata.h"
#include "base/qzc/os/path.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/io/pipewire/pwscreen.h"
#include "codecs/io/qzif/qzif.h"
#include "phone/common/cpurates/cpu_rates.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/media/softphone_video/vm_engine.h"
#include "phone/resources/presource.h"

namespace {

// One 1920x1088 I420 picture.
constexpr size_t MUTED_AREA = 0x2FD000;
image_t g_muted;
uint8_t *g_muted_memory;
bool g_created;

// The engine's own log, vm.txt in the data folder's logs, in place of
// standard error. The core's logging set-up brings the core's model with
// it, so the engine opens its rotating file itself.
void start_log() {
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  debug_set_time_function(time_get_timeval_utc);
  debug_set_strftime(true);
  debug_output_close(debug_stderr);
  static debug_rotating_file_writer_state writer;
  path logs;
  char file[sizeof writer.base_path + 1] = "";
  const bool named = data_folder_make_logs(&logs) && path_append_c(&logs, "vm.txt") == ERROR_SUCCESS &&
                     path_cstr(&logs, file, sizeof file) && strlen(file) < sizeof writer.base_path;
  QZ_ASSERT(named, "err == ERROR_SUCCESS: ");
  debug_rotating_file_writer_init(&writer, file, 3000000, 3);
  const error_code err = debug_rotating_file_writer_open(&writer);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS: ");
  debug_output *output = debug_output_open("vm log", debug_rotating_file_writer, &writer, 1);
  QZ_ASSERT(output != nullptr, "err == ERROR_SUCCESS: ");
  debug_set_all(output, DEBUG_LEVEL_INFO);
}

void load_muted_picture() {
  error_code err = presource_load_archives();
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
  g_muted_memory = static_cast<uint8_t *>(small_alloc(MUTED_AREA));
  QZ_ASSERT(g_muted_memory != nullptr, "static_image_mem: ");
  presource r{};
  err = presource_open(&r, "images", "softphone_video_muted.qzif");
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
  const size_t size = static_cast<size_t>(presource_size(&r));
  auto *bytes = static_cast<uint8_t *>(small_alloc(size));
  QZ_ASSERT(bytes != nullptr, "compressed_mem: ");
  const int64_t got = presource_read(&r, bytes, size);
  presource_close(&r);
  QZ_ASSERT(got == static_cast<int64_t>(size), " ");
  memset(&g_muted, 0, sizeof g_muted);
  err = qzif_load_image_from_memory(bytes, size, &g_muted, g_muted_memory, MUTED_AREA);
  small_free(bytes);
  QZ_ASSERT(ERROR_SUCCESS == err, "%s", debug_error_string(err));
  QZ_ASSERT(g_muted.size_bytes <= static_cast<int>(MUTED_AREA), "static_image_mem_left >= 0: ");
  vm_capture_set_muted_picture(&g_muted);
}

}  // namespace

bool softphone_video_create(int32_t rate, int32_t) {
  QZ_ASSERT(!g_created, "the video engine is created once");
  quorvane_init_prio_constructors();
  time_init_internal_clock();
  if (qz_thread_type() == QZ_THREAD_TYPE_RAW) qz_thread_init(QZ_THREAD_TYPE_DEMAND, -1, nullptr);
  start_log();
  // A processor the CPU table knows sets the rate; the caller's value is
  // only the fallback.
  int first_rate = 0, second_rate = 0;
  if (cpu_get_media_rates(&first_rate, &second_rate) && (first_rate > 0 || second_rate > 0)) rate = first_rate;
  load_muted_picture();
  for (uint32_t layout = 1; layout <= 4; layout++) vm_display_store_init(vm_display_store_for_layout(layout));
  vm_lanes_init();
  error_code err = vm_capture_init(&vm_camera_capture, vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA), false, rate);
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
  err = vm_capture_init(&vm_screen_capture, vm_display_store_for_layout(VM_LAYOUT_LOCAL_PC), true, rate);
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
  err = vm_pcomms_create();
  QZ_ASSERT(err == ERROR_SUCCESS, " ");
  vm_pcomms_start();
  vm_overseer_start();
  vm_capture_update_device_list(vm_camera_capture);
  vm_pcomms_set_rate(rate > 0);
  g_created = true;
  return true;
}

void softphone_video_local_preview_start() { vm_capture_start(vm_camera_capture); }
void softphone_video_local_preview_stop() { vm_capture_stop(vm_camera_capture); }
void softphone_video_get_audio_levels(int32_t levels[3]) { vm_get_audio_levels(levels); }
error_code softphone_video_set_screen_capture_source(const char *text) {
  if (vm_screen_capture == nullptr) return ERROR_NOT_INITIALISED;
  return vm_capture_set_source(vm_screen_capture, text);
}
void softphone_video_get_screen_capture_source(char *out, size_t size) {
  if (vm_screen_capture != nullptr) vm_capture_get_source(vm_screen_capture, out, size);
  else if (out != nullptr && size > 0) out[0] = '\0';
}
void softphone_video_set_pipewire_remote(int fd) { pwscreen_set_remote(fd); }
void softphone_video_update_device_list() { vm_capture_update_device_list(vm_camera_capture); }
void softphone_video_set_media_rate(int32_t rate) { vm_pcomms_set_rate(rate > 0); }
void softphone_video_set_link_allowed(bool allowed) { vm_pcomms_set_allowed(allowed); }
void softphone_video_set_capture_parameter(const char *name, const char *value) {
  vm_capture_set_parameter(vm_camera_capture, name, value);
}
void softphone_video_set_camera(const device_id_t *device) { vm_capture_set_camera(vm_camera_capture, device); }
void softphone_video_set_device_orientation(int32_t orientation) {
  vm_capture_set_device_orientation(vm_camera_capture, orientation);
}
void softphone_video_get_device_list(device_list_t *out) { vm_capture_get_device_list(vm_camera_capture, out); }
