// One controller step (media, device and camera controllers) with three
// calls of 99 participants each and a device of two screens, as it runs
// every 16 ms while a window shows. No outside peer runs these controllers,
// so the figure is read against that period; allocations are counted per
// step.
#include <benchmark/benchmark.h>

#include "base/qzloop/qzloop.h"
#include "bench/allocation_counter.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/controller_device_record.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"

extern "C" {
bool __wrap__Z29controller_evsip_is_connectedv() { return true; }
bool __wrap__Z28controller_device_send_framehPKvmP10error_code(uint8_t, const void *, size_t, error_code *result) {
  if (result) *result = ERROR_SUCCESS;
  return true;
}
void __wrap__Z25state_update_push_by_typei(int) {}
}

namespace {

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  ploop_create();
  controller_media_create();
  model_phone_t *phone = model_get_phone();
  phone->attached_device = 2;
  phone->smart_layout_feature = 1;
  controller_device_get_record()->screens = 2;
  for (uint32_t c = 0; c < 3; c++) {
    model_call_t *call = model_new_call(100 + c);
    call->evsip_state = c == 0 ? static_cast<uint32_t>(CALL_STATE_INCALL) : 5u;
    call->has_video = 2;
    call->has_screen_sharing = 2;
    call->video_layout = call->requested_video_layout = 2;
    call->selfview = 1;
    call->start_time = 1;
    for (uint32_t p = 0; p < 99; p++) {
      model_participant_t *part = model_new_participant(call, p + 1);
      part->state = CALL_STATE_INCALL;
    }
    if (c == 0) phone->active_call = call;
  }
  for (int s : {MODEL_STREAM_AUDIO_RX, MODEL_STREAM_AUDIO_TX, MODEL_STREAM_VIDEO_RX, MODEL_STREAM_VIDEO_TX}) {
    phone->streams[s].valid = 1;
    phone->streams[s].receiving_video = 1;
    phone->streams[s].updated = -1;
  }
  phone->streams[MODEL_STREAM_VIDEO_RX].direction = MEDIA_DIRECTION_RX;
  controller_update();  // everything sent once: later steps compare
  qzloop_step(ploop_get(), 0);
}

void BM_ControllerStep(benchmark::State &state) {
  set_up();
  uint64_t before = allocations.load();
  for (auto _ : state) {
    controller_update();
    qzloop_step(ploop_get(), 0);  // the step's own loop message
  }
  state.counters["allocations_per_step"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ControllerStep);

}  // namespace

BENCHMARK_MAIN();
