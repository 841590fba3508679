#pragma once
// The device controller's own records and the pieces its parts share: the
// state machine, the HELLO, the connected-state services and the firmware
// check and download.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "base/transport/pcomms.h"

enum device_state : uint32_t {
  DEVICE_NOT_CONNECTED = 0,
  DEVICE_REQUIRES_RESET = 1,
  DEVICE_UNIDENTIFIED = 2,
  DEVICE_OBTAINING_FW_REQUIREMENTS = 3,
  DEVICE_PARSING_FW_REQUIREMENTS = 4,
  DEVICE_SENDING_FW_REQUIREMENTS = 5,
  DEVICE_AWAITING_FW_OUTCOME = 6,
  DEVICE_NEEDS_NEW_FW = 7,
  DEVICE_NEW_FW_WAITING_FOR_PBX = 8,
  DEVICE_OBTAINING_FW = 9,
  DEVICE_SENDING_FW = 10,
  DEVICE_EXPECTING_DISCONNECT = 11,
  DEVICE_CONNECTED = 12,
  DEVICE_ERROR = 13,
  DEVICE_ERROR_WAITING_FOR_PBX = 14,
  DEVICE_ERROR_MSG = 15,
  DEVICE_DELAY_DOWNLOAD = 16,
};

enum : uint32_t {
  DEVICE_LINK_NONE = 0,
  DEVICE_LINK_SERIAL = 1,
  DEVICE_LINK_PCOMMS = 2,
  DEVICE_LINK_USB_FTDI = 3,
};

// Frame types of the device protocol.
enum : uint8_t {
  DEVICE_FRAME_PING = 1,
  DEVICE_FRAME_TEXT = 3,
  DEVICE_FRAME_TIME = 5,
  DEVICE_FRAME_PC_ATTACHED = 16,
  DEVICE_FRAME_STOP_SHARING = 17,
  DEVICE_FRAME_CAPTURE_DEVICES = 18,
  DEVICE_FRAME_ACTIVE_PC_INPUT = 20,
  DEVICE_FRAME_STATISTICS = 34,
  DEVICE_FRAME_CAMERA_SETTINGS = 57,
  DEVICE_FRAME_VOLUME_UP = 66,
  DEVICE_FRAME_VOLUME_DOWN = 67,
  DEVICE_FRAME_TOGGLE_MUTE = 69,
  DEVICE_FRAME_AEC_LATENCY = 71,
  DEVICE_FRAME_LAYOUT_STRING = 74,
  DEVICE_FRAME_SETTINGS = 100,
  DEVICE_FRAME_DISPLAYS = 101,
  DEVICE_FRAME_CRESTRON = 102,
  DEVICE_FRAME_CAMERAS = 103,
  DEVICE_FRAME_ACTIVE_CAMERA = 104,
  DEVICE_FRAME_STANDBY = 105,
  DEVICE_FRAME_CAMERA_POSITIONS = 107,
  DEVICE_FRAME_SERIAL = 108,
  DEVICE_FRAME_CAMERA_POSITIONS_FAILED = 110,
  DEVICE_FRAME_PTZ_SUPPORTED = 123,
};

constexpr uint32_t DEVICE_HELLO_MAGIC = 0x00FBAF00;
constexpr size_t DEVICE_HELLO_SIZE = 36;
constexpr int32_t DEVICE_TYPE_UNIDENTIFIED = -1;

struct device_hello {
  uint32_t magic, protocol_version, type, sw_hw_ver, firmware, revision;
  char serial[12];
  int32_t effective_type;
  uint32_t required_firmware, required_revision;
};

struct device_fw {
  bool valid;
  uint32_t total;
  uint8_t frame[PCOMMS_FRAME_SIZE];
  uint64_t sent;
  int progress;
  bool error;
  qz_time next_retry;  // 0: none
};

struct device_adjuncts {
  device_state state;
  qz_time deadline;
  uint32_t link;
  uint32_t ombrel;
  uint32_t caps, caps2;
  device_hello main_device;
  device_hello aa;
  bool aa_connected;
  bool adjunct_adjunct_loop;
};

extern device_adjuncts adjuncts;
extern device_fw fw;
extern bool can_show_error_message;

// The record the current exchange on the reset channel is about.
device_hello *device_current_hello();

const char *device_state_name(uint32_t state);
const char *device_type_name(int32_t type);
// Null when the type needs no firmware check.
const char *device_firmware_kind(int32_t type);
// 0: the class stays as it is.
uint32_t device_class_of(int32_t type);
void device_caps_for_type(int32_t type, uint32_t *caps, uint32_t *caps2);

// Fills hello from a reset-channel payload; false (logged) for anything
// that is not a HELLO of a known device.
bool device_hello_parse(const uint8_t *payload, size_t length, device_hello *hello);

void next_device_state(device_state state);

// Payload length of a received frame; frames whose header says more than a
// frame carries are dropped before they get here.
inline size_t device_frame_length(const uint8_t *frame) { return frame[6] | static_cast<size_t>(frame[7]) << 8; }
inline const uint8_t *device_frame_payload(const uint8_t *frame) { return frame + PCOMMS_FRAME_HEADER_SIZE; }
// A frame's header length checked: false (logged) when it overstates.
bool device_frame_sane(const uint8_t *frame);
// One frame of type with the payload; false when it was not sent (logged
// unless a non-blocking send found the link busy).
bool device_send(uint8_t type, const void *payload, size_t length, bool non_blocking, error_code *result = nullptr);
// The next frame of channel 0 into the fw frame: ERROR_TRY_AGAIN when none.
error_code device_recv_frame();
// Any frame of a channel, for the reports and the ping answer.
error_code device_recv_channel(int channel, uint8_t *frame);
void device_disconnect_link();

// Connected-state services.
void device_connected_enter();
void device_connected_step();
void device_handle_report(const uint8_t *frame);
void device_connected_reset();

// Firmware check and download: the states 3 to 11 and 16.
void device_firmware_step();
bool firmware_callback(size_t length, int64_t total);
// Parses a requirement answer of length bytes into the record.
bool device_parse_requirements(const char *text, size_t length, device_hello *hello);
// A first chunk holding a retry request: 1 retry in *seconds, 0 not a
// retry request, -1 an invalid one.
int device_parse_retry(const uint8_t *chunk, size_t length, uint32_t *seconds);
