#pragma once
// The device controller's command-line options.

#include <cstdint>

extern int32_t opt_device_type;       // 0: the HELLO's type stands
extern const char *opt_device_file;   // "": the service names the image
extern int32_t opt_device_port;
extern const char *opt_device_ip;
// Registered for the media controller; nothing reads it.
extern bool opt_disable_device_audio;
