// The media session: creates the media components and, at every phone-loop
// step, moves stream acknowledgements, the video engine's control frames,
// the audio latency floor and the device choice between the phone model and
// the components. Runs on "main_thread".

#include "phone/media/phone_media.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "base/lipsync/lipsync.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/msg_bus.h"
#include "phone/action/action_state.h"
#include "phone/common/evsip/controller_pbx.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/media/audio_mute.h"
#include "phone/media/components/audio/audio_component.h"
#include "phone/media/components/messages/messages_component.h"
#include "phone/media/components/rtcp/rtcp_component.h"
#include "phone/media/components/video/video_component.h"
#include "phone/media/latency_floor.h"
#include "phone/media/phone_media_session.h"
#include "phone/media/video_link.h"


// The media controller keeps this flag; programs built without it (the
// media tests) only log the request.
__attribute__((weak)) void controller_media_force_audio_io_open(bool flag) {
  QZ_INFO(DEBUG_PMEDIA, "Force audio IO open: %d", flag ? 1 : 0);
}

namespace {

// Told when a device list changes; the controllers pass on the peripheral
// controller, which reports the change to the service. Registered rather
// than linked: a default of its own here would stand in for the real one in
// any program the linker never pulled the controller into.
void (*devices_changed)();

// All the state the session keeps between steps, in one static object. The running flags hold what
// was last applied, and the next step or configuration is compared with them to find what must
// start, stop or change. The mailboxes take their storage from arrays in here, so that storage
// lives as long as the program.
struct media_session {
  lipsync_t *lipsync;
  msg_bus audio_msg_bus;
  msg_bus_mailbox audio_ack_mailbox;
  uint8_t ack_storage[128];
  msg_bus_subscriber ack_subscriber;
  msg_bus_mailbox audio_ts_mailbox;
  uint8_t ts_storage[128];
  msg_bus_subscriber ts_subscriber;
  // Video mail.
  std::atomic<int32_t> messages_video_ahead;
  // True from the start of video-mail audio until it is stopped; playout timestamps are handed out
  // only while it is set.
  bool messages_audio_playing;
  // The playout timestamp at which a delayed stop takes effect, or -1 when none is waiting.
  int64_t messages_audio_stop_timestamp;
  // Starts at 2, so the first video mail gets 3. Ids below 3 are never used for playout events.
  uint32_t last_playout_event_id;
  debug_ratelimit vm_delay_extreme_rl;
  bool audio_running;
  bool video_running;
  // Set when video_start is called and cleared with video_stop, so that the component is stopped
  // once only. Control frames are read only while it is set.
  bool video_call;
  // The last configuration applied asked for video: its streams start as
  // soon as an engine attaches, though no stream changes after that.
  bool video_wanted;
  device_list_t mics, spks, cams;
  // The user's choice as last seen in the model, kept to notice when it changes.
  device_id_t saved_mic, saved_spk;
  // Sequence number of the stream whose error is being timed. The time when the refusal falls due
  // and whether it has gone out belong to this number.
  int64_t nack_seq;  // -1 none
  qz_time nack_due;
  bool nack_sent;
  latency_floor_t floor;
  // Until the components exist (or when they could not be made) the
  // session takes steps and configurations without acting on them.
  bool created;
};

// The device lists hold no current device until one is chosen: the attached
// device may report its cameras before the session is made.
media_session ms{.messages_audio_stop_timestamp = -1,
                 .last_playout_event_id = 2,
                 .mics = {.current_device = -1},
                 .spks = {.current_device = -1},
                 .cams = {.current_device = -1},
                 .nack_seq = -1,
                 .floor = LATENCY_FLOOR_INITIAL};

// No signalled stream has this id.
constexpr uint32_t MESSAGES_AUDIO_STREAM_ID = 0;

// Keeps only the lead of the video, as a positive number: -120 is stored as 120, while 35 is
// stored as 0.
void messages_callback(void *, const int32_t *value) { ms.messages_video_ahead = *value <= 0 ? -*value : 0; }

void stop_messages_audio_now() {
  audio_stop_streams();
  // Unsubscribing comes before the draining: in the other order a late event could still land in
  // the emptied mailbox and be read as a timestamp of the next message.
  msg_bus_unsubscribe(&ms.audio_msg_bus, &ms.ts_subscriber);
  msg_bus_event e;
  while (msg_bus_mailbox_poll(&ms.audio_ts_mailbox, &e) == ERROR_SUCCESS) {
  }
  ms.messages_audio_playing = false;
}

void audio_state_changed(qzloop_message *, void *) { state_update_push_by_type(STATE_TYPE_AUDIO); }

media_stream_t *stream_of(int index) { return &model_get_phone()->streams[index]; }

// Takes one event a step. Its datum is the id of the stream that opened, and it must match the
// current receive stream, so an event left from before a restart does not acknowledge the new
// stream.
void check_ack_mailbox() {
  msg_bus_event e;
  if (msg_bus_mailbox_poll(&ms.audio_ack_mailbox, &e) != ERROR_SUCCESS) return;
  media_stream_t *rx = stream_of(MODEL_STREAM_AUDIO_RX);
  // Id 0 belongs to video-mail audio, which the service never signalled and must not see
  // acknowledged.
  if (e.datum == 0 || e.datum != rx->id) return;
  QZ_INFO(DEBUG_PMEDIA, "Audio RX stream has been ACKed");
  rx->acknowledged = 1;
  controller_pbx_ack_media_stream(0, 1, rx->seq);
}

// A stream the Audio component could not open (its codec is missing or
// failed) is refused at once; the other direction keeps running.
void nack_refused_stream() {
  uint32_t id = 0;
  if (!audio_take_refused_stream(&id)) return;
  media_stream_t *rx = stream_of(MODEL_STREAM_AUDIO_RX), *tx = stream_of(MODEL_STREAM_AUDIO_TX);
  for (media_stream_t *s : {rx, tx}) {
    if (!s->valid || s->id != id) continue;
    QZ_WARN(DEBUG_PMEDIA, "Audio %s stream has been NACKed", s == rx ? "RX" : "TX");
    controller_pbx_nack_media_stream(0, 1, s->seq, 1);
  }
}

// Refuses an audio stream whose device error lasts. The first step that sees the error starts a 15
// second wait, and the refusal goes out at the first step after it: an error first seen at 100 s
// is refused from 115 s on. If the error ends, or another stream takes its place, the wait starts
// over.
void handle_audio_nack() {
  media_stream_t *rx = stream_of(MODEL_STREAM_AUDIO_RX), *tx = stream_of(MODEL_STREAM_AUDIO_TX);
  // One stream stands for the call's audio: the receiving one when it is valid, otherwise the
  // sending one.
  media_stream_t *s = rx->valid ? rx : tx->valid ? tx : nullptr;
  uint32_t id = AUDIO_NO_STREAM;
  int state = audio_get_error(&id);
  if (!s || id == AUDIO_NO_STREAM || state < 1 || state > 5 || id != s->id) {
    // Forgets the wait, so an error that comes back later gets its full 15 seconds again.
    ms.nack_seq = -1;
    return;
  }
  qz_time now = time_internal_clock();
  if (ms.nack_seq != static_cast<int64_t>(s->seq)) {
    QZ_WARN(DEBUG_PMEDIA, "Audio %s stream has been NACKed", s == rx ? "RX" : "TX");
    ms.nack_seq = s->seq;
    ms.nack_sent = false;
    ms.nack_due = now + qz_dur_from_secs(15);
  } else if (!ms.nack_sent && now >= ms.nack_due) {
    // Keeps the controller's answer, so a refusal it did not take is tried again at the next step,
    // and one it took is not repeated.
    ms.nack_sent = controller_pbx_nack_media_stream(0, 1, s->seq, 1);
  }
}

// Reads four bytes with the highest first: 00 00 0B B8 gives 3000. The bytes are widened to
// unsigned before shifting, so a set top bit does not overflow a signed int.
int32_t be32(const uint8_t *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

void handle_control_frames() {
  if (!ms.video_call) return;
  pcomms *link = phone_pcomms_context();
  if (!link) return;
  // At most five frames a step, so that a busy engine cannot hold up the phone loop; the rest wait
  // for the next step. A malformed frame uses up one of the five.
  for (int i = 0; i < 5; i++) {
    static uint8_t frame[PCOMMS_FRAME_SIZE];
    if (pcomms_recv(link, frame, 4, 0) != ERROR_SUCCESS) return;
    if (!video_link_frame_check(frame)) continue;
    uint32_t id = video_link_frame_stream(frame);
    media_stream_t *s = nullptr;
    uint32_t type = 2;
    media_stream_t *vrx = stream_of(MODEL_STREAM_VIDEO_RX), *vtx = stream_of(MODEL_STREAM_VIDEO_TX),
                   *pc = stream_of(MODEL_STREAM_PC);
    // The valid flag is tested before the id, because a record that is no longer valid may still
    // hold an old one.
    if (vrx->valid && vrx->id == id)
      s = vrx;
    else if (vtx->valid && vtx->id == id)
      s = vtx;
    else if (pc->valid && pc->id == id) {
      s = pc;
      type = 6;
    }
    uint8_t kind = video_link_frame_type(frame);
    // A restart gives a stream a new id, so frames the engine sent for the old one match nothing
    // and are dropped here.
    if (!s) {
      QZ_INFO(DEBUG_PMEDIA, "Received control message for stale stream (id=%u, type=%u)", id, kind);
      continue;
    }
    const uint8_t *payload = video_link_frame_payload(frame);
    size_t length = video_link_frame_length(frame);
    const char *tname = media_stream_type_to_string(type), *dname = media_stream_direction_to_string(s->direction);
    switch (kind) {
      case PCOMMS_MSG_VIDEO_DELAY: {
        if (length < 4) break;
        int32_t v = be32(payload);
        QZ_LOG(DEBUG_LIPSYNC, 5, "VIDEO_DELAY (%i)", v);
        // The value counts 90 to the millisecond: 45089 still passes, 45090 is reported as 501 ms.
        // It is only logged, and the rate limiter keeps a lasting difference from filling the log.
        if (v < -45089 || v > 45089)
          QZ_LOG_RATELIMIT(&ms.vm_delay_extreme_rl, DEBUG_PVIDEO, 2, "EXTREME difference in VM latency (%i ms)!",
                           v / 90);
        break;
      }
      case PCOMMS_MSG_FAST_UPDATE:
        QZ_INFO(DEBUG_PMEDIA, "%s (%s) stream requires a fast update request", tname, dname);
        // The service knows the stream by its sequence number and not by the local id, so the
        // number is what goes out.
        controller_pbx_video_fast_update(0, type, s->seq);
        break;
      case PCOMMS_MSG_STREAM_ACK:
        QZ_INFO(DEBUG_PMEDIA, "%s (%s) stream has been ACKed", tname, dname);
        s->acknowledged = 1;
        controller_pbx_ack_media_stream(0, type, s->seq);
        break;
      case PCOMMS_MSG_RECEIVING_VIDEO: {
        if (length < 4) break;
        bool on = be32(payload) != 0;
        QZ_INFO(DEBUG_PMEDIA, "%s (%s) stream %s receiving video", tname, dname, on ? "is" : "is not");
        s->receiving_video = on;
        // Set only when video is arriving. When it stops, the time of the last good report is
        // kept.
        if (on) s->updated = time_internal_clock();
        break;
      }
      case PCOMMS_MSG_DECODER_STATS:
        // Header and payload go out together. The buffer is static and the next frame overwrites
        // it, so a listener must not rely on it staying the same.
        ploop_message_post_p_copied(26, frame, PCOMMS_FRAME_HEADER_SIZE + length);
        break;
      default:
        break;
    }
  }
}

// Video streams the service signalled before the video engine attached
// would otherwise wait for the next stream change, which may never come. An
// engine that goes (the user interface restarting during a call) takes the
// call's video with it; the next one to attach gets the streams again.
void follow_attached_engine() {
  const bool attached = model_get_phone()->attached_device != 0;
  // Detaching leaves video_wanted set, and that is what lets the branch below start the video
  // again when the next engine attaches.
  if (ms.video_running && !attached) {
    QZ_INFO(DEBUG_PMEDIA, "Video device detached: stopping the call's video");
    if (ms.video_call) video_stop();
    ms.video_call = false;
    ms.video_running = false;
    return;
  }
  if (ms.video_running || !ms.video_wanted || !attached) return;
  // The model's streams were applied already and are no longer marked
  // changed; the Video component takes only changed ones.
  static media_stream_t video[3];
  const int which[3] = {MODEL_STREAM_VIDEO_RX, MODEL_STREAM_VIDEO_TX, MODEL_STREAM_PC};
  for (int i = 0; i < 3; i++) {
    model_copy_media_stream(&video[i], stream_of(which[i]));
    // The mark is put on the copies, so the model's own changed flags stay as they were.
    video[i].changed = 1;
  }
  phone_media_config_t cfg{};
  cfg.audio_on = ms.audio_running;
  cfg.video_on = 1;
  cfg.audio_rx = stream_of(MODEL_STREAM_AUDIO_RX);
  cfg.audio_tx = stream_of(MODEL_STREAM_AUDIO_TX);
  cfg.video_rx = &video[0];
  cfg.video_tx = &video[1];
  cfg.video_pc = &video[2];
  QZ_INFO(DEBUG_PMEDIA, "Video device attached: starting the call's video");
  ms.video_call = true;
  video_start(&cfg);
  ms.video_running = true;
}

// Hands the audio a new minimum only when the step function gives one; -1 means leave it alone.
// Without running video, or without a figure from lipsync, 100 ms goes in, which gives a floor of
// 30 for device kind 3 and 50 for kind 2.
void update_latency_floor() {
  int64_t v = 100;
  qz_dur ticks = 0;
  if (ms.video_running && ms.lipsync && lipsync_audio_latency_required(ms.lipsync, nullptr, &ticks))
    v = qz_dur_to_ms(ticks);
  int32_t floor = latency_floor_step(&ms.floor, ms.video_running, ms.audio_running, v,
                                     model_get_phone()->attached_device, time_internal_clock());
  if (floor != -1) audio_set_jitter_buffer_min_latency(floor);
}

// Serves microphones and speakers alike through the two function pointers. It acts when the
// component has a new list or the saved choice in the model has changed; on other steps it leaves
// the device, the list and the model alone.
void select_devices(const char *name, device_list_t *mine, device_id_t *saved, model_device_list_t *model_list,
                    const char *saved_model, const char *saved_unique, bool (*get)(device_list_t *),
                    void (*set)(const device_id_t *), bool *any_new) {
  bool saved_changed = false;
  // Both texts are compared, since two devices of the same model differ only in their id.
  if (strncmp(saved->model, saved_model, IO_DEVICE_TEXT_SIZE) != 0 ||
      strncmp(saved->id, saved_unique, IO_DEVICE_TEXT_SIZE) != 0) {
    snprintf(saved->model, sizeof saved->model, "%s", saved_model);
    snprintf(saved->id, sizeof saved->id, "%s", saved_unique);
    saved_changed = true;
  }
  static device_list_t fresh;
  bool got = get(&fresh);
  if (got) {
    // Needs the old list and the new one, so it comes before the old one is overwritten.
    phone_media_print_device_list_change(mine, &fresh, name);
    *mine = fresh;
    *any_new = true;
  }
  if (got || saved_changed) {
    int32_t c = phone_media_decide_device(mine, saved, name);
    // -1 means that no device was chosen. The device already in use is not set again, which would
    // be needless work on each new list.
    if (c != -1 && c != mine->current_device) {
      device_id_t sel;
      memcpy(sel.model, mine->devices[c].model, sizeof sel.model);
      memcpy(sel.id, mine->devices[c].id, sizeof sel.id);
      set(&sel);
      // Fills in the index only when there was none. Otherwise it stays until the component
      // delivers a list with its own current device.
      if (mine->current_device == -1) mine->current_device = c;
    }
  }
  // Comes after the choice, so that the model shows an index filled in just above.
  if (got || saved_changed) phone_media_copy_list_to_model(mine, model_list);
}

}  // namespace

// The bus is ready for use only after phone_media_create has initialised it.
msg_bus *phone_media_audio_bus() { return &ms.audio_msg_bus; }

// The order matters: lipsync is passed to the components that follow, and the bus has to exist
// before the audio gets it. On a failure the created flag stays false, so later steps and
// configurations are taken without effect.
bool phone_media_create() {
  debug_ratelimit_init(&ms.vm_delay_extreme_rl, qz_dur_from_secs(3));
  msg_bus_init(&ms.audio_msg_bus);
  msg_bus_mailbox_sync_init(&ms.audio_ack_mailbox, ms.ack_storage, sizeof ms.ack_storage, MSG_BUS_DROP_OLDEST);
  // Subscribed before the audio component exists, so that the first opened stream is not missed.
  // The timestamp mailbox is only prepared here; it is subscribed when a video mail starts.
  msg_bus_subscribe_mailbox(&ms.audio_msg_bus, AUDIO_BUS_EVENT_RX_OPENED, &ms.audio_ack_mailbox, &ms.ack_subscriber);
  msg_bus_mailbox_sync_init(&ms.audio_ts_mailbox, ms.ts_storage, sizeof ms.ts_storage, MSG_BUS_DROP_OLDEST);
  ms.mics.current_device = ms.spks.current_device = ms.cams.current_device = -1;
  ms.lipsync = lipsync_create();
  if (!ms.lipsync) {
    QZ_WARN(DEBUG_PHONE, "Cannot create lipsync component");
    return false;
  }
  if (!rtcp_init(ms.lipsync, "Quorvane")) {
    QZ_WARN(DEBUG_PHONE, "Cannot create RTCP component");
    return false;
  }
  if (!audio_init(ms.lipsync, &ms.audio_msg_bus)) {
    QZ_ERROR(DEBUG_PHONE, "Cannot create audio component");
    return false;
  }
  ploop_message_listen_simple(PMSG_AUDIO_STATE_CHANGED, audio_state_changed, nullptr);
  if (model_is_vunk()) audio_disable_codec();
  int32_t gain = model_get_phone()->local.microphone_gain;
  // -1 in the model means that no gain was set, and the component then keeps its own.
  if (gain != -1) audio_set_microphone_gain(gain);
  if (!video_init(ms.lipsync)) {
    QZ_WARN(DEBUG_PHONE, "Cannot create video component");
    return false;
  }
  if (!messages_init(ms.lipsync, messages_callback)) {
    QZ_ERROR(DEBUG_PHONE, "Cannot create messages component");
    return false;
  }
  QZ_INFO(DEBUG_PHONE, "Phone media components created");
  ms.created = true;
  return true;
}

void phone_media_set_devices_changed(void (*listener)()) { devices_changed = listener; }

// The order within a step counts. The attached engine is followed before the control frames are
// read, so frames are not read for video that has just been stopped, and the latency floor comes
// after it because it depends on whether video is running.
void phone_media_update() {
  if (!ms.created) return;
  check_ack_mailbox();
  nack_refused_stream();
  handle_audio_nack();
  audio_update_adjunct(model_get_phone()->attached_device);
  follow_attached_engine();
  handle_control_frames();
  update_latency_floor();
  model_phone_t *phone = model_get_phone();
  bool any_new = false;
  select_devices("MIC", &ms.mics, &ms.saved_mic, &phone->microphones, phone->local.microphone_name,
                 phone->local.microphone_id, audio_get_mics_list, audio_set_microphone, &any_new);
  select_devices("SPK", &ms.spks, &ms.saved_spk, &phone->speakers, phone->local.speaker_name,
                 phone->local.speaker_id, audio_get_spks_list, audio_set_speaker, &any_new);
  // One notice covers both lists, even when microphones and speakers change in the same step. A
  // changed choice without a new list sends none.
  if (any_new) {
    state_update_push_by_type(STATE_TYPE_DEVICE_SELECTION);
    if (devices_changed) devices_changed();
  }
}

// Compares the wanted state with the running flags, for audio and then for video: off to on
// starts, on to off stops, and on to on passes the configuration along only if a stream is marked
// changed. Before the components exist it answers true and does nothing.
bool phone_media_update_config(phone_media_config_t *cfg) {
  // Playout events are for video mail, which builds its own configuration with an id of 3 or more,
  // so a configuration coming through here has none.
  cfg->playout_event_id = 0;
  if (!ms.created) return true;
  bool audio_updated = (cfg->audio_rx && cfg->audio_rx->changed) || (cfg->audio_tx && cfg->audio_tx->changed);
  if (ms.audio_running) {
    if (!cfg->audio_on)
      audio_stop_streams();
    else if (audio_updated)
      audio_update_streams(cfg);
  } else if (cfg->audio_on) {
    audio_start_streams(cfg);
  }
  // With no device attached, wanted video is not started but only remembered, and
  // follow_attached_engine starts it at the step that finds a device.
  bool attached = model_get_phone()->attached_device != 0;
  if (ms.video_running) {
    bool video_updated = (cfg->video_rx && cfg->video_rx->changed) || (cfg->video_tx && cfg->video_tx->changed) ||
                         (cfg->video_pc && cfg->video_pc->changed);
    if (cfg->video_on && video_updated) {
      video_update(cfg);
    } else if (!cfg->video_on && ms.video_call) {
      ms.video_call = false;
      video_stop();
    }
  } else if (cfg->video_on && attached) {
    ms.video_call = true;
    video_start(cfg);
  }
  // Written after the branches above, which need the previous values to see what changed.
  ms.audio_running = cfg->audio_on != 0;
  ms.video_running = cfg->video_on && attached;
  ms.video_wanted = cfg->video_on != 0;
  return true;
}

// Answers true without calling the component while the session is not made.
bool phone_media_update_audio_config(const audio_config_t *config) { return !ms.created || audio_update_config(config); }

void phone_media_device_change_video() {
  pcomms *link = phone_pcomms_context();
  if (!link) return;
  uint8_t frame[PCOMMS_FRAME_SIZE];
  if (video_link_frame_init(frame, PCOMMS_MSG_REFRESH_DEVICES, VIDEO_LINK_NO_STREAM, nullptr, 0, false) ==
      ERROR_SUCCESS)
    pcomms_send(link, frame, -1);
}

// Only asks the component to look again. The new lists reach the model through select_devices at a
// later step.
void phone_media_device_change_audio() {
  audio_microphone_update_device_list();
  audio_speaker_update_device_list();
}

void phone_media_play_dtmf(int tone) { audio_play_dtmf(tone); }

void phone_media_force_audio_io_open(bool flag) { controller_media_force_audio_io_open(flag); }

int phone_media_get_mic_rms() { return audio_get_mic_rms(); }

void audio_set_ringer_mute(bool mute) {
  QZ_WARN(DEBUG_PHONE, "Set ringer %s", mute ? "muted" : "not muted");
  audio_set_ringer_muted(mute);
}

bool phone_media_audio_latency_required(bool *rtcp_source, qz_dur *latency) {
  return lipsync_audio_latency_required(ms.lipsync, rtcp_source, latency);
}

void phone_media_set_video_processing_delay(int32_t ms_delay) {
  lipsync_set_synchronisation_offset(ms.lipsync, qz_dur_from_ms(ms_delay));
}

// Works in two parts: a list with a new sequence number replaces the old one, and then the camera
// is chosen again in any case, so a changed saved camera takes effect even when the list is null
// or already known.
void phone_media_update_cameras(const phone_media_camera_list *list) {
  model_phone_t *phone = model_get_phone();
  bool fresh = false;
  if (list && list->sequence != ms.cams.generation) {
    device_list_t n{};
    n.generation = list->sequence;
    // The count comes from the device, so it is cut to the room in the array before it bounds the
    // loop.
    n.count = static_cast<int32_t>(list->count > uint32_t{IO_MAX_DEVICES} ? uint32_t{IO_MAX_DEVICES} : list->count);
    n.current_device = ms.cams.current_device;
    n.preferred_device = 0;
    for (int32_t i = 0; i < n.count; i++) {
      // A descriptor is three texts of equal size in a row: name, model and id.
      const uint8_t *d = list->descriptors[i];
      memcpy(n.devices[i].name, d, IO_DEVICE_TEXT_SIZE);
      memcpy(n.devices[i].model, d + IO_DEVICE_TEXT_SIZE, IO_DEVICE_TEXT_SIZE);
      memcpy(n.devices[i].id, d + 2 * IO_DEVICE_TEXT_SIZE, IO_DEVICE_TEXT_SIZE);
      // The copies take the full field whether or not it holds an end mark, so the last byte of
      // each is set to zero.
      n.devices[i].name[IO_DEVICE_TEXT_SIZE - 1] = n.devices[i].model[IO_DEVICE_TEXT_SIZE - 1] =
          n.devices[i].id[IO_DEVICE_TEXT_SIZE - 1] = 0;
    }
    if (n.count == 0) n.current_device = -1;
    phone_media_print_device_list_change(&ms.cams, &n, "CAM");
    ms.cams = n;
    fresh = true;
  }
  device_id_t saved;
  snprintf(saved.model, sizeof saved.model, "%s", phone->local.camera_name);
  snprintf(saved.id, sizeof saved.id, "%s", phone->local.camera_id);
  int32_t a = phone_media_decide_device(&ms.cams, &saved, "CAM");
  // The engine is told only when the choice changes, so repeated calls with the same list send
  // nothing.
  if (a >= 0 && a != ms.cams.current_device) {
    pcomms *link = phone_pcomms_context();
    uint8_t payload[VIDEO_LINK_SET_CAMERA_SIZE];
    memcpy(payload, ms.cams.devices[a].model, IO_DEVICE_TEXT_SIZE);
    memcpy(payload + IO_DEVICE_TEXT_SIZE, ms.cams.devices[a].id, IO_DEVICE_TEXT_SIZE);
    uint8_t frame[PCOMMS_FRAME_SIZE];
    if (link && video_link_frame_init(frame, PCOMMS_MSG_SET_CAMERA, VIDEO_LINK_NO_STREAM, payload, sizeof payload,
                                      false) == ERROR_SUCCESS)
      pcomms_send(link, frame, -1);
  }
  // Stored even when it is -1, so that a camera which comes back later counts as a change and is
  // sent again.
  ms.cams.current_device = a;
  phone_media_copy_list_to_model(&ms.cams, &phone->cameras);
  if (fresh) {
    state_update_push_by_type(STATE_TYPE_DEVICE_SELECTION);
    if (devices_changed) devices_changed();
  }
}

// Plays the sound of a video mail from a local port, using the same audio component as a call. A
// message already playing is stopped first, so a call with no configuration works as a plain stop.
// A configuration too long for the stream's array is not played.
void phone_media_update_messages_audio(uint32_t codec, const uint8_t *config, size_t length, uint16_t port) {
  if (!ms.created) return;
  if (ms.messages_audio_playing) stop_messages_audio_now();
  ms.messages_audio_stop_timestamp = -1;
  if (!config || length == 0 || length > MEDIA_STREAM_CONFIG_SIZE) return;
  // Each message gets its own event id, so late events of the last one do not reach the new
  // subscription. When the 32-bit count runs over, the sum is 0 and the id goes back to 3.
  uint32_t id = ms.last_playout_event_id + 1 < 3 ? 3 : ms.last_playout_event_id + 1;
  ms.last_playout_event_id = id;
  static media_stream_t rx, tx;
  model_reset_media_stream(&rx);
  // Stays not valid and stands in for the streams that do not exist here, since the
  // configuration's stream pointers must not be null.
  model_reset_media_stream(&tx);
  rx.id = MESSAGES_AUDIO_STREAM_ID;
  rx.valid = 1;
  rx.changed = 1;
  rx.start = 1;
  rx.use_stbc = 0;
  rx.direction = 2;
  rx.seq = 12345;
  // The peer is this machine, two ports above the local one: local port 6000 gives peer port 6002.
  qz_sock_addr_construct_addr4_port(&rx.peer, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port + 2));
  rx.port = port;
  rx.codec = codec;
  memcpy(rx.config, config, length);
  rx.config_length = static_cast<uint32_t>(length);
  phone_media_config_t cfg{};
  cfg.audio_on = 1;
  cfg.audio_rx = &rx;
  cfg.audio_tx = &tx;
  cfg.video_tx = cfg.video_rx = cfg.video_pc = &tx;
  cfg.playback = 1;
  cfg.playout_event_id = id;
  // Subscribed before the streams start, so that the first timestamps are not lost.
  msg_bus_subscribe_mailbox(&ms.audio_msg_bus, id, &ms.audio_ts_mailbox, &ms.ts_subscriber);
  audio_start_streams(&cfg);
  ms.messages_audio_playing = true;
}

