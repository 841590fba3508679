// The Video component's entry points and its thread: the media session
// hands streams in under the lock; the thread applies them, serves lane 3
// of the video link and steps its loop, where the sockets are read.
#include "phone/media/components/video/video_component.h"

#include <climits>

#include "base/transport/pcomms_uds.h"
#include "phone/media/components/video/video_private.h"
#include "phone/media/phone_media.h"

// Runs the video streams of a call on one thread, with svs as the state shared between that thread
// and its callers. Start, update and stop all take the same path: changed streams become pending
// records in their slots, and the thread is woken to apply them. A stop is simply an update with
// three reset streams. video_init has to run first, because it makes the lock and the loop that
// the rest relies on.
video_state svs;

namespace {

// Compares the stream in use with the pending one and returns true only when both are valid and
// their ids differ. With id 5 open, a pending id 6 gives true, while id 5 again lets the stream
// continue. Plain starts and stops give false.
bool restart_needed(const video_stream_slot *slot, const char *name) {
  const bool open = slot->stream.valid, valid = slot->pending.valid;
  if (!open && !valid) return false;
  if (!open) {
    QZ_INFO(DEBUG_PVIDEO, "Video %s stream needs starting", name);
    return false;
  }
  if (!valid) {
    QZ_INFO(DEBUG_PVIDEO, "Video %s stream needs stopping", name);
    return false;
  }
  if (slot->stream.id == slot->pending.id) {
    QZ_INFO(DEBUG_PVIDEO, "Video %s stream can continue as it is", name);
    return false;
  }
  QZ_INFO(DEBUG_PVIDEO, "Video %s stream needs restarting", name);
  return true;
}

void hand_in(int i, const media_stream_t *s) {
  static const char *const what[VIDEO_SLOTS] = {
      "Video TX stream updated (valid=%i)", "Video RX stream updated (valid=%i)", "Video PC stream updated (valid=%i)"};
  // A null or unchanged stream leaves the slot as it was, including an earlier update still
  // waiting there.
  if (!s || !s->changed) return;
  QZ_INFO(DEBUG_PVIDEO, what[i], static_cast<int>(s->valid));
  video_stream_slot *slot = &svs.slots[i];
  model_copy_media_stream(&slot->pending, s);
  slot->updated = true;
  // Has to follow the copy, since restart_needed reads the new pending record.
  slot->restart = restart_needed(slot, video_slot_name(i));
}

void update_streams(const media_stream_t *tx, const media_stream_t *rx, const media_stream_t *pc) {
  // One hold of the lock covers all three slots, so video_setup_streams cannot run on half an
  // update.
  os_cond_obtain(&svs.lock);
  hand_in(VIDEO_SLOT_TX, tx);
  hand_in(VIDEO_SLOT_RX, rx);
  hand_in(VIDEO_SLOT_PC, pc);
  svs.streams_changed = true;
  // Set for a stop as well: a parked thread must wake to apply it.
  svs.running = true;
  os_cond_broadcast(&svs.lock);
  os_cond_release(&svs.lock);
}

void engine_readable(qzloop_waitable *, int64_t, int, int, void *) { video_drain_engine(); }

// The link exists from start-up on; its descriptor stays for its life.
void watch_engine_link() {
  // Called on every pass, so a missing descriptor or a failed registration is tried again, and
  // success is not repeated.
  if (svs.engine_wake_watched) return;
  pcomms *link = phone_pcomms_context();
  int fd = link ? pcomms_uds_wake_descriptor(link) : -1;
  if (fd < 0) return;
  svs.engine_wake_watched = qzloop_waitable_register(svs.loop, fd, 1, QZLOOP_READABLE, engine_readable, nullptr,
                                                     &svs.engine_wake) == ERROR_SUCCESS;
}

void *video_main(void *) {
  for (;;) {
    if (svs.streams_changed) {
      os_cond_obtain(&svs.lock);
      video_setup_streams();
      os_cond_release(&svs.lock);
    }
    if (!svs.running) {
      // Deferred closings of the sockets just destroyed complete here.
      qzloop_step(svs.loop, 0);
      os_cond_obtain(&svs.lock);
      while (!svs.running) os_cond_wait(&svs.lock);
      if (svs.streams_changed) video_setup_streams();
      os_cond_release(&svs.lock);
    }
    watch_engine_link();
    // Drains on every pass besides the callback, so frames are taken even while the descriptor is
    // not watched.
    video_drain_engine();
    qzloop_step(svs.loop, 10);
  }
  return nullptr;
}

int32_t ms_or_none(qz_dur d, bool any) { return any ? static_cast<int32_t>(qz_dur_to_ms(d)) : -1; }

}  // namespace

