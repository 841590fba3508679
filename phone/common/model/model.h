#pragma once
// The phone model and its settings store.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzloop/qzloop.h"

bool model_create();
error_code model_open_settings_store(qzloop *loop);
void model_set_apns_token(const uint8_t *token, size_t length);