// Hands out one timestamp a call and false when none is waiting. A delayed stop is carried out
// here and nowhere else, so the caller has to keep asking until it happens.
bool phone_media_get_audio_playout_ts(int64_t *ts) {
  if (!ms.messages_audio_playing) return false;
  msg_bus_event e;
  if (msg_bus_mailbox_poll(&ms.audio_ts_mailbox, &e) != ERROR_SUCCESS) return false;
  *ts = static_cast<int64_t>(e.datum);
  // With a stop set at 5000, a reading of 4980 plays on and one of 5010 stops the audio. The
  // caller still receives that last reading.
  if (ms.messages_audio_stop_timestamp != -1 && *ts >= ms.messages_audio_stop_timestamp) {
    stop_messages_audio_now();
    ms.messages_audio_stop_timestamp = -1;
  }
  return true;
}

bool phone_media_messages_audio_open() {
  if (!ms.created) return true;
  uint32_t id = AUDIO_NO_STREAM;
  // Only the stream id is wanted. AUDIO_NO_STREAM is set beforehand, so the answer is false unless
  // the component names the video-mail stream.
  audio_get_error(&id);
  return id == MESSAGES_AUDIO_STREAM_ID;
}

// -1 stops at once, and any other value is left for phone_media_get_audio_playout_ts to act on. A
// second call before then replaces the first timestamp.
void phone_media_stop_messages_audio(int64_t ts) {
  if (!ms.messages_audio_playing) return;
  if (ts == -1) {
    QZ_LOG(DEBUG_PHONE, 4, "Stop audio immediately");
    stop_messages_audio_now();
    return;
  }
  QZ_LOG(DEBUG_PHONE, 4, "Delay stopping audio until ts %lli", static_cast<long long>(ts));
  ms.messages_audio_stop_timestamp = ts;
}

