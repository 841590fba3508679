// The Audio component: creation, the Audio thread's loop and the
// programming interface that the media session and the local API use.

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/cmdline/cmdline.h"
#include "base/qzc/ds/msg_bus.h"
#include <cstdlib>
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/audio/audio_private.h"
#include "phone/media/phone_media.h"
#include "phone/media/video_link.h"

// Runs a call's audio on one thread and takes requests for it from other threads. Callers store
// what they want in sas under sas.lock and wake the thread; audio_main_thread then sets up
// streams, applies device requests, opens or closes the io and calls audio_work for each pass of
// sound. The jitter buffer and its settings are guarded by sas.rx_lock instead, and each queue has
// locks of its own. audio_init has to finish its setup before it creates the thread, which uses
// the io, queues, codecs and loop from its first passes. Whether the io accepts callbacks decides
// how keys and pacing are handled.
audio_state_record sas;

// Which echo control the io gets; tests choose the pass-through one here.
const char *audio_econ_name = "webrtc";
// The io the component drives; test builds may put a polled one here.
const char *audio_io_name = "hollin";

namespace {

// Row order matters: create_codecs pairs this table with CODEC_NAMES and sas.codecs by index.
constexpr uint32_t CODEC_IDS[AUDIO_CODEC_ROWS] = {AUDIO_CODEC_G711A, AUDIO_CODEC_G711U, AUDIO_CODEC_AAC,
                                                 AUDIO_CODEC_AAC_ELD, AUDIO_CODEC_ILBC, AUDIO_CODEC_G722};
const char *const CODEC_NAMES[AUDIO_CODEC_ROWS] = {"G711a", "G711u", "ACC-LD", "ACC-ELD", "iLBC", "G722"};
constexpr size_t PACKET_QUEUE_BYTES = 209272;

void init_queue(ts_queue *q, void *region, size_t item, size_t bytes) {
  error_code err = ts_queue_init(q, region, item, bytes);
  QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
}

// Most significant byte first, whatever the host order: 0x01020304 becomes 01 02 03 04. Negative
// values arrive here in two's complement, so -1 becomes FF FF FF FF.
void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Sends at most one status per 50 ms slot, the first on the first call. After a late pass the
// missed slots are skipped, not made up: with the next one due at 1000 ms and the time at 1120 ms,
// one message goes out and the next is due at 1150 ms.
void send_status(qz_time now) {
  if (sas.next_status == 0) sas.next_status = now;
  if (now < sas.next_status) return;
  while (sas.next_status <= now) sas.next_status += qz_dur_from_ms(50);
  pcomms *link = phone_pcomms_context();
  // The slot is already used up here, so without a link the status is dropped until the next one.
  if (!link) return;
  uint8_t payload[VIDEO_LINK_AUDIO_STATUS_SIZE];
  put_be32(payload, static_cast<uint32_t>(sas.audio_state.load()));
  put_be32(payload + 4, static_cast<uint32_t>(sas.mic_level.load()));
  put_be32(payload + 8, static_cast<uint32_t>(audio_get_microphone_gain()));
  uint8_t frame[PCOMMS_FRAME_SIZE];
  if (video_link_frame_init(frame, PCOMMS_MSG_AUDIO_STATUS, VIDEO_LINK_NO_STREAM, payload, sizeof payload, false) ==
      ERROR_SUCCESS)
    pcomms_send(link, frame, -1);
}

// Never waits: an empty queue gives AUDIO_KEY_NONE. The key is read before the item goes back to
// the pool, where another thread may reuse it.
int32_t take_key() {
  auto *k = static_cast<audio_key_item *>(ts_queue_pop(&sas.key_queue));
  if (!k) return AUDIO_KEY_NONE;
  int32_t key = k->key;
  audio_queue_free(&sas.key_queue, k);
  return key;
}

// The key travels in the packet queue under its own kind, so the callback needs no second queue.
// If the pool has no item left, the key is dropped.
void pass_key_to_play_callback(int32_t key) {
  auto *item = static_cast<audio_packet_item *>(audio_queue_alloc(&sas.packet_queue));
  if (!item) return;
  item->kind = AUDIO_PACKET_KEY;
  memcpy(item->data, &key, sizeof key);
  item->length = sizeof key;
  ts_queue_push_i(&sas.packet_queue, item);
}

void audio_work() {
  QZ_LOG(DEBUG_PAUDIO, 5, "start of audio work");
  // Cleared after publishing, so each opened receive stream is announced once.
  if (sas.announce_rx != 0) {
    msg_bus_publish(sas.bus, AUDIO_BUS_EVENT_RX_OPENED, sas.announce_rx);
    sas.announce_rx = 0;
  }
  int32_t key = take_key();
  // With a callback io the key belongs to the play callback; it is blanked here so that
  // audio_rx_after_events does not get it as well.
  if (sas.callback_io && key != AUDIO_KEY_NONE) {
    pass_key_to_play_callback(key);
    key = AUDIO_KEY_NONE;
  }
  if (sas.io_open) audio_main_input();
  audio_mix_zav_output(&sas.tx.frame, &sas.zav_remote, &sas.rs_zav_to_tx);
  if (sas.tx.open.valid) audio_main_tx();
  int steps = 0;
  // The limit of 16 steps keeps a busy loop from starving the audio; reaching it is logged, and
  // the pass simply goes on.
  error_code err = qzloop_run_outstanding(sas.loop, 16, &steps);
  if (err != ERROR_SUCCESS) QZ_ERROR(DEBUG_PAUDIO, "qzloop_run_outstanding(): %p{error}", &err);
  if (steps >= 16) QZ_ERROR(DEBUG_PAUDIO, "Unexpected amount of audio qzloop activity (%d steps)", steps);
  audio_rx_after_events(key);
  // A polled io is paced here to 7500 us from the last capture. If that was 2000 us ago, the
  // thread sleeps 5500 us, or 5500000 ns. The upper check skips the sleep when the capture time
  // lies ahead of the clock.
  if (!sas.callback_io) {
    int64_t now_us = qz_dur_to_us(time_internal_clock());
    int64_t left = 7500 - (now_us - sas.tx.last_capture_us);
    if (left > 0 && left <= 7500) {
      timespec ts{0, static_cast<long>(left * 1000)};
      nanosleep(&ts, nullptr);
    }
  }
}

// False when the devices did not open; the caller then loops again.
bool open_io_for_what_runs() {
  // The four conditions are read under one lock, so they describe the same moment. With no stream,
  // tone or zav, only a key can have asked for the devices.
  os_cond_obtain(&sas.lock);
  const bool keys_only =
      !sas.tx.open.valid && !sas.rx.open.valid && sas.req_tone == AUDIO_TONE_NONE && !sas.zav_on;
  os_cond_release(&sas.lock);
  // A key's click is only feedback: devices that do not open for it are no
  // fault of a call to show the user, and a click not heard now is not owed
  // later, so the component drops it and goes idle instead of retrying.
  if (audio_open_io(!keys_only)) return true;
  if (keys_only) {
    QZ_WARN(DEBUG_PAUDIO, "Failed to open IO for a key click; the click is dropped");
    // Empties the whole queue, so that no leftover click asks for the devices again.
    while (take_key() != AUDIO_KEY_NONE) {
    }
    sas.key_playing = false;
    os_cond_obtain(&sas.lock);
    // Makes the next pass of audio_main_thread run audio_setup_streams again.
    sas.streams_changed = true;
    os_cond_release(&sas.lock);
    return false;
  }
  QZ_WARN(DEBUG_PAUDIO, "Failed to open IO, sleep, try again");
  // Discards one waiting key per attempt, so that old clicks do not pile up while the devices stay
  // shut.
  take_key();
  os_cond_obtain(&sas.lock);
  // A change already pending skips the wait; one that arrives during it ends it early through
  // audio_wake_locked. Otherwise the next attempt comes after a second.
  if (!sas.streams_changed) os_cond_wait_timeout(&sas.lock, time_internal_clock() + qz_dur_from_secs(1));
  os_cond_release(&sas.lock);
  return false;
}

void *audio_main_thread(void *) {
  for (;;) {
    QZ_LOG(DEBUG_PAUDIO, 5, "start of loop");
    send_status(time_internal_clock());
    os_cond_obtain(&sas.lock);
    // Stream setup runs with sas.lock held, so no caller can change a request halfway through it.
    if (sas.streams_changed) {
      QZ_INFO(DEBUG_PAUDIO, "Audio media streams have been changed");
      audio_setup_streams();
    }
    bool running = sas.running;
    os_cond_release(&sas.lock);
    if (!running) {
      // was_running tells a real stop from continued idling, so the stop is logged and the state
      // reset once per stop.
      if (sas.was_running) {
        QZ_INFO(DEBUG_PAUDIO, "Stop audio thread");
        audio_set_state(0);
      }
      if (sas.io_open) audio_close_io();
      os_cond_obtain(&sas.lock);
      // The lock was released while the io closed, so running is tested again before the wait; a
      // request made in between would otherwise sit for up to 2.5 s. The timeout also lets an idle
      // thread come round for status and device work.
      if (!sas.running) os_cond_wait_timeout(&sas.lock, time_internal_clock() + qz_dur_from_ms(2500));
      audio_setup_streams();
      sas.was_running = sas.running;
      if (sas.was_running)
        QZ_INFO(DEBUG_PAUDIO, "Start audio thread");
      else
        QZ_LOG(DEBUG_PAUDIO, 5, "Audio thread idle");
      os_cond_release(&sas.lock);
    } else {
      sas.was_running = true;
    }
    audio_device_control();
    // A failed open starts the pass over, so new requests are looked at before the next attempt.
    if (sas.running && !sas.io_open && !open_io_for_what_runs()) continue;
    if (sas.running) audio_work();
    QZ_LOG(DEBUG_PAUDIO, 5, "end of loop");
  }
  return nullptr;
}

bool create_codecs() {
  for (int i = 0; i < AUDIO_CODEC_ROWS; i++) {
    audio_codec_row *row = &sas.codecs[i];
    row->id = CODEC_IDS[i];
    row->name = CODEC_NAMES[i];
    // One codec that cannot be made must not silence the others: its row is
    // skipped and stream setup refuses streams that name it.
    error_code err = audio_encoder_create(&row->encoder, row->id);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PAUDIO, "Failed to create %s encoder (err=%i)", row->name, err);
      continue;
    }
    QZ_LOG(DEBUG_PAUDIO, 5, "Created %s encoder", row->name);
    err = audio_decoder_create(&row->decoder, row->id);
    if (err != ERROR_SUCCESS) {
      QZ_ERROR(DEBUG_PAUDIO, "Failed to create %s decoder (err=%i)", row->name, err);
      // A row holds both an encoder and a decoder or is not usable at all, so the encoder made
      // above must go.
      audio_encoder_destroy(&row->encoder);
      continue;
    }
    QZ_LOG(DEBUG_PAUDIO, 5, "Created %s decoder", row->name);
    row->usable = true;
  }
  // The result is true even if no codec could be made; row->usable alone tells which ones work.
  return true;
}

