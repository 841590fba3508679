#pragma once
// The one signalling connection to the service's call server: TLS to the
// PBX, HELLO, the WELCOME's verdict, framing, reassembly, back-off and
// retries. Everything runs on the phone loop.

#include <cstddef>
#include <cstdint>

#include "phone/common/evsip/evsip_enums.h"

// Receive buffer: two read sizes and 9 bytes.
constexpr size_t EVSIP_READ_SIZE = 18432;
constexpr size_t EVSIP_RECEIVE_BUFFER = 2 * EVSIP_READ_SIZE + 9;
// A body length field of this or more drops the buffer.
constexpr uint32_t EVSIP_OVERSIZED_BODY = 18433;
constexpr uint16_t EVSIP_PBX_PORT = 5152;

bool controller_evsip_create();
void controller_evsip_destroy();
void controller_evsip_start();
void controller_evsip_stop();
void controller_evsip_restart();
void controller_evsip_disconnect();
bool controller_evsip_is_connected();
evsip_connection_state controller_evsip_state();
int32_t controller_evsip_failures();
// The dictionary entry of the on-screen status line; nothing unless lines > 0.
void controller_evsip_get_osd_msg(int lines, size_t text_size, uint32_t *entry, const void **args);
// Writes the frame of a body of at most EVSIP_MAX_BODY bytes; its size.
size_t controller_evsip_frame(const uint8_t *body, int32_t length, uint8_t *frame);
// Frames and writes one message body.
bool controller_evsip_send(const uint8_t *body, int32_t length);
// How long a connection may take from opening to its first heartbeat
// before it counts as failed: 30 s. In a unit of its own, so that a test
// build of the core can shorten it at link time.
int64_t controller_evsip_connect_timeout_secs();

// The text stored for an option the program registered (its default when
// not given); null when no such option exists.
const char *evsip_option_text(const char *name);
