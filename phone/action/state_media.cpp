// The "audio" and "video" parts, and their polls: mute, volumes, device
// errors, the attached video device's cameras and layouts, and statistics.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"
#include "phone/action/action_state.h"
#include "phone/action/state_media.h"
#include "phone/action/state_parts.h"
#include "phone/action/state_text.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/desktop/room_system.h"
#include "phone/common/model/model.h"
#include "phone/media/media_state.h"
#include "phone/media/phone_media.h"

namespace {

// Features are tested per caller and only while rendering. The polls have no caller, so they keep
// figures and derived values up to date whoever is listening, and the render functions decide who
// sees them.
constexpr int LAYOUT = ACTION_FEATURE_LAYOUT;
constexpr int HANDSET = ACTION_FEATURE_HANDSET;
constexpr int FULL = ACTION_FEATURE_FULL;
constexpr uint32_t DEVICE_ADJUNCT = 5;
constexpr uint32_t DEVICE_RINGER = 1;
constexpr uint8_t PCOMMS_MSG_REQUEST_STATS = 33;
constexpr uint32_t CAPABILITY_CAMERA_PRESETS = 1u << 6;
constexpr uint32_t CONF_STATE_NONE = 1;

// A stream's figures over the last refresh.
struct stream_figures {
  // This struct is updated only by refresh_figures, which needs the byte count of the previous
  // refresh to work out the next rate.
  uint32_t codec;
  uint64_t last_bytes;
  int64_t bitrate;
};

// State carried from one poll to the next. poll_audio fills it, and render_audio both reads it and
// stores the error and mute it has just looked up, so that the next poll compares with those
// values. The initial error of -1 is what state_audio_error returns when there is nothing to show.
struct audio_memory {
  int32_t error = -1;
  bool system_mute = false;
  bool stats_valid = false;
  // Zero means that no refresh has happened since the audio streams were last idle.
  qz_time last_refresh = 0;
  stream_figures tx{}, rx{};
  rtcp_stats rtcp{};
};

// poll_video and its helpers are the only writers here. The render functions just read it, so the
// derived values and statistics they show are as old as the last poll.
struct video_memory {
  state_video_derived derived{};
  bool stats_valid = false;
  qz_time last_refresh = 0;
  // Paces the requests to the device separately from last_refresh, because the two run at
  // different intervals.
  qz_time last_request = 0;
  stream_figures streams[3]{};  // send, receive, content
  // Uses the same indices as streams: 0 send, 1 receive, 2 content.
  controller_device_resolution resolutions[3]{};
  // The content direction as it was when the figures were taken, so that rendering picks the loss
  // and jitter of the same side that the bitrate was measured on.
  uint32_t pc_direction = 0;
  rtcp_stats video{}, pc{};
};

audio_memory audio;
video_memory video;

const media_stream_t *stream(int which) { return &model_get_phone()->streams[which]; }
bool active(int which) { return stream(which)->valid != 0; }

// Shared by the poll and the render function, so the value stored by one can be compared with the
// value worked out by the other.
int32_t current_audio_error() {
  const model_device_list_t *mics = &model_get_phone()->microphones;
  const model_device_list_t *speakers = &model_get_phone()->speakers;
  uint32_t which = 0;
  return state_audio_error(mics->counter, mics->count, speakers->counter, speakers->count, audio_get_error(&which),
                           audio_get_open_status());
}

// Bits per second since the last refresh; a counter that went back starts over.
void refresh_figures(stream_figures *f, uint32_t codec, uint64_t bytes, int64_t elapsed_ms) {
  // The factor 8000 is 8 bits per byte times 1000 milliseconds per second. Going from 1000 to
  // 26000 bytes in 1000 ms gives 25000 * 8000 / 1000 = 200000 bits per second. If the counter fell
  // to 500, last becomes 0 and those 500 bytes alone count for the interval. With no elapsed time
  // the rate is 0, which also avoids a division by zero, but the byte count is still remembered.
  uint64_t last = bytes < f->last_bytes ? 0 : f->last_bytes;
  f->codec = codec;
  f->bitrate = elapsed_ms > 0 ? static_cast<int64_t>((bytes - last) * 8000 / static_cast<uint64_t>(elapsed_ms)) : 0;
  f->last_bytes = bytes;
}

// Returns true only when the audio error or the system mute changed. New statistics are stored
// silently and do not count as a change.
bool poll_audio(state_handler *) {
  bool tx = active(MODEL_STREAM_AUDIO_TX), rx = active(MODEL_STREAM_AUDIO_RX);
  qz_time now = time_internal_clock();
  // With neither direction running, the byte counts and the time are cleared, so the next call
  // does not measure against the figures of the last one.
  if (!tx && !rx) {
    audio.stats_valid = false;
    audio.tx = audio.rx = {};
    audio.last_refresh = 0;
  } else if (audio.last_refresh == 0 || now - audio.last_refresh >= qz_dur_from_secs(1)) {
    // The first refresh has no earlier time to measure from. It passes 0 ms, so the statistics are
    // valid at once but show a bitrate of 0 until the next refresh, at least a second later.
    int64_t ms = audio.last_refresh ? qz_dur_to_ms(now - audio.last_refresh) : 0;
    rtcp_get_stats(0, &audio.rtcp);
    refresh_figures(&audio.tx, stream(MODEL_STREAM_AUDIO_TX)->codec, audio.rtcp.send.bytes, ms);
    refresh_figures(&audio.rx, stream(MODEL_STREAM_AUDIO_RX)->codec, audio.rtcp.receive.bytes, ms);
    audio.last_refresh = now;
    audio.stats_valid = true;
  }
  int32_t error = current_audio_error();
  bool mute = audio_get_microphone_system_mute();
  // Both values are stored before returning, so an error and a mute that change together are
  // reported once and not again on the next poll.
  if (error != audio.error) {
    audio.error = error;
    audio.system_mute = mute;
    return true;
  }
  if (mute != audio.system_mute) {
    audio.system_mute = mute;
    return true;
  }
  return false;
}

// Audio passes a null resolution, which leaves out width, height and framerate; the other members
// are the same for every stream.
error_code render_stream_stats(arbitree_node *stats, const char *tag, const stream_figures *f,
                               const rtcp_direction_stats *rtcp, const controller_device_resolution *resolution) {
  arbitree_node *s = nullptr;
  error_code err = arbitree_add_object_to_object(stats, &s, tag);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "codec", f->codec);
  if (err == ERROR_SUCCESS && resolution) {
    err = arbitree_add_integer_to_object(s, "width", resolution->width);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "height", resolution->height);
    // The framerate is in units of 1/256 frame per second, and adding 128 rounds to the nearest
    // whole number. For example, 7672 (about 29.97) gives 7800 / 256 = 30, where plain division
    // would give 29.
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "framerate", (resolution->framerate + 128) / 256);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "bitrate", f->bitrate);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "cumulative_loss", rtcp->cumulative_loss);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(s, "current_loss", static_cast<int64_t>(rtcp->current_loss));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(s, "jitter", rtcp->jitter);
  return err;
}