void init_resamplers() {
  audio_resampler_dynamic_t *all[] = {&sas.rs_rx_to_device,  &sas.rs_device_to_ref, &sas.rs_capture_to_tx,
                                      &sas.rs_device_to_econ, &sas.rs_zav_to_rx,    &sas.rs_zav_to_tx};
  for (auto *r : all) {
    error_code err = audio_resampler_dynamic_init(r, 3, 10);
    QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
  }
}

// Tries three settings in turn and keeps the first one the system grants; it fails only when all
// three are refused.
bool raise_priority() {
  if (qz_thread_set_priority2(sas.thread, 1, 6) == ERROR_SUCCESS) return true;
  if (qz_thread_set_priority2(sas.thread, 1, 0) == ERROR_SUCCESS) return true;
  error_code err = qz_thread_set_priority2(sas.thread, 0, 6);
  if (err == ERROR_SUCCESS) return true;
  QZ_ERROR(DEBUG_PAUDIO, "Failed to raise thread priority (%p{error})", &err);
  return false;
}

}  // namespace

// Does not wait for a free item, so callers must be ready for null, as pass_key_to_play_callback
// is.
void *audio_queue_alloc(ts_queue *q) {
  os_cond_obtain(&q->pool_cond);
  void *item = freelist_alloc_i(&q->pool);
  os_cond_release(&q->pool_cond);
  return item;
}

