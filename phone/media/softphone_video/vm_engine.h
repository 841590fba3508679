#pragma once
// The engine's parts as they call each other: the statistics overseer, the
// two capture contexts, the four lanes and the link to the core. The user
// interface uses softphone_video.h only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/transport/pcomms.h"
#include "codecs/generic/codec_config.h"
#include "codecs/io/io.h"
#include "codecs/video/voodoo/video_process_messages.h"
#include "phone/media/softphone_video/vm_display_store.h"

// ---- statistics overseer

void vm_overseer_start();
void vm_overseer_post_encoder_stats(bool is_pc, const video_encode_stats_msg_t *stats);
void vm_overseer_post_decoder_stats(bool is_pc, const video_decode_stats_msg_t *stats);
void vm_overseer_post_capture_stats(bool is_pc, const video_capture_stats_msg_t *stats);
void vm_overseer_encoder_started(bool is_pc);
void vm_overseer_decoder_started(bool is_pc);
void vm_overseer_capture_started(bool is_pc);
void vm_overseer_encoder_stopped(bool is_pc);
void vm_overseer_decoder_stopped(bool is_pc);
void vm_overseer_capture_stopped(bool is_pc);

// ---- the link

// The engine's pcomms client; null until creation made it.
pcomms *vm_get_pcomms();
error_code vm_pcomms_create();
void vm_pcomms_start();
void vm_pcomms_set_rate(bool positive);
void vm_pcomms_set_allowed(bool allowed);
void vm_pcomms_update_video_connected_state();
// Sends one frame of `type` for `stream` with `length` payload bytes.
error_code vm_pcomms_send(uint8_t type, uint8_t stream, const void *payload, uint16_t length);
int vm_pcomms_frame_received(void *user, const uint8_t *frame, int channel);
void vm_get_audio_levels(int32_t levels[3]);

// ---- stream descriptors (host order)

constexpr size_t VM_DESCRIPTOR_SIZE = 48;

struct vm_stream_descriptor {
  uint32_t valid;
  uint32_t direction;  // 1 send, 2 receive
  uint32_t kind;       // 2 video, 6 PC
  uint32_t stream_id;
  uint32_t started;
  uint32_t codec;
  uint32_t encrypted;
  uint8_t key[16];
  uint32_t config_size;
};

// ---- lanes

struct vm_capture_context;

enum : int32_t {
  VM_ENCODER_IDLE = 0,
  VM_ENCODER_STARTING = 1,
  VM_ENCODER_INITIALISED = 2,
  VM_ENCODER_STARTED = 3,
  VM_ENCODER_FINISHED = 4,
  VM_ENCODER_START_FAILED = 5,

  VM_DECODER_IDLE = 0,
  VM_DECODER_STARTING = 1,
  VM_DECODER_RUNNING = 2,
  VM_DECODER_START_FAILED = 3,
  VM_DECODER_FINISHED = 4,
};

struct vm_lane {
  qz_thread thread;
  int32_t stream_id;
  voodoo_process_t process;
  voodoo_pin_t *pin;
  vm_capture_context *capture;  // encoder lanes
  vm_display_store *store;      // decoder lanes
  os_lock config_lock;
  vm_stream_descriptor descriptor;
  codec_config_t config;
  os_cond state_cond;
  int32_t state;
  bool is_pc;
  bool is_encoder;
};

extern vm_lane vm_camera_encoder, vm_pc_encoder, vm_video_decoder, vm_pc_decoder;

void vm_lanes_init();
void vm_encoder_initialise(vm_lane *lane, vm_capture_context *capture, const vm_stream_descriptor *d,
                           const uint8_t *config, uint32_t size, bool is_pc);
void vm_encoder_start(vm_lane *lane);
void vm_encoder_stop(vm_lane *lane);
void vm_encoder_frame(vm_lane *lane, image_t *picture);
void vm_encoder_rtcp(vm_lane *lane, const uint8_t *rtcp, uint32_t length);
void vm_encoder_fast_update(vm_lane *lane);
error_code vm_encoder_get_stats(vm_lane *lane, uint32_t out[4]);
void vm_decoder_initialise(vm_lane *lane, vm_display_store *store, const vm_stream_descriptor *d,
                           const uint8_t *config, uint32_t size, bool is_pc);
void vm_decoder_stop(vm_lane *lane);
// Takes the 1536-byte frame, which the lane frees.
void vm_decoder_rtp(vm_lane *lane, uint8_t *frame);
void vm_decoder_set_lipsync_target(vm_lane *lane, uint32_t target);
void vm_decoder_set_audio_delay(vm_lane *lane, int32_t delay_ms);
error_code vm_decoder_get_stats(vm_lane *lane, uint32_t out[4]);
bool vm_lane_idle(const vm_lane *lane);
// Ticks of the internal clock as milliseconds, for the decoder statistics frame.
uint32_t vm_ticks_to_ms(int64_t ticks);

// ---- capture

extern vm_capture_context *vm_camera_capture, *vm_screen_capture;

error_code vm_capture_init(vm_capture_context **context, vm_display_store *store, bool is_pc, int32_t rate);
void vm_capture_start(vm_capture_context *c);
void vm_capture_stop(vm_capture_context *c);
void vm_capture_update_device_list(vm_capture_context *c);
// The core answered the handshake: the device list goes to it again.
void vm_capture_link_ready(vm_capture_context *c);
void vm_capture_set_parameter(vm_capture_context *c, const char *name, const char *value);
void vm_capture_set_device_orientation(vm_capture_context *c, int32_t orientation);
void vm_capture_set_power_line_frequency(vm_capture_context *c, int32_t frequency);
void vm_capture_set_camera(vm_capture_context *c, const device_id_t *device);
void vm_capture_set_video_mute(vm_capture_context *c, bool on);
void vm_capture_set_stream_id(vm_capture_context *c, int32_t id);
void vm_capture_set_encoder(vm_capture_context *c, vm_lane *lane);
// 2 when the text is neither empty nor a source the screen back end takes.
error_code vm_capture_set_source(vm_capture_context *c, const char *text);
// The text last set, for the screens' tests and the log.
void vm_capture_get_source(vm_capture_context *c, char *out, size_t size);
void vm_capture_get_device_list(vm_capture_context *c, device_list_t *out);
void vm_capture_send_pc_stopped(int32_t stream_id);
// The one-at-a-time hash of a unique id, low 31 bits.
int32_t vm_capture_id_hash(const char *unique_id);
// The muted picture both contexts hand to their capture process.
void vm_capture_set_muted_picture(image_t *picture);
// Test seam: the io back end (and its parameters) a context captures from
// instead of the camera or screen.
void vm_capture_set_io_override(vm_capture_context *c, const char *io_type, const char *io_params);
uint64_t vm_capture_dropped_pictures(vm_capture_context *c);
// The rate (kbit/s) the context hands its capture process as "bitrate".
int32_t vm_capture_rate(const vm_capture_context *c);