error_code render_audio_volumes(action *a, arbitree_node *object) {
  // With a room system attached, the in-call volume is the adjunct's and the ringer has a fixed
  // device. The function returns from here, so "adjunct_volume", "handset_volume" and
  // "speaker_volume" are not written in that case.
  if (model_lync_room_system_attached()) {
    error_code err = arbitree_add_integer_to_object(object, "incall_volume", controller_volume_get_for_device(DEVICE_ADJUNCT));
    return err == ERROR_SUCCESS
               ? arbitree_add_integer_to_object(object, "ringer_volume", controller_volume_get_for_device(DEVICE_RINGER))
               : err;
  }
  // Read once, because the handset and speaker members below repeat this same number for callers
  // with the HANDSET feature.
  uint32_t incall = controller_media_get_volume();
  error_code err = arbitree_add_integer_to_object(object, "incall_volume", incall);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "ringer_volume",
                                         controller_volume_get_for_device(controller_media_get_ringing_device()));
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "adjunct_volume", controller_volume_get_for_device(DEVICE_ADJUNCT));
  if (err == ERROR_SUCCESS && state_caller_has(a, HANDSET)) {
    err = arbitree_add_integer_to_object(object, "handset_volume", incall);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "speaker_volume", incall);
  }
  return err;
}

