#pragma once
// What the service's orders ask of the controllers: dial answers, call
// removal, camera presets, restarts, the attached device's settings, route
// traces, tunnel statistics and bandwidth tests.

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"
#include "phone/common/controller/controller_calls.h"

// Moves the cameras to stored preset 0 to 4; false for a preset not stored.
bool controller_camera_goto_preset(uint32_t index);
void controller_camera_send_default_preset();
void controller_camera_collect_positions(uint32_t request_id);

// Each arms the restart-networking timer to fire after `delay` seconds.
void controller_reboot_or_restart_networking(uint32_t delay);
void controller_restart_networking(uint32_t delay);
// Drops the cached fast sign-in; callback(value) runs once the store removed it.
void controller_connection_invalidate_fast_sign_in_with_callback(void (*callback)(uint32_t), uint32_t value);

void controller_device_send_settings();

// Starts a route trace to address unless one runs; false when none started.
bool controller_perform_mtr(const qz_sock_addr *address, uint32_t cycles, int32_t packet_size, bool udp,
                            float interval_seconds);

bool controller_tunnel_stats_request(uint32_t index, uint32_t request_id, uint32_t period, bool reset);
bool controller_bandwidth_test_request(uint32_t index, uint16_t local_port, const qz_sock_addr *destination,
                                       uint32_t duration, uint32_t bit_rate, uint32_t pkt_size_min,
                                       uint32_t pkt_size_max);
