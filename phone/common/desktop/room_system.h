#pragma once
// The room-system link; the desktop has none attached.

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"

bool room_system_create();
const char *room_system_get_interface();
int room_system_detect();
int room_system_get_mode();
int room_system_get_model();
int room_system_get_hardware_version();
int room_system_is_recovering();
const char *room_system_get_serial_number();
// ff:ff:ff:ff:ff:ff
const uint8_t *room_system_get_mac_address();
qz_sock_addr *room_system_get_qz_sock_addr_t(qz_sock_addr *address);
int room_system_recover();
void room_system_reset_detection();
void room_system_force_detect();
void room_system_set_serial_number(const char *serial);
void room_system_enable_keep_alives(bool enable);
void room_system_keep_alive();
void room_system_disconnect();
