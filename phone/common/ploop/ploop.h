#pragma once
// The phone loop: one event loop on "main_thread" with a 100-entry message
// queue and a step timer. Other threads reach what runs on it only by
// posting loop messages by id.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_message.h"

enum : uint32_t {
  PMSG_WINDOW_SHOWING_STATE = 0,
  PMSG_PROVISIONING_FINISHED_STATE = 1,
  PMSG_NETWORKING_CONFIGURED_STATE = 2,
  PMSG_TUNNEL_CONNECTED_STATE = 3,
  PMSG_FIRMWARE_OUT_OF_DATE = 4,
  PMSG_UPGRADE_FINISHED_STATE = 5,
  PMSG_LYNC_RS_FINISHED_STATE = 6,
  PMSG_EVSIP_CONNECTED = 7,
  PMSG_EVSIP_HEARTBEAT = 8,
  PMSG_EVSIP_OWNER_RECEIVED = 9,
  PMSG_CONNECTIVITY_CHANGE = 10,
  PMSG_MODEL_CREATED = 11,
  PMSG_EVSIP_HELLO_SENT = 12,
  PMSG_EVSIP_CONNECT_FAILURE = 13,
  PMSG_EVSIP_AUTH_FAILURE = 14,
  PMSG_TUNNEL_STATE = 15,
  PMSG_TUNNEL_MEDIA_PORT_CHANGE = 16,
  PMSG_TUNNEL_FAILURE = 17,
  PMSG_PROVISIONING_AUTH_STATE = 18,
  PMSG_CONNECTIVITY_THREAD_CHANGE = 19,
  PMSG_PCOMMS_FRAME = 26,
  PMSG_VIDEO_DEVICES_CHANGED = 32,
  PMSG_AUDIO_DEVICES_CHANGED = 33,
  PMSG_AUDIO_INIT = 34,
  PMSG_SYSTEM_SUSPEND = 35,
  PMSG_SYSTEM_RESUME = 36,
  PMSG_SIGN_OUT = 37,
  PMSG_SHUTDOWN = 38,
  PMSG_HIDE = 39,
  PMSG_CALL_URI = 40,
  PMSG_APNS_TOKEN = 41,
  PMSG_URL_RECEIVED = 42,
  PMSG_FORCE_AUDIO_IO_OPEN = 43,
  PMSG_SET_MIC_GAIN = 44,
  PMSG_CONTROLLER_UPDATED = 45,
  PMSG_PIP_POSITIONS = 46,
  PMSG_AUDIO_STATE_CHANGED = 47,
};

// What a step function returns to end the process normally.
constexpr int PLOOP_STEP_FINISHED = 24;

typedef int (*ploop_func)();

error_code ploop_create();
// Starts the step timer: every 100 ms, 16 ms while a window is showing.
error_code ploop_init(ploop_func step, ploop_func draw);
[[noreturn]] void ploop_run_forever();
void ploop_next();
// Steps until the internal clock is a millisecond past the deadline.
void ploop_until(qz_time deadline);
void ploop_destroy();

qzloop *ploop_get();
qzloop_message_queue *ploop_message_queue_get();

// Any thread. A refused post or listen is an assertion.
void ploop_message_post_empty(uint32_t id);
void ploop_message_post_i(uint32_t id, int64_t value);
void ploop_message_post_ii(uint32_t id, int64_t value, void *pointer);
void ploop_message_post_p(uint32_t id, void *pointer);
// Word 1 is a copy of the data, word 2 its size; freed after delivery.
void ploop_message_post_p_copied(uint32_t id, const void *data, size_t size);
void ploop_message_post_m(const qzloop_message *message);

// "main_thread" only.
void ploop_message_listen_simple(uint32_t id, qzloop_message_callback callback, void *arg);
// Runs for the first message of the id only.
error_code ploop_message_listen_oneshot(uint32_t id, qzloop_message_callback callback, void *arg);