error_code render_audio(action *a, arbitree_node *object) {
  audio.system_mute = audio_get_microphone_system_mute();
  error_code err = arbitree_add_boolean_to_object(object, "mute", model_get_phone()->audio_mute != 0);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "system_mute", audio.system_mute);
  if (err == ERROR_SUCCESS) err = render_audio_volumes(a, object);
  // Callers without FULL stop here and see neither statistics nor the audio error. audio.error is
  // then left as it was, so poll_audio can still notice a change in it.
  if (err != ERROR_SUCCESS || !state_caller_has(a, FULL)) return err;
  if (audio.stats_valid) {
    arbitree_node *stats = nullptr;
    err = arbitree_add_object_to_object(object, &stats, "stats");
    // Activity is checked again because a stream may have stopped since the poll that filled the
    // figures. The "stats" object can therefore be empty.
    if (err == ERROR_SUCCESS && active(MODEL_STREAM_AUDIO_TX))
      err = render_stream_stats(stats, "transmit", &audio.tx, &audio.rtcp.send, nullptr);
    if (err == ERROR_SUCCESS && active(MODEL_STREAM_AUDIO_RX))
      err = render_stream_stats(stats, "receive", &audio.rx, &audio.rtcp.receive, nullptr);
  }
  audio.error = current_audio_error();
  // A value of -1 leaves the member out, whereas 0 is written like any other code.
  if (err == ERROR_SUCCESS && audio.error >= 0) err = arbitree_add_integer_to_object(object, "audio_error", audio.error);
  return err;
}

// Collects everything state_video_derive needs into one plain structure, so that the rules there
// depend on nothing but their input. Clearing it first is what gives the call fields their zero
// values when there is no active call.
void gather_video(const controller_device_attached *device, state_video_inputs *in) {
  memset(in, 0, sizeof *in);
  const model_phone_t *phone = model_get_phone();
  const model_call_t *call = phone->active_call;
  in->screens = device->screens;
  in->one_screen = device->screens == 1;
  in->screen_main_display = device->layouts[0].main_display;
  // screen_pips has room for two screens, so DEVICE_MAX_SCREENS must not grow beyond 2 without
  // enlarging it.
  for (uint32_t s = 0; s < DEVICE_MAX_SCREENS; s++) {
    in->screen_pips[s][0] = device->layouts[s].pip1;
    in->screen_pips[s][1] = device->layouts[s].pip2;
  }
  in->smart_layouts = model_smart_layout_feature_enabled();
  in->composited = model_is_composited_layout();
  in->pc_active = active(MODEL_STREAM_PC);
  // The content stream's direction says who shares: it carries the user's
  // screen out (1) or a far end's content in (2).
  in->pc_share_state = stream(MODEL_STREAM_PC)->direction;
  int room = room_system_get_model();
  in->room_adapter = room == 36 || room == 42;
  in->video_rx_active = active(MODEL_STREAM_VIDEO_RX);
  in->video_tx_active = active(MODEL_STREAM_VIDEO_TX);
  // The device and stream fields have to be filled before this return, because the share status is
  // derived from them even without a call.
  if (!call) return;
  in->active_call = true;
  in->call_video_layout = call->video_layout;
  in->conference_layout = call->conference_buttons[CONFERENCE_BUTTON_LAYOUT];
  in->composition_overlay = call->has_composition_overlay != 0;
  in->pip_enabled = call->layout_flag != 0;
  in->self_view = call->selfview;
  in->plain_call_all_video_muted = call->conf_state == CONF_STATE_NONE && model_all_participants_video_muted();
  in->conference_call = model_is_conference_call(call);
}

