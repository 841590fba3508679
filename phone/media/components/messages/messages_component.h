#pragma once
// The video-mail player: plays one stored video message while it downloads
// it in ranges over HTTP. Its audio goes as RTP over loopback to the Audio
// component (through the media session), its video is decoded here and the
// pictures go to a client through a pipe, kept in step with the audio by lip
// sync. It runs on its own thread "Messages"; one message plays at a time.

#include <cstdint>

#include "base/image/image.h"

struct lipsync_t;

// The client's pipe carries 8-byte addresses of these records.
enum : uint32_t {
  MESSAGES_EVENT_PLAYING = 0,
  MESSAGES_EVENT_PAUSED = 1,
  MESSAGES_EVENT_STOPPED = 2,
  MESSAGES_EVENT_ERROR = 3,
  MESSAGES_EVENT_PICTURE = 4,
  MESSAGES_EVENT_END = 5,
};

struct messages_event {
  uint32_t type;
  uint32_t unused;
  uint64_t word1;
  uint64_t first_timestamp_us;  // playing: the time stamp of the first packet
  uint64_t word3;
};
static_assert(sizeof(messages_event) == 32);

// A decoded picture lent to the client, which hands it back through
// `release` once it has shown it.
struct messages_picture {
  uint32_t type;  // MESSAGES_EVENT_PICTURE
  image_t *picture;
  int64_t timestamp;  // 90 kHz
  void *decoder_data;
  void (*release)(messages_picture *record);
};

// ms_behind of the video against the audio (negative: video ahead).
typedef void (*messages_callback_t)(void *user, const int32_t *value);

enum : int {
  MESSAGES_STATE_FETCH_HEADER = 0,
  MESSAGES_STATE_WAIT_HEADER = 1,
  MESSAGES_STATE_SETUP = 2,
  MESSAGES_STATE_BUFFERING = 3,
  MESSAGES_STATE_PLAYING = 4,
  MESSAGES_STATE_PAUSED = 5,
  MESSAGES_STATE_ENDED = 6,
  MESSAGES_STATE_ERROR = 7,
  MESSAGES_STATE_IDLE = -1,
};

// The HTTP port and the two ports the message audio alternates between (its
// socket sends from port + 2).
constexpr uint16_t MESSAGES_HTTP_PORT = 8181;
constexpr uint16_t MESSAGES_AUDIO_PORT_A = 10000;
constexpr uint16_t MESSAGES_AUDIO_PORT_B = 10004;

// Once at start-up, on "main_thread" (ranged GETs run on the phone loop).
bool messages_init(lipsync_t *lipsync, messages_callback_t callback);
// server_ip in network order; through_tunnel is passed to the HTTP client.
void messages_start(uint32_t server_ip, bool through_tunnel, const char *path, int pipe_fd);
void messages_pause();
void messages_resume();
// Percent is clamped to 0..100.
void messages_seek(int percent);
void messages_stop();
// The player's state number, for the state report and tests.
int messages_state();