void audio_queue_free(ts_queue *q, void *item) {
  os_cond_obtain(&q->pool_cond);
  freelist_free_i(&q->pool, item);
  // Wakes a thread that waits on the pool for an item to come back.
  os_cond_signal(&q->pool_cond);
  os_cond_release(&q->pool_cond);
}

// The caller must hold sas.lock. Ends the timed waits in audio_main_thread and
// open_io_for_what_runs.
void audio_wake_locked() { os_cond_broadcast(&sas.lock); }

// The exchange stores and compares in one step, so setting the same state twice posts a single
// message.
void audio_set_state(int32_t state) {
  if (sas.audio_state.exchange(state) != state) ploop_message_post_empty(PMSG_AUDIO_STATE_CHANGED);
}

// The answer is a snapshot: another thread may push or take a key as soon as the lock is released.
bool audio_key_queue_empty() {
  os_cond_obtain(&sas.key_queue.cond);
  bool empty = sas.key_queue.list.head == nullptr;
  os_cond_release(&sas.key_queue.cond);
  return empty;
}

bool audio_init(lipsync_t *lipsync, msg_bus *bus) {
  sas.lipsync = lipsync;
  sas.bus = bus;
  os_cond_init(&sas.lock);
  os_lock_init(&sas.rx_lock);
  sas.req_tone = sas.cur_tone = AUDIO_TONE_NONE;
  sas.req_gain = sas.cur_gain = -1;
  sas.req_mic_system_mute = sas.req_spk_system_mute = -1;
  sas.rx.open.valid = sas.tx.open.valid = 0;
  sas.packet_queue_storage = malloc(PACKET_QUEUE_BYTES);
  if (!sas.packet_queue_storage) {
    QZ_ERROR(DEBUG_PAUDIO, "Out of memory");
    return false;
  }
  init_queue(&sas.packet_queue, sas.packet_queue_storage, sizeof(audio_packet_item), PACKET_QUEUE_BYTES);
  init_queue(&sas.lipsync_queue, sas.lipsync_storage, sizeof(audio_lipsync_item), sizeof sas.lipsync_storage);
  audio_sample_ringbuf_init(&sas.zav_local, AUDIO_ZAV_RING_SAMPLES);
  audio_sample_ringbuf_init(&sas.zav_remote, AUDIO_ZAV_RING_SAMPLES);
  create_codecs();

  error_code err = io_create(&sas.io, IO_TYPE_AUDIO_DUPLEX, audio_io_name);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to create IO '%s' (err=%i)", audio_io_name, err);
    return false;
  }
  sas.mics.list.current_device = sas.spks.list.current_device = -1;
  // Stays the reported level until a first measurement is stored; the status message then carries
  // it as 80 00 00 00.
  sas.mic_level = INT32_MIN;
  uint8_t sets = 0;
  // Set only if the io knows the parameter and also answers with a nonzero value.
  sas.io_sets_current_device = io_get_parameter(&sas.io, "io_sets_current_device", &sets, 1) == ERROR_SUCCESS && sets;
  QZ_LOG(DEBUG_PAUDIO, 5, "Created IO");

  // A refusal is no error: the component falls back to polling, where audio_work does the pacing
  // and keys go to audio_rx_after_events. Only the callback mode needs the input queue and volume
  // state made here.
  if (io_attach_audio_callback(&sas.io, audio_record_callback, audio_play_callback, &sas, &sas.format) ==
      ERROR_SUCCESS) {
    QZ_INFO(DEBUG_PAUDIO, "Audio IO is callback based");
    sas.callback_io = true;
    init_resamplers();
    sas.input_queue_storage = malloc(AUDIO_INPUT_ITEMS * sizeof(audio_input_item));
    QZ_ASSERT(sas.input_queue_storage != nullptr, "sas.input_queue_storage != NULL");
    init_queue(&sas.input_queue, sas.input_queue_storage, sizeof(audio_input_item),
               AUDIO_INPUT_ITEMS * sizeof(audio_input_item));
    phone_volume_init(&sas.volume);
  } else {
    QZ_INFO(DEBUG_PAUDIO, "Audio IO is poll based");
    sas.callback_io = false;
    init_resamplers();
  }
  audio_set_state(0);
  io_set_parameter(&sas.io, "developer", cmdline_option_specified("developer") ? "1" : "0");

  sas.jb = audio_jitter_buffer_new(2, 100);
  if (!sas.jb) {
    QZ_ERROR(DEBUG_PAUDIO, "Out of memory");
    return false;
  }
  // Starting values that the latency setters compare against; they can be changed before any
  // receive stream is open.
  sas.min_latency_ms = 30;
  sas.jb_m = 12;
  sas.jb_c = 20;
  QZ_LOG(DEBUG_PAUDIO, 5, "Created jitter buffer");

  err = qzloop_create(&sas.loop);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to create audio qzloop: %p{error}", &err);
    return false;
  }
  // Hands the io the loop that audio_work runs, so work the io puts there is done on the Audio
  // thread.
  io_set_parameter_pointer(&sas.io, "qzloop", sas.loop);
  io_set_parameter_pointer(&sas.io, "ploop_message_queue", ploop_message_queue_get());
  io_set_parameter(&sas.io, "ploop_message_id", "33");
  init_queue(&sas.key_queue, sas.key_storage, sizeof(audio_key_item), sizeof sas.key_storage);
  if (!audio_load_tones()) return false;
  QZ_LOG(DEBUG_PAUDIO, 5, "Opened WAVS");
  sas.mics.refresh_requested = sas.spks.refresh_requested = true;
  sas.rx.played_ts = 0;
  sas.last_record_callback = 0;
  audio_tx_reset_accumulation();
  audio_reset_rate_limiters();
  debug_ratelimit_init(&sas.rl_write, qz_dur_from_secs(2));

  // Comes after all the setup above, because the new thread starts using sas at once. The priority
  // can only be raised afterwards, as that needs the thread's handle.
  err = qz_thread_create(&sas.thread, audio_main_thread, nullptr, "Audio", -1);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PAUDIO, "Failed to create audio thread (%i)", err);
    return false;
  }
  QZ_LOG(DEBUG_PAUDIO, 5, "Created audio thread");
  if (!raise_priority()) return false;
  QZ_INFO(DEBUG_PAUDIO, "Created audio component");
  return true;
}