void phone_media_start_messages(uint32_t server_ip, bool through_tunnel, const char *path, int pipe_fd) {
  // Cleared before the start, so that a lead left from the last message is not read and a new one
  // reported during the start is not wiped out. Resuming and seeking follow the same order.
  ms.messages_video_ahead = 0;
  messages_start(server_ip, through_tunnel, path, pipe_fd);
}

void phone_media_pause_messages() { messages_pause(); }

void phone_media_resume_messages() {
  ms.messages_video_ahead = 0;
  messages_resume();
}

void phone_media_seek_messages(int percent) {
  ms.messages_video_ahead = 0;
  messages_seek(percent);
}

// Ends video and sound together, whether or not the sound was playing.
void phone_media_stop_messages() {
  messages_stop();
  if (!ms.created) return;
  audio_stop_streams();
  // The streams were stopped behind the back of the configuration, so the flag is cleared and the
  // next configuration with audio on starts them afresh.
  ms.audio_running = false;
  msg_bus_unsubscribe(&ms.audio_msg_bus, &ms.ts_subscriber);
  msg_bus_event e;
  while (msg_bus_mailbox_poll(&ms.audio_ts_mailbox, &e) == ERROR_SUCCESS) {
  }
  ms.messages_audio_playing = false;
}

int32_t phone_media_messages_video_ahead_ms() { return ms.messages_video_ahead; }