// Sends at most one request per 1.5 seconds. The time is noted before sending, so a failed attempt
// also waits its turn and the warning below is not logged on every poll. A last_request of 0, as
// poll_video leaves it when the streams stop, lets the next request go out at once.
void request_device_stats(qz_time now) {
  if (video.last_request != 0 && now - video.last_request < qz_dur_from_ms(1500)) return;
  video.last_request = now;
  uint8_t frame[PCOMMS_FRAME_SIZE] = {0, 0, 1, 0, PCOMMS_MSG_REQUEST_STATS, 255};
  pcomms *link = phone_pcomms_context();
  // A missing link is turned into an error code, so it reaches the same warning as a failed send.
  error_code err = link ? pcomms_send(link, frame, 0) : ERROR_NOT_CONNECTED;
  if (err != ERROR_SUCCESS) QZ_WARN(DEBUG_ACTION, "Failed to send REQUEST_STATS message to adjunct: %p{error}.", &err);
}

// Depending on the time since the last refresh, this restarts the timing, does nothing or
// measures. With polls at 0, 0.5 and 1 second, the first only notes the time, the second returns
// early and keeps what is there, and the third works out the figures over 1000 ms. A gap of more
// than two seconds withdraws the statistics until a later poll measures again.
void refresh_video_stats(qz_time now) {
  qz_dur since = now - video.last_refresh;
  if (video.last_refresh == 0 || since > qz_dur_from_secs(2)) {
    video.last_refresh = now;
    video.stats_valid = false;
    return;
  }
  if (since < qz_dur_from_secs(1)) return;
  int64_t ms = qz_dur_to_ms(since);
  bool tx = active(MODEL_STREAM_VIDEO_TX), rx = active(MODEL_STREAM_VIDEO_RX), pc = active(MODEL_STREAM_PC);
  // Index 1 covers both directions of the video and index 2 the content stream; poll_audio uses
  // index 0. A group without an active stream is not fetched and keeps its earlier copy.
  if (tx || rx) rtcp_get_stats(1, &video.video);
  if (pc) rtcp_get_stats(2, &video.pc);
  video.pc_direction = stream(MODEL_STREAM_PC)->direction;
  // Content flows one way at a time, so only the counter of the current direction is used.
  uint64_t pc_bytes = video.pc_direction == MEDIA_DIRECTION_TX ? video.pc.send.bytes : video.pc.receive.bytes;
  refresh_figures(&video.streams[0], stream(MODEL_STREAM_VIDEO_TX)->codec, video.video.send.bytes, ms);
  refresh_figures(&video.streams[1], stream(MODEL_STREAM_VIDEO_RX)->codec, video.video.receive.bytes, ms);
  refresh_figures(&video.streams[2], stream(MODEL_STREAM_PC)->codec, pc_bytes, ms);
  for (uint32_t i = 0; i < 3; i++) controller_device_get_resolution(i, &video.resolutions[i]);
  video.last_refresh = now;
  video.stats_valid = true;
}

// Derives the layout values afresh on each pass and compares them with those of the last one. The
// result speaks only for those derived values; refreshed statistics alone do not make it true.
bool poll_video(state_handler *) {
  controller_device_attached device;
  controller_device_get_attached(&device);
  state_video_inputs in;
  gather_video(&device, &in);
  state_video_derived derived;
  state_video_derive(&in, &derived);
  // A change counts as a push of "video" in this very pass; a push would
  // skip the next pass's poll and with it a statistics refresh.
  bool changed = memcmp(&derived, &video.derived, sizeof derived) != 0;
  video.derived = derived;
  qz_time now = time_internal_clock();
  if (active(MODEL_STREAM_VIDEO_TX) || active(MODEL_STREAM_VIDEO_RX) || active(MODEL_STREAM_PC)) {
    request_device_stats(now);
    refresh_video_stats(now);
  } else {
    // Zeroing the times and byte counts makes the next stream start anew: its first poll requests
    // device statistics straight away and begins a new measurement.
    video.stats_valid = false;
    video.last_refresh = video.last_request = 0;
    for (auto &s : video.streams) s = {};
  }
  return changed;
}

