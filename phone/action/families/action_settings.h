#pragma once
// The user interface's own preferences in the settings store.

#include "base/qzc/debug/error.h"

struct kv_store_async;

// Queues the deletion of both preference tables; the first refusal is
// logged and returned.
error_code action_settings_clear_all(kv_store_async *store);
