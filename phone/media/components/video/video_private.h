#pragma once
// The Video component's one state record and the pieces its files share.
// Everything but the loop is guarded by `lock`.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/os/qz_thread.h"
#include "base/qzc/sync/os_lock.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_luff.h"
#include "phone/common/model/model_types.h"

struct lipsync_t;

enum : int { VIDEO_SLOT_TX = 0, VIDEO_SLOT_RX = 1, VIDEO_SLOT_PC = 2, VIDEO_SLOTS = 3 };

// Largest datagram a stream carries: what a network packet buffer holds.
constexpr size_t VIDEO_MAX_DATAGRAM = 1500;

struct video_stream_slot {
  media_stream_t stream;  // valid: the stream is open
  bool updated;           // `pending` awaits the thread
  bool ever_ran;          // the configuration frame describes it from then on
  qzloop_luff *luff;
  qz_sock_addr socket_peer;
  bool rtcp_added;
  media_stream_t pending;
  bool restart;
};

struct rtcp_sender_copy {
  media_stream_t stream;
  uint32_t ssrc;
  bool added;
};

struct video_tx_latency {
  qz_dur min, max, sum;
  uint32_t count;
};

struct video_state {
  os_cond lock;
  std::atomic<bool> running;  // read by the thread before it takes the lock
  std::atomic<bool> streams_changed;
  video_stream_slot slots[VIDEO_SLOTS];
  rtcp_sender_copy copies[2];  // video, screen
  lipsync_t *lipsync;
  video_tx_latency tx_latency;
  qzloop *loop;
  qz_thread thread;
  debug_ratelimit read_failures, transport_full, target_log, bad_frames;
  // The last picture-in-picture pair seen in a received extension.
  bool cloud_positioned;
  uint32_t seq_no;
  // The receiving stream's id for the lip-sync callback, which runs under
  // lip sync's lock on other threads too and so cannot take ours.
  std::atomic<uint32_t> rx_stream_id;
  // The link's wake descriptor in the loop: frames of the engine are
  // forwarded as they arrive rather than at the loop's next turn.
  qzloop_waitable engine_wake;
  bool engine_wake_watched;
};

extern video_state svs;

// 1 video, 2 screen: the RTCP source of a slot.
uint32_t video_slot_source(int slot);
const char *video_slot_name(int slot);

// With the lock held, on the thread.
void video_setup_streams();
void video_reset_tx_latency();
// The read callback of a receiving slot's socket.
void video_forward_network_packet(qzloop_luff *luff, void *arg);
// Frames the engine sent on lane 3, each to its socket or to RTCP.
void video_drain_engine();
// Handles one engine frame of lane 3 (also the fuzzing entry).
void video_handle_engine_frame(uint8_t *frame);
void video_lipsync_callback(uint32_t target, void *user_data);