error_code render_cameras(action *a, arbitree_node *object, const controller_device_attached *device) {
  bool full = state_caller_has(a, FULL);
  arbitree_node *cameras = nullptr;
  error_code err = arbitree_add_integer_to_object(object, "active_camera", device->active_camera);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(object, &cameras, "cameras");
  // Every slot gets an entry, even one without a camera, so the position in the array equals the
  // slot number. Callers without FULL get no "id" and have only that position to go by.
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < DEVICE_CAMERA_SLOTS; i++) {
    const controller_device_camera *c = &device->cameras[i];
    arbitree_node *camera = nullptr;
    err = arbitree_add_object_to_array(cameras, &camera);
    if (err == ERROR_SUCCESS && full) {
      err = arbitree_add_integer_to_object(camera, "id", i);
      if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(camera, "active", device->active_camera == i);
    }
    // The device's camera state is translated: 2 becomes 1, 1 becomes 3 and anything else becomes
    // 0. The name is added only for state 2, and only for FULL callers.
    if (err == ERROR_SUCCESS)
      err = arbitree_add_integer_to_object(camera, "status", c->state == 2 ? 1 : c->state == 1 ? 3 : 0);
    if (err == ERROR_SUCCESS && full && c->state == 2) err = arbitree_add_string_to_object_copied(camera, "name", c->name);
  }
  const model_phone_t *phone = model_get_phone();
  // Without the preset capability bit the "presets" member is missing altogether; with it, the
  // array is present even if no preset is valid.
  if (err != ERROR_SUCCESS || !(phone->capability_mask_1 & CAPABILITY_CAMERA_PRESETS)) return err;
  arbitree_node *presets = nullptr;
  err = arbitree_add_array_to_object(object, &presets, "presets");
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < MODEL_CAMERA_PRESETS; i++) {
    // Invalid presets are skipped, so position and id can differ: with only presets 0 and 2 valid,
    // the second entry has id 2.
    if (!phone->camera_presets[i].valid) continue;
    arbitree_node *preset = nullptr;
    err = arbitree_add_object_to_array(presets, &preset);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(preset, "id", i);
    if (err == ERROR_SUCCESS) err = state_add_plain_text(preset, "name", phone->camera_presets[i].name);
    if (err == ERROR_SUCCESS && full) err = arbitree_add_boolean_to_object(preset, "active", phone->current_preset == i);
  }
  return err;
}

int64_t below_three(uint32_t value) { return value < 3 ? value : -1; }

error_code render_attached(action *a, arbitree_node *object, const controller_device_attached *device) {
  const model_phone_t *phone = model_get_phone();
  uint32_t pc = device->pc_input_state;
  error_code err = arbitree_add_integer_to_object(object, "screens", device->screens);
  // Only input states 1 and 2 are passed on; any other is reported as 0.
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "pc_status", pc == 1 || pc == 2 ? pc : 0);
  // This value comes from the last poll, while the members around it are read from the device and
  // the model at this moment.
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "pc_share_status", video.derived.pc_share_status);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "self_view", below_three(phone->self_view));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "pip", below_three(phone->pip));
  if (err == ERROR_SUCCESS && state_caller_has(a, FULL))
    err = arbitree_add_boolean_to_object(object, "supports_multiple_cameras",
                                         controller_device_rs_supports_multiple_cameras());
  uint32_t t = device->type;
  // Only these device types get the camera members; for the others "active_camera", "cameras" and
  // "presets" are all absent.
  if (err == ERROR_SUCCESS && (t == 4 || t == 5 || t == 6 || t == 8)) err = render_cameras(a, object, device);
  return err;
}

error_code render_adjunct_layout(arbitree_node *object, const controller_device_attached *device) {
  arbitree_node *adjunct = nullptr, *layouts = nullptr;
  error_code err = arbitree_add_object_to_object(object, &adjunct, "adjunct");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(adjunct, "type", device->type < 10 ? device->type : -1);
  if (err == ERROR_SUCCESS) err = arbitree_add_array_to_object(adjunct, &layouts, "layout");
  // Both limits are needed: the device's screen count says how many layouts to report, and
  // DEVICE_MAX_SCREENS keeps a larger count from reading past the array.
  for (uint32_t s = 0; err == ERROR_SUCCESS && s < device->screens && s < DEVICE_MAX_SCREENS; s++) {
    const controller_device_layout *l = &device->layouts[s];
    arbitree_node *layout = nullptr;
    err = arbitree_add_object_to_array(layouts, &layout);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(layout, "main_display", l->main_display);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(layout, "pip1", l->pip1);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(layout, "pip2", l->pip2);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(layout, "pip_x", l->pip_x);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(layout, "pip_y", l->pip_y);
  }
  return err;
}

