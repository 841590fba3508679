// Audio device control: microphone and speaker lists and selections, the
// settings that reach the io, opening and closing the io with echo control,
// and the audio state the user interface shows.

#include <cstdio>
#include <cstring>

#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/components/audio/audio_private.h"

// The echo control the io gets when it does not cancel echo itself.
extern const char *audio_econ_name;

namespace {

// Records the user's choice and wakes the audio thread. The io call itself waits for
// apply_selection, so the caller is never held up by the device. When the io does not report its
// own current device, the list's current_device moves here at once, so the next copy_list already
// shows the choice.
void select_in_list(audio_selection_block *b, const device_id_t *sel) {
  os_cond_obtain(&sas.lock);
  b->selection = *sel;
  b->selection_requested = true;
  if (!sas.io_sets_current_device) {
    // Model and id must both match. A choice that is not in the list leaves -1, and the selection
    // is still kept, so update_devices_list can find it once the device appears.
    int32_t found = -1;
    for (int32_t i = 0; i < b->list.count && i < IO_MAX_DEVICES; i++)
      if (strcmp(b->list.devices[i].model, sel->model) == 0 && strcmp(b->list.devices[i].id, sel->id) == 0) {
        found = i;
        break;
      }
    if (found != b->list.current_device) {
      // A counter whose top bit is set restarts at 1 and skips 0, because same_list treats
      // generation 0 as different from every listing.
      b->list.generation = static_cast<int32_t>(b->list.generation) < 0 ? 1 : b->list.generation + 1;
      b->list.current_device = found;
    }
    b->changed = true;
  }
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

// Hands each change out once: the flag is cleared under the same lock as the copy, so a change
// made afterwards is reported by the next call. When it returns false, *out has not been written.
bool copy_list(audio_selection_block *b, device_list_t *out) {
  os_cond_obtain(&sas.lock);
  bool changed = b->changed;
  if (changed) {
    *out = b->list;
    b->changed = false;
  }
  os_cond_release(&sas.lock);
  return changed;
}

// Asks for a listing on the audio thread's next pass and allows three in all while nothing
// changes. Clearing next_refresh drops a retry still scheduled from an earlier request.
void request_refresh(audio_selection_block *b) {
  os_cond_obtain(&sas.lock);
  b->refresh_requested = true;
  b->tries_left = 3;
  b->next_refresh = 0;
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

// Tells whether a new listing would show the user nothing new. Order counts, since entries are
// compared index by index. Call it with the lock held and n->count already checked.
bool same_list(const audio_selection_block *b, const device_list_t *n) {
  if (b->list.generation == 0) return false;
  if (b->list.count != n->count || b->list.preferred_device != n->preferred_device) return false;
  for (int32_t i = 0; i < n->count && i < IO_MAX_DEVICES; i++) {
    const device_entry_t &x = b->list.devices[i], &y = n->devices[i];
    if (strcmp(x.name, y.name) != 0 || strcmp(x.model, y.model) != 0 || strcmp(x.id, y.id) != 0) return false;
  }
  // A different current device counts as a change only when the io reports one. Otherwise the
  // index is worked out from the selection, and the listing's -1 means nothing.
  return !(sas.io_sets_current_device && n->current_device >= 0 && n->current_device != b->list.current_device);
}

// Lists devices without the lock, since the io may take its time, then merges the result under it.
// A failed listing leaves the known devices as they were.
void update_devices_list(audio_selection_block *b, int kind) {
  QZ_INFO(DEBUG_PAUDIO, "Updating list of %s", kind == 0 ? "mics" : "spks");
  static device_list_t fresh;  // Audio thread only
  memset(&fresh, 0, sizeof fresh);
  fresh.current_device = -1;
  error_code err = io_list_devices(&sas.io, kind, &fresh);
  os_cond_obtain(&sas.lock);
  b->refresh_requested = false;
  if (err == ERROR_SUCCESS) {
    // A count outside the array is taken as an empty list, which keeps the loops below within
    // bounds.
    if (fresh.count < 0 || fresh.count > IO_MAX_DEVICES) fresh.count = 0;
    if (same_list(b, &fresh)) {
      // A device may take a while to appear, so an unchanged list is read again. From tries_left
      // 3, the first listing leaves 2 and schedules another in 10 s, the second leaves 1 and does
      // the same, and the third leaves 0 and stops. A changed list ends the retries at once.
      if (b->tries_left > 0) b->tries_left--;
      b->next_refresh = b->tries_left > 0 ? time_internal_clock() + qz_dur_from_secs(10) : 0;
    } else {
      b->changed = true;
      b->list.generation = static_cast<int32_t>(b->list.generation) < 0 ? 1 : b->list.generation + 1;
      b->list.count = fresh.count;
      memcpy(b->list.devices, fresh.devices, sizeof fresh.devices);
      int32_t current = -1;
      if (sas.io_sets_current_device && fresh.current_device >= 0) {
        current = fresh.current_device;
      } else {
        // The selection is looked up again by model and id, because a device plugged in or removed
        // shifts the indices. If the selected device is gone, current stays -1.
        for (int32_t i = 0; i < fresh.count; i++)
          if (strcmp(fresh.devices[i].model, b->selection.model) == 0 &&
              strcmp(fresh.devices[i].id, b->selection.id) == 0) {
            current = i;
            break;
          }
      }
      b->list.current_device = current;
      b->list.preferred_device = fresh.preferred_device;
      b->tries_left = 0;
      b->next_refresh = 0;
    }
  }
  os_cond_release(&sas.lock);
}

void apply_selection(audio_selection_block *b, int kind) {
  os_cond_obtain(&sas.lock);
  bool requested = b->selection_requested;
  device_id_t sel = b->selection;
  // Cleared before the lock is released, so a choice made while io_set_device runs raises the flag
  // again and is applied on the next pass.
  b->selection_requested = false;
  os_cond_release(&sas.lock);
  if (!requested) return;
  QZ_INFO(DEBUG_PAUDIO, kind == 0 ? "Set microphone %s" : "Set speaker %s", sel.id);
  io_set_device(&sas.io, kind, &sel);
  // Makes the state check due now, so the new device's mute shows in this pass instead of after
  // the rest of the 250 ms interval.
  sas.next_state_check = time_internal_clock();
}

// Carries out one pending mute request: -1 means none, 0 unmute, 1 mute. The request is consumed
// under the lock, so each one reaches the io once.
void apply_system_mute(int32_t *request, const char *name) {
  os_cond_obtain(&sas.lock);
  int32_t r = *request;
  *request = -1;
  os_cond_release(&sas.lock);
  if (r < 0) return;
  uint8_t flag = r ? 1 : 0;
  io_set_parameter_pointer(&sas.io, name, &flag);
  sas.next_state_check = time_internal_clock();
}

// A flag the io cannot supply reads as not set, so an io without system mute counts as unmuted.
bool read_flag(const char *name) {
  uint8_t v = 0;
  return io_get_parameter(&sas.io, name, &v, 1) == ERROR_SUCCESS && v != 0;
}

}  // namespace

void audio_set_microphone(const device_id_t *selection) { select_in_list(&sas.mics, selection); }
void audio_set_speaker(const device_id_t *selection) { select_in_list(&sas.spks, selection); }
bool audio_get_mics_list(device_list_t *list) { return copy_list(&sas.mics, list); }
bool audio_get_spks_list(device_list_t *list) { return copy_list(&sas.spks, list); }
void audio_microphone_update_device_list() { request_refresh(&sas.mics); }
void audio_speaker_update_device_list() { request_refresh(&sas.spks); }

void audio_set_microphone_gain(int gain) {
  os_cond_obtain(&sas.lock);
  sas.req_gain = gain;
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

// A gain still waiting for the audio thread wins over the one in force, so a caller reads back
// what it has just set.
int audio_get_microphone_gain() { return sas.req_gain >= 0 ? sas.req_gain : sas.cur_gain; }

void audio_set_microphone_system_mute(bool mute) {
  os_cond_obtain(&sas.lock);
  sas.req_mic_system_mute = mute ? 1 : 0;
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

void audio_set_speaker_system_mute(bool mute) {
  os_cond_obtain(&sas.lock);
  sas.req_spk_system_mute = mute ? 1 : 0;
  audio_wake_locked();
  os_cond_release(&sas.lock);
}

bool audio_get_microphone_system_mute() {
  os_cond_obtain(&sas.lock);
  bool v = read_flag("microphone_system_mute");
  os_cond_release(&sas.lock);
  return v;
}

// Unlike the setters above, this does not wake the audio thread; the value is picked up on its
// next pass through audio_device_control.
void audio_update_adjunct(uint32_t kind) {
  os_cond_obtain(&sas.lock);
  sas.req_adjunct = kind;
  os_cond_release(&sas.lock);
}

// Gathers, between two state checks, the highest level and how many samples sat on it, which is
// how audio_update_io_error spots clipping.
void audio_peak_update(const audio_frame_t *frame) {
  int32_t peak = sas.peak_level.load(std::memory_order_relaxed);
  int32_t hits = sas.peak_hits.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < frame->number_of_samples; i++) {
    int32_t s = frame->samples[i];
    // Levels are grouped in steps of 32, so samples flattened at nearly the same height count as
    // one peak: 30010 and -29990 both give 29984. The 32-bit value lets -32768 be negated without
    // overflow.
    int32_t level = (s < 0 ? -s : s) / 32 * 32;
    if (level == peak) {
      hits++;
    } else if (level > peak) {
      peak = level;
      hits = 1;
    }
  }
  sas.peak_level.store(peak, std::memory_order_relaxed);
  sas.peak_hits.store(hits, std::memory_order_relaxed);
  sas.peak_count.fetch_add(static_cast<int32_t>(frame->number_of_samples), std::memory_order_relaxed);
}

// Turns the gathered peaks into the warnings the user sees, at most every 250 ms unless a device
// or mute change makes a check due sooner.
void audio_update_io_error() {
  if (!sas.io_open) return;
  qz_time now = time_internal_clock();
  if (now < sas.next_state_check) return;
  sas.next_state_check = now + qz_dur_from_ms(250);
  bool mic_mute = read_flag("microphone_system_mute");
  bool spk_mute = read_flag("speaker_system_mute");
  int32_t n = sas.peak_count.exchange(0);
  int32_t p = sas.peak_level.exchange(-1);
  // The hit count needs no reset: with the peak back at -1, the next sample of any level exceeds
  // it and restarts the count at 1.
  int32_t c = sas.peak_hits.load();
  if (n > 0 && p > 30000) {
    // A loud interval adds 10 and another takes off 1, so 20 loud ones in a row, about 5 s, reach
    // 200 and raise the warning for 15 s, while single bursts fade away.
    sas.loud_score += 10;
  } else if (sas.loud_score > 0) {
    sas.loud_score--;
  }
  if (sas.loud_score >= 200) {
    sas.loud_score = 0;
    sas.loud_until = now + qz_dur_from_secs(15);
  }
  bool decay = true;
  if (n > 0 && p >= 501) {
    // The share of samples on the peak, in thousandths: 192 hits in 12000 samples give 16, just
    // enough to count as clipping. The 64-bit product cannot overflow for large counts.
    int64_t ratio = static_cast<int64_t>(c) * 1000 / n;
    if (!sas.clip_armed) {
      sas.clip_armed = true;
      sas.clip_score = 0;
    }
    if (ratio >= 16) {
      sas.clip_score += 10;
      decay = false;
    }
  }
  if (decay && sas.clip_score > 0) {
    if (--sas.clip_score == 0) sas.clip_armed = false;
  }
  if (sas.clip_score >= 200) {
    sas.clip_score = 0;
    sas.clip_until = now + qz_dur_from_secs(15);
  }
  // The first condition that holds wins, so a mute hides the level warnings and a muted speaker
  // hides a muted microphone. With none, 0 replaces whatever was shown before.
  int32_t state = 0;
  if (spk_mute)
    state = 7;
  else if (mic_mute)
    state = 6;
  else if (sas.loud_until != 0 && sas.loud_until > now)
    state = 8;
  else if (sas.clip_until != 0 && sas.clip_until > now)
    state = 9;
  audio_set_state(state);
}

// Brings the io in line with what other threads have requested. Requests are copied under the lock
// and the io is called after its release; comparing each with its cur_ value keeps unchanged
// settings from being sent again.
void audio_device_control() {
  apply_selection(&sas.mics, 0);
  apply_selection(&sas.spks, 1);
  qz_time now = time_internal_clock();
  audio_selection_block *blocks[2] = {&sas.mics, &sas.spks};
  for (int k = 0; k < 2; k++) {
    os_cond_obtain(&sas.lock);
    bool due = blocks[k]->refresh_requested || (blocks[k]->next_refresh != 0 && blocks[k]->next_refresh <= now);
    os_cond_release(&sas.lock);
    if (due) update_devices_list(blocks[k], k);
  }
  apply_system_mute(&sas.req_mic_system_mute, "microphone_system_mute");
  apply_system_mute(&sas.req_spk_system_mute, "speaker_system_mute");
  audio_update_io_error();

  os_cond_obtain(&sas.lock);
  int32_t gain = sas.req_gain;
  if (gain >= 0) {
    if (gain < sas.cur_gain) {
      // The score and warning were earned at the higher gain, so turning it down starts the
      // judgement afresh.
      sas.loud_score = 0;
      sas.loud_until = 0;
    }
    sas.cur_gain = gain;
    sas.req_gain = -1;
  }
  bool ringer = sas.req_ringer_muted;
  uint32_t tone = sas.req_tone, device = sas.req_device, volume = sas.req_volume, adjunct = sas.req_adjunct;
  bool muted = sas.req_muted;
  os_cond_release(&sas.lock);
  // With nothing requested, the io's own gain is read back, so a change made outside the program
  // reaches audio_get_microphone_gain. If the read fails, the old value stays.
  if (gain < 0) {
    int32_t g = sas.cur_gain;
    if (io_get_parameter(&sas.io, "microphone_gain", &g, sizeof g) == ERROR_SUCCESS) sas.cur_gain = g;
  } else {
    io_set_parameter_pointer(&sas.io, "microphone_gain", &gain);
  }
  if (ringer != sas.cur_ringer_muted) {
    io_set_parameter(&sas.io, "ringer_muted", ringer ? "1" : "0");
    sas.cur_ringer_muted = ringer;
  }
  if (tone != sas.cur_tone) {
    audio_rewind_tone(tone);
    io_set_parameter(&sas.io, "playout_only_all_devices", model_tone_is_ringtone(tone) ? "1" : "0");
    sas.cur_tone = tone;
  }
  if (!sas.callback_io && device != sas.cur_device) {
    QZ_INFO(DEBUG_AUDIO, "Changing audio device %s -> %s", model_audio_device_to_str(sas.cur_device),
            model_audio_device_to_str(device));
    struct {
      const char *name;
      uint32_t *volume;
    } record{device == 2 ? "handset" : device == 4 ? "headset" : device == 5 ? "video_adjunct" : device == 6 ? "csd"
                                                                                                           : "speaker",
             &volume};
    io_set_parameter_pointer(&sas.io, "device", &record);
    sas.cur_device = device;
    // The volume travelled in the device record, so it is marked as applied and the block below
    // does not send it a second time.
    sas.cur_volume = volume;
  }
  if (volume != sas.cur_volume) {
    if (sas.callback_io) {
      phone_volume_set_volume(&sas.volume, static_cast<int32_t>(volume));
    } else {
      char text[12];
      snprintf(text, sizeof text, "%u", volume);
      io_set_parameter(&sas.io, "volume", text);
    }
    sas.cur_volume = volume;
  }
  if (muted != sas.cur_muted) {
    io_set_parameter(&sas.io, "muted", muted ? "1" : "0");
    sas.cur_muted = muted;
  }
  if (!sas.callback_io && adjunct != sas.cur_adjunct) {
    io_set_parameter(&sas.io, "adjunct_ready", adjunct ? "1" : "0");
    sas.cur_adjunct = adjunct;
  }
}

// Opens the io and returns whether it is running. A missing microphone or speaker is refused
// before anything is created, so those exits have nothing to undo. With report_failure false, a
// failure leaves the shown state alone.
bool audio_open_io(bool report_failure) {
  QZ_INFO(DEBUG_PAUDIO, "Opening audio IO");
  os_cond_obtain(&sas.lock);
  int32_t mics = sas.mics.list.count, spks = sas.spks.list.count;
  bool ringer = sas.req_ringer_muted;
  os_cond_release(&sas.lock);
  if (mics == 0) {
    QZ_WARN(DEBUG_PAUDIO, "No microphone connected");
    if (report_failure) audio_set_state(1);
    return false;
  }
  if (spks == 0) {
    QZ_WARN(DEBUG_PAUDIO, "No speaker connected");
    if (report_failure) audio_set_state(2);
    return false;
  }
  bool econ = sas.callback_io && sas.format.econ_bypass == 0;
  if (econ) {
    error_code err = econ_create(&sas.econ, audio_econ_name);
    QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
    const int32_t params[][2] = {{ECON_PARAM_ECON_ENABLED, 1},   {ECON_PARAM_SAMPLE_RATE, AUDIO_ECON_RATE},
                                 {ECON_PARAM_AGC_ENABLED, 1},    {ECON_PARAM_NOISE_SUPPRESSION_ENABLED, 1},
                                 {ECON_PARAM_EXTENDED_FILTER, 1}, {ECON_PARAM_DELAY_AGNOSTIC, 1}};
    // A pass-through canceller chosen for tests knows only the rate.
    bool full = strcmp(audio_econ_name, "webrtc") == 0;
    sas.econ_full = full;
    for (const auto &p : params) {
      err = econ_set_int_param(&sas.econ, p[0], p[1]);
      // The sample rate must be accepted by every canceller; the other parameters may be refused
      // only by one that is not "webrtc".
      QZ_ASSERT(err == ERROR_SUCCESS || (!full && p[0] != ECON_PARAM_SAMPLE_RATE), "err == ERROR_SUCCESS");
    }
    err = econ_open(&sas.econ);
    QZ_ASSERT(err == ERROR_SUCCESS, "err == ERROR_SUCCESS");
    sas.econ_made = true;
  }
  if (sas.callback_io) {
    sas.overflows = 0;
    sas.underflows = 0;
    sas.reported_flows = 0;
    sas.flows_since = sas.last_stats_report = time_internal_clock();
    phone_volume_start(&sas.volume);
  }
  io_set_parameter(&sas.io, "ringer_muted", ringer ? "1" : "0");
  sas.last_record_callback = time_internal_clock();
  error_code err = io_new_open(&sas.io);
  QZ_INFO(DEBUG_PAUDIO, "Opened audio IO (err=%p{error})", &err);
  if (err == ERROR_SUCCESS) {
    sas.loud_score = 0;
    sas.loud_until = 0;
    sas.clip_armed = false;
    sas.clip_score = 0;
    sas.clip_until = 0;
    sas.io_open = true;
    // Makes the check below run at once. It also needs io_open set first, or it would return
    // without replacing the state left by an earlier failed open.
    sas.next_state_check = 0;
    audio_update_io_error();
    sas.mic_level = INT32_MIN;
    ploop_message_post_empty(PMSG_AUDIO_STATE_CHANGED);
    return true;
  }
  if (report_failure) audio_set_state(err == 29 ? 4 : err == 30 ? 3 : 5);
  // Echo control was made before the open, so a failed open has to take it down again; the next
  // attempt creates it anew.
  if (sas.econ_made) {
    econ_close(&sas.econ);
    econ_destroy(&sas.econ);
    sas.econ_made = false;
  }
  return false;
}

// Undoes audio_open_io in reverse order, the io first and then the echo control it was given.
// State 0 also clears any mute or level warning, which has no meaning with the devices closed.
void audio_close_io() {
  QZ_INFO(DEBUG_PAUDIO, "Close IO");
  io_new_close(&sas.io);
  if (sas.econ_made) {
    econ_close(&sas.econ);
    econ_destroy(&sas.econ);
    sas.econ_made = false;
  }
  if (sas.callback_io) {
    sas.overflows = 0;
    sas.underflows = 0;
  }
  sas.io_open = false;
  sas.mic_level = INT32_MIN;
  sas.speaker_delay_ms = 0;
  audio_set_state(0);
  ploop_message_post_empty(PMSG_AUDIO_STATE_CHANGED);
}