// Takes the same path as audio_update_streams; the two differ only in what they log.
bool audio_start_streams(phone_media_config_t *config) {
  os_cond_obtain(&sas.lock);
  QZ_INFO(DEBUG_PAUDIO, "Start audio");
  audio_update_streams_locked(config);
  os_cond_release(&sas.lock);
  return true;
}

bool audio_update_streams(phone_media_config_t *config) {
  os_cond_obtain(&sas.lock);
  QZ_INFO(DEBUG_PAUDIO, "Update audio");
  audio_update_streams_locked(config);
  os_cond_release(&sas.lock);
  return true;
}

// Stopping is an update to blank streams: both directions are reset, marked as changed and passed
// on like any other configuration.
void audio_stop_streams() {
  static media_stream_t rx, tx;
  model_reset_media_stream(&rx);
  model_reset_media_stream(&tx);
  rx.changed = tx.changed = 1;
  phone_media_config_t config{};
  config.audio_rx = &rx;
  config.audio_tx = &tx;
  os_cond_obtain(&sas.lock);
  QZ_INFO(DEBUG_PAUDIO, "Stop audio");
  audio_update_streams_locked(&config);
  os_cond_release(&sas.lock);
}

bool audio_update_config(const audio_config_t *config) {
  // A bad volume or device refuses the whole configuration before any request is stored; volumes 0
  // to 10 pass.
  if (config->volume > 10) {
    QZ_ERROR(DEBUG_PAUDIO, "Invalid volume (%i)", static_cast<int>(config->volume));
    return false;
  }
  uint32_t device = config->device;
  // Devices 5 and 6 need the command line option and otherwise become 3, while 1 to 4 pass as they
  // are. So 5 without the option gives 3, and 0 or 7 is refused.
  if (device == 5 || device == 6) {
    if (!cmdline_option_specified("enable_vm_audio")) device = 3;
  } else if (device < 1 || device > 4) {
    QZ_WARN(DEBUG_PAUDIO, "Invalid audio device (%i)", static_cast<int>(device));
    return false;
  }
  os_cond_obtain(&sas.lock);
  sas.req_device = device;
  sas.req_volume = config->volume;
  sas.req_tone = config->tone;
  sas.req_muted = config->muted != 0;
  // A tone must sound even without a stream, so it sets running directly. Without a tone, stream
  // setup has to decide afresh whether anything still needs the thread.
  if (config->tone == AUDIO_TONE_NONE)
    sas.streams_changed = true;
  else
    sas.running = true;
  audio_wake_locked();
  os_cond_release(&sas.lock);
  return true;
}

