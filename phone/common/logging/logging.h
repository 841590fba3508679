#pragma once
// The core's log set-up: the file log phone_log.txt in the data folder's
// "Logs", rotated by size, and the front end of remote logging.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/wc/qz_wchar.h"

// The output, or null when the folder or the output cannot be made.
debug_output *logging_start(int32_t count, int64_t size);
// Forces the file's data to disk; safe from the crash handler's thread.
void logging_flush();
// For a later logging_start.
void logging_set_filename(const char *name);

// ---- remote logging: each call forwards to the phone logger once it runs.

struct phone_logger_proxy_settings;

// The binary output "Remote logging pipe", or null when the logger fails.
// The remote output, at `levels` (lowered where the logger ships nothing).
debug_output *logging_remote_start(const char *levels);
void logging_remote_device_debug(int channel, uint8_t *record, size_t length);
// Null: the built-in URL. An address becomes https://<address>/log; a
// link-local IPv6 address carries the zone of the interface routing to it.
void logging_remote_set_log_url(const char *text);
void logging_remote_set_proxy(const phone_logger_proxy_settings *settings);
void logging_remote_set_suid(const char *text);
void logging_remote_set_serial(const char *text);
void logging_remote_set_log_levels_string(const char *text);
void logging_remote_set_mac(const uint8_t mac[6]);
void logging_remote_set_message_wait_ms(int ms);
void logging_remote_set_user_agent_suffix(const char *text);
void logging_remote_set_reduced_logging(bool on);
void logging_remote_ping();

// The server URL that logging_remote_set_log_url configures for the text.
// With no text: the "log_server_url" option, else the built-in server, but
// nothing (an empty URL) when "pbx_ip" was given.
void logging_remote_log_url(const char *text, char *url, size_t size);
// The name of the interface that carries the route to the address; false
// when the kernel has none.
bool logging_route_interface(const qz_sock_addr *address, char *name, size_t size);

// ---- helpers

// The character of a keypad input code, or an empty text.
void input_to_str(uint32_t code, qz_wchar *text, size_t size);
