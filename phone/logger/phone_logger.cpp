#include "phone/logger/phone_logger.h"

// Stand-in until this module is built: the least that lets the core start.
// It succeeds and ships nothing.

struct phone_logger {
  int unused;
};

phone_logger phlog;
debug_output *phone_logger_debug_output;

error_code phone_logger_initialise(phone_logger *) { return ERROR_SUCCESS; }
void phone_logger_send_log_message(phone_logger *, int, const void *, size_t) {}
void phone_logger_check_queue_is_not_full(phone_logger *) {}
void phone_logger_send_config_log_levels_message(phone_logger *, const char *) {}
void phone_logger_send_user_agent_suffix(phone_logger *, const char *) {}
void phone_logger_send_config_suid_message(phone_logger *, const char *) {}
void phone_logger_send_config_serial_message(phone_logger *, const char *) {}
void phone_logger_send_config_mac_message(phone_logger *, const uint8_t *) {}
void phone_logger_send_config_rate_limit(phone_logger *, uint32_t, uint32_t) {}
void phone_logger_send_config_server_url(phone_logger *, const char *) {}
void phone_logger_send_proxy_settings(phone_logger *, const phone_logger_proxy_settings *) {}
void phone_logger_send_config_message_wait_ms(phone_logger *, int) {}