// TX and RX share source 1, RTCP_SOURCE_VIDEO; PC is 2, RTCP_SOURCE_PC.
uint32_t video_slot_source(int slot) { return slot == VIDEO_SLOT_PC ? 2 : 1; }

const char *video_slot_name(int slot) {
  static const char *const names[VIDEO_SLOTS] = {"TX", "RX", "PC"};
  return names[slot];
}

// The extremes start inverted so that the first sample can replace both.
void video_reset_tx_latency() {
  svs.tx_latency.min = LLONG_MAX;
  svs.tx_latency.max = LLONG_MIN;
  svs.tx_latency.sum = 0;
  svs.tx_latency.count = 0;
}

bool video_init(lipsync_t *lipsync) {
  os_cond_init(&svs.lock);
  debug_ratelimit_init(&svs.read_failures, qz_dur_from_secs(2));
  debug_ratelimit_init(&svs.transport_full, qz_dur_from_secs(2));
  debug_ratelimit_init(&svs.bad_frames, qz_dur_from_secs(2));
  debug_ratelimit_init(&svs.target_log, qz_dur_from_secs(15));
  svs.lipsync = lipsync;
  for (video_stream_slot &s : svs.slots) {
    model_reset_media_stream(&s.stream);
    model_reset_media_stream(&s.pending);
  }
  for (rtcp_sender_copy &c : svs.copies) model_reset_media_stream(&c.stream);
  video_reset_tx_latency();
  if (qzloop_create(&svs.loop) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PVIDEO, "Failed to create video qzloop");
    return false;
  }
  // Comes after the loop and slots are ready, because video_main uses them at once.
  if (qz_thread_create(&svs.thread, video_main, nullptr, "Video", -1) != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PVIDEO, "Failed to create thread");
    return false;
  }
  QZ_INFO(DEBUG_PVIDEO, "Created video component");
  return true;
}

void video_start(phone_media_config_t *config) {
  QZ_INFO(DEBUG_PVIDEO, "Start video");
  update_streams(config->video_tx, config->video_rx, config->video_pc);
}

void video_update(phone_media_config_t *config) {
  QZ_INFO(DEBUG_PVIDEO, "Update video");
  update_streams(config->video_tx, config->video_rx, config->video_pc);
}

void video_stop() {
  QZ_INFO(DEBUG_PVIDEO, "Stop video");
  // Local: the thread itself stops the streams when the link refuses a frame.
  media_stream_t off[VIDEO_SLOTS];
  for (media_stream_t &s : off) {
    model_reset_media_stream(&s);
    // Without this mark hand_in would skip the record and the stream would stay open.
    s.changed = 1;
  }
  update_streams(&off[0], &off[1], &off[2]);
}

// Each read starts a new measuring period. Null outputs are skipped, and without samples the
// figures are -1.
void video_get_tx_latency_ms_stats(int32_t *min, int32_t *average, int32_t *max) {
  os_cond_obtain(&svs.lock);
  // A reference, not a copy, so the figures must be read before the reset below.
  const video_tx_latency &t = svs.tx_latency;
  const bool any = t.count > 0;
  if (min) *min = ms_or_none(t.min, any);
  if (max) *max = ms_or_none(t.max, any);
  if (average) *average = ms_or_none(any ? t.sum / t.count : 0, any);
  video_reset_tx_latency();
  os_cond_release(&svs.lock);
}
