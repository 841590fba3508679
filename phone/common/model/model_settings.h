#pragma once
// Local settings (settings.dat) and the settings the service pushes.

#include <cstddef>
#include <cstdint>

#include "base/qzc/wc/qz_wchar.h"
#include "phone/common/model/model.h"

enum : size_t {
  SETTINGS_FILE_SIZE = 7631,
  SETTINGS_HEADER_SIZE = 20,
  SETTINGS_SECTION_COUNT = 3,
  SETTINGS_READ_SIZE = 8192,
};

// File offset and payload size of each section (index = section number - 1).
extern const uint32_t settings_section_offset[SETTINGS_SECTION_COUNT];
extern const uint32_t settings_section_payload[SETTINGS_SECTION_COUNT];

// A little-endian word of the file.
uint32_t settings_get_u32(const uint8_t *at);

// Reads at most *length bytes at the offset; *length becomes the count read.
bool settings_load(int64_t offset, void *buffer, size_t *length);
// Puts the bytes at the offset and replaces the file in one step: the new
// content goes to a temporary file that is synced and renamed over it, so a
// torn write cannot lose the sign-in. The file is 0600 in a 0700 folder.
bool settings_save(int64_t offset, const void *data, size_t length);

// The whole file's bytes for a settings block.
void settings_build_image(const model_local_settings_t *local, uint8_t image[SETTINGS_FILE_SIZE]);
// Checks one section read into an 8192-byte buffer; on success the payload
// starts at byte 20 and everything after it is zero.
bool settings_validate_section(uint8_t *buffer, size_t read_count, uint32_t section);
// A copy of a settings file with a damaged section, kept beside it as the
// stores keep theirs (the newest SETTINGS_DAMAGED_KEPT, 0600) before its
// defaults replace that section at the next save.
constexpr size_t SETTINGS_DAMAGED_KEPT = 3;
void settings_keep_damaged();

void model_settings_set_defaults();
void model_settings_set_pushed_defaults();
void model_settings_load_from_mmc();
bool model_settings_save_to_mmc();
void model_settings_save_to_pbx();
void model_settings_schedule_save_to_pbx();
bool model_settings_set_network(bool dhcp, bool auto_discovery, const qz_wchar *static_ip,
                                const qz_wchar *netmask, const qz_wchar *gateway, const qz_wchar *nameserver,
                                const qz_wchar *provisioning_ip, const qz_wchar *zel_mac, uint32_t net_port_speed,
                                uint32_t pc_port_speed, char *error, size_t error_size);
bool model_settings_zel_mac_valid(const qz_wchar *text);
uint32_t model_settings_port_speed_to_string(uint32_t speed);
uint32_t model_settings_sort_order_to_string(uint32_t order);
uint32_t model_settings_ringtone_to_string(uint32_t ringtone);
