#pragma once
// Requests sent to the service over the signalling connection.

#include <cstddef>
#include <cstdint>

bool controller_pbx_send_apns_token(const uint8_t *token, size_t length);
