#pragma once
// The video-mail player's one state record and what its files share.
// `lock` guards the requests from other threads and the picture count; the
// rest belongs to the thread "Messages".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/time/qz_time.h"
#include "base/rtp/rtp.h"
#include "codecs/video/generic/video_codec.h"
#include "phone/media/components/messages/messages_component.h"
#include "phone/media/components/messages/messages_vvm.h"

constexpr int64_t MESSAGES_RING_SIZE = 2 << 20;
constexpr int64_t MESSAGES_BUFFER_AHEAD = 512 << 10;
constexpr int64_t MESSAGES_DOWNLOAD_PIECE = 256 << 10;
constexpr int MESSAGES_PICTURES = 6;
constexpr int MESSAGES_BURST = 15;

struct messages_request {
  bool start, stop;
  uint32_t server_ip;
  bool through_tunnel;
  char path[256];
  int pipe_fd;
  int seek;  // -1 none
};

struct messages_player {
  std::mutex lock;
  std::condition_variable wake;
  messages_request request;
  std::atomic<bool> paused;
  std::atomic<int> state;
  qz_thread thread;
  lipsync_t *lipsync;
  messages_callback_t callback;
  // The message being played.
  bool active;
  qz_sock_addr server;
  bool through_tunnel;
  char path[256];
  int pipe_fd;
  uint8_t *ring;
  int64_t start, end, total;  // file offsets held; end exclusive
  bool fetching;
  int64_t fetch_length;
  int64_t playout;
  vvm_file file;
  uint32_t audio_payload_type;
  uint32_t frame_ms;
  // Message audio.
  int audio_fd;
  uint16_t audio_port;
  bool audio_restart;
  bool audio_running;
  rtp_header_t audio_rtp;
  uint32_t last_audio_ts;
  uint32_t audio_sent;
  qz_time audio_first;
  qz_time audio_opened;
  // Video.
  bool have_decoder;
  video_codec_t decoder;
  lump_stream_t stream;
  uint8_t *stream_data;
  lump_t *lumps;
  uint64_t last_lump;
  rtp_header_t video_rtp;
  messages_picture pictures[MESSAGES_PICTURES];
  bool picture_busy[MESSAGES_PICTURES];
  int pictures_held;  // under lock
  uint32_t played_ts;  // under lock: the last returned picture
  qz_time played_at;
  bool picture_returned;
  // Lip sync.
  bool zero_reports_asked;  // under lock
  bool zero_reports_sent;
  // A packet copied out of the ring, with room for its RTP header.
  uint8_t packet[RTP_FIXED_HEADER_SIZE + VVM_MAX_VIDEO_PACKET + VVM_PACKET_HEADER_SIZE];
};

// Never destroyed: its thread waits on it for the life of the process.
extern messages_player &sms;

void messages_set_state(int state);
void messages_send_event(uint32_t type, uint64_t first_timestamp_us = 0);
// Error event and state 7.
void messages_fail();
// Whether a stop or start waits, so that waits inside a step can end early.
bool messages_interrupted();
// Waits on the player's condition up to `ms` or until a request arrives.
void messages_nap(int ms);

// Message audio (messages_play.cpp).
void messages_audio_init();
bool messages_restart_audio();
void messages_stop_audio(int64_t timestamp);
void messages_close_audio();
// One step of state 4: plays the packet at `playout`.
void messages_play_packet();

// Video (messages_video.cpp).
bool messages_video_setup();
void messages_video_teardown();
void messages_video_packet(const uint8_t *payload, uint32_t length, uint64_t timestamp_us);
void messages_lipsync_configure();
void messages_lipsync_zero_reports();
