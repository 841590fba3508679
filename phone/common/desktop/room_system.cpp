#include "phone/common/desktop/room_system.h"

bool room_system_create() { return true; }
const char *room_system_get_interface() { return ""; }
int room_system_detect() { return 0; }
int room_system_get_mode() { return 0; }
int room_system_get_model() { return 0; }
int room_system_get_hardware_version() { return 0; }
int room_system_is_recovering() { return 0; }
const char *room_system_get_serial_number() { return ""; }

const uint8_t *room_system_get_mac_address() {
  static const uint8_t all_ones[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return all_ones;
}

qz_sock_addr *room_system_get_qz_sock_addr_t(qz_sock_addr *address) {
  qz_sock_addr_clear(address);
  return address;
}

int room_system_recover() { return 100; }
void room_system_reset_detection() {}
void room_system_force_detect() {}
void room_system_set_serial_number(const char *) {}
void room_system_enable_keep_alives(bool) {}
void room_system_keep_alive() {}
void room_system_disconnect() {}
