#pragma once
// Options of the upgrade controller.

#include <cstdint>

extern const char *opt_fw_file;
extern int32_t opt_fw_port;
extern const char *opt_fw_ip;
extern const char *opt_fw_public_key;