bool audio_set_ringer_muted(bool muted) {
  os_cond_obtain(&sas.lock);
  sas.req_ringer_muted = muted;
  audio_wake_locked();
  os_cond_release(&sas.lock);
  return true;
}

void audio_disable_codec() { io_set_parameter(&sas.io, "disable_codec", "1"); }

// The value is kept even when no receive stream is open, but reaches the jitter buffer at once
// only if one is open and the buffer is valid.
void audio_set_jitter_buffer_min_latency(int32_t ms) {
  os_lock_obtain(&sas.rx_lock);
  if (ms != sas.min_latency_ms) {
    sas.min_latency_ms = ms;
    if (sas.rx.open.valid && sas.jb_valid) {
      QZ_LOG_RATELIMIT(&sas.rl_min_latency, DEBUG_PHONE, 3, "Forcing a minimum audio latency of %dms", ms);
      audio_jitter_buffer_set_minimum_latency_ms(sas.jb, static_cast<uint32_t>(ms));
    }
  }
  os_lock_release(&sas.rx_lock);
}

// Both values are read under one lock, so a caller never gets the m of one setting with the c of
// another.
void audio_get_jitter_buffer_latency_coeefs(int32_t *m, int32_t *c) {
  os_lock_obtain(&sas.rx_lock);
  *m = sas.jb_m;
  *c = sas.jb_c;
  os_lock_release(&sas.rx_lock);
}