error_code render_video_stats(arbitree_node *object) {
  arbitree_node *stats = nullptr;
  error_code err = arbitree_add_object_to_object(object, &stats, "stats");
  const rtcp_direction_stats *pc_side = video.pc_direction == MEDIA_DIRECTION_TX ? &video.pc.send : &video.pc.receive;
  // The order of the rows must match the indices of video.streams and video.resolutions, because
  // the loop uses one index for all three.
  const struct {
    const char *tag;
    int which;
    const rtcp_direction_stats *rtcp;
  } rows[] = {{"transmit", MODEL_STREAM_VIDEO_TX, &video.video.send},
              {"receive", MODEL_STREAM_VIDEO_RX, &video.video.receive},
              {"pc", MODEL_STREAM_PC, pc_side}};
  for (uint32_t i = 0; err == ERROR_SUCCESS && i < 3; i++) {
    // A stream that has ended since the last poll is left out, even though its old figures are
    // still stored.
    if (active(rows[i].which))
      err = render_stream_stats(stats, rows[i].tag, &video.streams[i], rows[i].rtcp, &video.resolutions[i]);
  }
  return err;
}

// Mixes two sources: the self view and conference layout come from the call as it is now, the rest
// of the layout values from the last poll. Right after a call starts, the derived ones may still
// be the zeros worked out without a call.
error_code render_call_layout(arbitree_node *object, const model_call_t *call) {
  const state_video_derived *d = &video.derived;
  uint32_t position = model_get_phone()->pip_position;
  error_code err = arbitree_add_integer_to_object(object, "active_call_self_view", call->selfview);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "conf_layout_selectable", d->conf_layout_selectable);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "composite_layout", d->composite_layout);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "pip_status", d->pip_status);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "pip_position", position <= 3 ? position : -1);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "video_disabled", d->video_disabled);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "conf_layout", call->conference_buttons[CONFERENCE_BUTTON_LAYOUT]);
  // Layout 3 is reported as 1 and layout 4 as 2; every other layout is reported as 0.
  uint32_t layout = d->video_layout == 3 ? 1 : d->video_layout == 4 ? 2 : 0;
  return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(object, "video_layout", layout) : err;
}

// Mute and power line frequency go to every caller. The device members need an attached device,
// the adjunct layout needs the LAYOUT feature, and statistics and call layout need FULL.
error_code render_video(action *a, arbitree_node *object) {
  const model_phone_t *phone = model_get_phone();
  controller_device_attached device;
  controller_device_get_attached(&device);
  bool attached = device.type != 0;
  bool full = state_caller_has(a, FULL);
  error_code err = arbitree_add_boolean_to_object(object, "mute", phone->video_mute != 0);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "power_line_frequency", phone->power_line_frequency);
  if (err == ERROR_SUCCESS && attached) err = render_attached(a, object, &device);
  if (err == ERROR_SUCCESS && state_caller_has(a, LAYOUT)) {
    // Written even when it is false, so a LAYOUT caller can tell that no device is attached; the
    // "adjunct" object follows only when one is.
    err = arbitree_add_boolean_to_object(object, "adjunct_attached", attached);
    if (err == ERROR_SUCCESS && attached) err = render_adjunct_layout(object, &device);
  }
  if (err == ERROR_SUCCESS && full && video.stats_valid) err = render_video_stats(object);
  if (err == ERROR_SUCCESS && full && phone->active_call) err = render_call_layout(object, phone->active_call);
  return err;
}

// Tells whether a display value counts as content for the picture-in-picture status. Value 4
// depends on the hardware: it counts, except on the room adapter models.
bool shows_content(uint32_t content, bool room_adapter) {
  return content == 2 || content == 3 || content == 13 || content == 14 || content == 16 ||
         (content == 4 && !room_adapter);
}

