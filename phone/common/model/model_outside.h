#pragma once
// What the model calls of modules that are built elsewhere: the signalling
// requests, the local API's state reports, the tunnel, the upgrade
// controller and networking. Declared here with the names those modules give
// them.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"

// Signalling requests: true when the message was handed to the connection.
uint32_t controller_pbx_next_contact_request_id();
bool controller_pbx_fetch_contacts(uint32_t type, uint32_t request_id, uint32_t sort_order, int32_t start,
                                   int32_t count, const qz_wchar *search, uint32_t a, uint32_t b, uint32_t c);
bool controller_pbx_fetch_detailed_contact(uint32_t type, uint32_t request_id, uint32_t sort_order,
                                           uint32_t contact_id, const qz_wchar *search, uint32_t a);
bool controller_pbx_close_contact_list(uint32_t type, uint32_t b);
bool controller_pbx_open_messages(uint32_t tunnel_id, uint32_t start, uint32_t count);
bool controller_pbx_close_messages(uint32_t tunnel_id);
bool controller_pbx_save_settings();

// Local API: marks a state report as changed.
void state_update_push_by_type(int type);
enum : int {
  STATE_TYPE_LINE = 2,
  STATE_TYPE_OPTIONS = 19,
};

void tunnel_stop_media_tunnel(uint32_t number);
void controller_min_bw_set(uint32_t bits_per_second, uint32_t tunnel);
bool networking_is_configured();
bool controller_upgrade_finished();
// The running build: recovery flag, chunk number, version word (as %p{fw}
// prints it), revision and build time (0 when absent).
bool firmware_get_current_chunk(uint8_t *recovery, uint32_t *chunk, uint32_t *version, uint32_t *revision,
                                uint32_t *build_time);