// Each value is compared on its own, so an unchanged one does not touch the live jitter buffer.
void audio_set_jitter_buffer_latency_coeefs(int32_t m, int32_t c) {
  os_lock_obtain(&sas.rx_lock);
  bool open = sas.rx.open.valid && sas.jb_valid;
  if (m != sas.jb_m) {
    sas.jb_m = m;
    if (open) audio_jitter_buffer_set_m(sas.jb, static_cast<uint32_t>(m));
  }
  if (c != sas.jb_c) {
    sas.jb_c = c;
    if (open) audio_jitter_buffer_set_c(sas.jb, static_cast<uint32_t>(c));
  }
  os_lock_release(&sas.rx_lock);
}

// Gives -1 when there is no open receive stream with a valid jitter buffer, so callers must not
// take the result as a duration unchecked.
int32_t audio_get_jitter_buffer_latency_ms() {
  os_lock_obtain(&sas.rx_lock);
  int32_t v = sas.rx.open.valid && sas.jb_valid ? audio_jitter_buffer_get_current_latency_ms(sas.jb) : -1;
  os_lock_release(&sas.rx_lock);
  return v;
}

int32_t audio_get_jitter_buffer_target_ms() {
  os_lock_obtain(&sas.rx_lock);
  int32_t v = sas.rx.open.valid && sas.jb_valid
                  ? static_cast<int32_t>(audio_jitter_buffer_get_current_target_ms(sas.jb))
                  : -1;
  os_lock_release(&sas.rx_lock);
  return v;
}

// On false the caller's stats are left as they were.
bool audio_get_jitter_buffer_stats(audio_jitter_buffer_stats_t *stats) {
  os_lock_obtain(&sas.rx_lock);
  bool open = sas.rx.open.valid && sas.jb_valid;
  if (open) audio_jitter_buffer_get_stats2(sas.jb, stats, true);
  os_lock_release(&sas.rx_lock);
  return open;
}

int audio_get_error(uint32_t *stream) {
  os_cond_obtain(&sas.lock);
  uint32_t id = AUDIO_NO_STREAM;
  int state = 0;
  // The state counts only while running: after a stop the Audio thread resets it a little later,
  // outside this lock, and the old value must not be reported.
  if (sas.running) {
    if (sas.rx.open.valid)
      id = sas.rx.open.id;
    else if (sas.tx.open.valid)
      id = sas.tx.open.id;
    state = sas.audio_state.load();
  }
  os_cond_release(&sas.lock);
  if (stream) *stream = id;
  return state;
}

// Reading and clearing under one lock hands each refusal to a single caller. There is one slot,
// and 0 marks it empty; the caller's variable is left alone then.
bool audio_take_refused_stream(uint32_t *stream) {
  os_cond_obtain(&sas.lock);
  uint32_t id = sas.refused_stream;
  sas.refused_stream = 0;
  os_cond_release(&sas.lock);
  if (id == 0) return false;
  *stream = id;
  return true;
}

bool audio_get_open_status() { return sas.io_open; }

// Reads without sas.lock and gives INT32_MIN after audio_init until a level has been stored.
int audio_get_mic_rms() { return sas.mic_level.load(); }
