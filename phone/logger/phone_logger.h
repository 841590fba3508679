#pragma once
// The phone logger: log records queued to the "Phone Logger" thread, which
// ships them to the log server.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_sock_addr.h"

struct phone_logger;
extern phone_logger phlog;

// The file-log output, handed over at start-up.
extern debug_output *phone_logger_debug_output;
// The "log_server_url" option: the log server when the service names none.
extern const char *opt_log_server_url;

struct phone_logger_proxy_settings {
  uint32_t type;  // 2: SOCKS
  qz_sock_addr address;
};

error_code phone_logger_initialise(phone_logger *logger);
// The output whose records the logger takes: it gets `levels`, lowered
// wherever the logger would not ship the line anyway.
void phone_logger_feed_output(phone_logger *logger, debug_output *output, const char *levels);
void phone_logger_send_log_message(phone_logger *logger, int source, const void *record, size_t length);
void phone_logger_check_queue_is_not_full(phone_logger *logger);
void phone_logger_send_config_log_levels_message(phone_logger *logger, const char *text);
void phone_logger_send_user_agent_suffix(phone_logger *logger, const char *text);
void phone_logger_send_config_suid_message(phone_logger *logger, const char *text);
void phone_logger_send_config_serial_message(phone_logger *logger, const char *text);
void phone_logger_send_config_mac_message(phone_logger *logger, const uint8_t mac[6]);
void phone_logger_send_config_rate_limit(phone_logger *logger, uint32_t rate, uint32_t chunk);
void phone_logger_send_config_server_url(phone_logger *logger, const char *url);
void phone_logger_send_proxy_settings(phone_logger *logger, const phone_logger_proxy_settings *settings);
void phone_logger_send_config_message_wait_ms(phone_logger *logger, int ms);
