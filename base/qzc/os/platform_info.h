#pragma once
// What the machine is: operating system and version, hardware model,
// processor, memory, user and host name.

#include <cstddef>
#include <cstdint>

struct qz_os_version {
  int32_t major;
  int32_t minor;
  int32_t patch;
};

// From /etc/os-release VERSION_ID; missing parts are 0.
void qz_mac_os_get_version(qz_os_version *version);
bool qz_mac_os_version_is_at_least(int32_t major, int32_t minor, int32_t patch);
// Texts are cut to fit and always terminated.
void qz_mac_os_get_product_name(char *buffer, size_t size);
void qz_mac_os_get_model(char *buffer, size_t size);
void qz_mac_os_get_cpu_name(char *buffer, size_t size);
int64_t qz_mac_os_get_mem_size();

// "%s %d.%d.%d (%s)": product name, version and model.
int os_version_string(char *buffer, size_t size);

struct os_system_description {
  char os[256];
  char user[256];
  char host[256];
};
void os_get_system_description(os_system_description *description);

// The host's canonical name from a lookup of its own name, or the plain
// host name when the lookup fails.
void localhost_fqdn(char *buffer, size_t size);
void os_get_device_name(char *buffer, size_t size);
void localhost_fqdn_of(const char *host, char *buffer, size_t size);

// Splits a VERSION_ID text; exposed for the version rules.
qz_os_version qz_os_version_parse(const char *text);
// A KEY=value line's value from os-release-style text, unquoted; false when absent.
bool qz_os_release_value(const char *text, const char *key, char *buffer, size_t size);