state_handler media_parts[] = {
    {nullptr, STATE_TYPE_AUDIO, "audio", ACTION_FEATURE_ENDPOINT, true, render_audio, poll_audio, 0, 0, 0, false},
    {nullptr, STATE_TYPE_VIDEO, "video", ACTION_FEATURE_ENDPOINT, true, render_video, poll_video, 0, 0, 0, false},
};

}  // namespace

int32_t state_audio_error(int64_t microphones_counter, uint32_t microphones, int64_t speakers_counter,
                          uint32_t speakers, int audio_error, bool audio_open) {
  // The device lists outrank the audio error: an empty microphone list gives 1 even if audio_error
  // is 5, and the speakers are looked at only after that. A counter of 0 keeps an empty list from
  // being reported.
  if (microphones_counter != 0 && microphones == 0) return 1;
  if (speakers_counter != 0 && speakers == 0) return 2;
  // With no error, -1 is returned while audio is not open and 0, from the line below, once it is.
  if (audio_error == 0 && !audio_open) return -1;
  // Codes 1 to 9 pass through unchanged; anything outside that range, such as 12, becomes 0.
  return audio_error >= 1 && audio_error <= 9 ? audio_error : 0;
}

// Works from its input alone and clears the output first, so a value that no rule below sets is
// zero or false.
void state_video_derive(const state_video_inputs *in, state_video_derived *out) {
  *out = {};
  if (in->pc_active && (in->pc_share_state == 1 || in->pc_share_state == 2)) out->pc_share_status = in->pc_share_state;
  // The share status above is set before this test, so it is reported without an active call as
  // well. All the other values stay zero in that case.
  if (!in->active_call) return;
  // With a single screen the call's own layout counts; with any other number of screens it is what
  // the first screen shows as its main display.
  out->video_layout = in->one_screen ? in->call_video_layout : in->screen_main_display;
  uint32_t f = in->conference_layout;
  bool g = in->composition_overlay, smart = in->smart_layouts, one = in->one_screen;
  if (out->video_layout == 3 || out->video_layout == 4) {
    // In video layouts 3 and 4 a nonzero result needs both a single screen and smart layouts.
    // Conference layout 0 then gives 1, conference layout 1 gives 2, and any other, such as 3,
    // gives 0.
    out->composite_layout = f == 0 && one && smart ? 1 : f == 1 && one && smart ? 2 : 0;
  } else if (f == 0 && g) {
    // The overlay with conference layout 0 gives 6 while far-end content is coming in under smart
    // layouts, and 4 otherwise.
    out->composite_layout = smart && in->pc_share_state == 2 ? 6 : 4;
  } else {
    // The overlay with conference layout 1 gives 5. Everything left gives 3, which includes every
    // case without the overlay.
    out->composite_layout = g && f == 1 ? 5 : 3;
  }
  if (in->composited) {
    out->pip_status = 0;
  } else {
    bool content = false;
    // The limit of 2 is the size of screen_pips; a device reporting more screens has only its
    // first two examined.
    for (uint32_t s = 0; s < in->screens && s < 2; s++) {
      content = content || shows_content(in->screen_pips[s][0], in->room_adapter) ||
                shows_content(in->screen_pips[s][1], in->room_adapter);
    }
    // If either inset of an examined screen shows content, the status is 3 or 2 depending on
    // pip_enabled. Without content, the call's self view value is passed through as it is.
    out->pip_status = content ? (in->pip_enabled ? 3 : 2) : in->self_view;
  }
  // All of this must hold at once: video is being sent, far-end content is coming in, and there is
  // no far-end video to show, because none is received or because everyone in a plain call is
  // muted.
  out->video_disabled = (in->plain_call_all_video_muted || !in->video_rx_active) && in->video_tx_active &&
                        in->pc_active && in->pc_share_state == 2;
  // A conference call is enough by itself. Any other call needs one screen, smart layouts and
  // video layout 3 or 4.
  out->conf_layout_selectable =
      in->conference_call || (one && (out->video_layout == 3 || out->video_layout == 4) && smart);
}

STATE_REGISTER_GROUP(media, media_parts)
