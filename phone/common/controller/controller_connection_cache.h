#pragma once
// The cached connection record under the key "connection" of the settings
// store: read once at start, saved after a sign-in that changed it, dropped
// after failures. Phone loop only.

#include "phone/schema/settings/settings_connection.h"

// Queues the read; while it runs, connection_cache_loading() is true.
void connection_cache_load();
bool connection_cache_loading();
bool connection_cache_valid();
settings_connection *connection_cache_record();
// The record as it is now counts as saved.
void connection_cache_mark_saved();
// Signed in with the record: it is valid, and stored when it changed.
void connection_cache_signed_in(bool save);
// Zeroes both copies and clears the flags.
void connection_cache_clear();
