#pragma once
// The device controller beyond its step (controller.h): its state for the
// debug upload and the controller step, the upgrade progress, and the
// switches other parts throw.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"

// The device state (0 NOT_CONNECTED .. 16 DELAY_DOWNLOAD).
uint32_t controller_device_get_state();
// The state, with the download's percentage while the image is sent.
uint32_t controller_device_get_progress(uint32_t *percent);
void controller_device_prevent_error_messages(bool flag);
// Switches the link to the local video engine; the switch's result.
int controller_device_enable_ombrel(bool enable);
// Sends the text to the device in pieces; the serial-action reply path.
void serial_action_callback(const char *text);

// Whether ATTACH_DEVICE went out for the device now attached.
bool controller_device_attached_reported();
void controller_device_set_attached_reported(bool reported);

// One frame of type to the attached device on stream 255, without waiting
// for room on the link: false when it did not go out (try again later).
bool controller_device_send_frame(uint8_t type, const void *payload, size_t length, error_code *result = nullptr);
