#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/log_record.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/debugupload/debug_upload.h"
#include "phone/common/logging/logging.h"
#include "phone/common/networking/networking.h"
#include "phone/logger/phone_logger.h"

namespace {

const char default_log_url[] = "https://log.quorvane.com/log";
bool remote_logging;

long phone_remote_log_writer(void *, const void *bytes, size_t length) {
  phone_logger_send_log_message(&phlog, 0, bytes, length);
  return static_cast<long>(length);
}

bool link_local(const qz_sock_addr *a) {
  if (qz_sock_addr_get_family(a) != AF_INET6) return false;
  const uint8_t *b = qz_sock_addr_get_addr6(a);
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

}  // namespace

debug_output *logging_remote_start(const char *levels) {
  error_code err = phone_logger_initialise(&phlog);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PHONE, "Remote logger initialiation failed: %p{error}", &err);
    return nullptr;
  }
  remote_logging = true;
  debug_output *output = debug_output_open_binary("Remote logging pipe", phone_remote_log_writer, nullptr);
  if (output) phone_logger_feed_output(&phlog, output, levels);
  return output;
}

void logging_remote_device_debug(int channel, uint8_t *record, size_t length) {
  if (!remote_logging) return;
  timeval now;
  time_get_timeval_utc(&now);
  if (debug_binary_modify_time(record, length, &now) == ERROR_SUCCESS)
    phone_logger_send_log_message(&phlog, channel, record, length);
}

void logging_remote_log_url(const char *text, char *url, size_t size) {
  if (!text && opt_log_server_url && *opt_log_server_url) {
    QZ_INFO(DEBUG_PHONE, "Defaulting remote logging URL to %s", opt_log_server_url);
    snprintf(url, size, "%s", opt_log_server_url);
    return;
  }
  // A core pointed at one service address reaches no other server by a
  // name of its own: no URL, nothing is posted.
  if (!text && cmdline_option_specified("pbx_ip")) {
    QZ_INFO(DEBUG_PHONE, "No remote logging: the built-in %s is not contacted", default_log_url);
    if (size) url[0] = 0;
    return;
  }
  if (!text) {
    QZ_INFO(DEBUG_PHONE, "Defaulting remote logging URL to %s", default_log_url);
    snprintf(url, size, "%s", default_log_url);
    return;
  }
  qz_sock_addr a;
  if (qz_sock_addr_parse_str_ext(&a, text, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
    QZ_INFO(DEBUG_PHONE, "Remote logging to %s", text);
    snprintf(url, size, "%s", text);
    return;
  }
  if (link_local(&a)) {
    // A link-local address means nothing without the link it is on: the
    // one the kernel would send through.
    char zone[64] = "";
    if (!logging_route_interface(&a, zone, sizeof zone))
      snprintf(zone, sizeof zone, "%s", networking_get_interface());
    if (zone[0])
      qz_sprintf(url, size, "https://[%p{qz_sock_addr:ip}%%%s]/log", &a, zone);
    else
      qz_sprintf(url, size, "https://[%p{qz_sock_addr:ip}]/log", &a);
  } else if (qz_sock_addr_get_family(&a) == AF_INET6) {
    qz_sprintf(url, size, "https://[%p{qz_sock_addr:ip}]/log", &a);
  } else {
    qz_sprintf(url, size, "https://%p{qz_sock_addr:ip}/log", &a);
  }
  QZ_INFO(DEBUG_PHONE, "Modifying remote logging to %s", url);
}

void logging_remote_set_log_url(const char *text) {
  if (!remote_logging) return;
  char url[1024];
  logging_remote_log_url(text, url, sizeof url);
  phone_logger_send_config_server_url(&phlog, url);
}

void logging_remote_set_proxy(const phone_logger_proxy_settings *settings) {
  if (remote_logging) phone_logger_send_proxy_settings(&phlog, settings);
}

void logging_remote_set_suid(const char *text) {
  if (remote_logging) phone_logger_send_config_suid_message(&phlog, text);
}

void logging_remote_set_serial(const char *text) {
  if (remote_logging) phone_logger_send_config_serial_message(&phlog, text);
}

void logging_remote_set_log_levels_string(const char *text) {
  if (remote_logging) phone_logger_send_config_log_levels_message(&phlog, text);
}

void logging_remote_set_mac(const uint8_t mac[6]) {
  if (remote_logging) phone_logger_send_config_mac_message(&phlog, mac);
}

void logging_remote_set_message_wait_ms(int ms) {
  if (remote_logging) phone_logger_send_config_message_wait_ms(&phlog, ms);
}

void logging_remote_set_user_agent_suffix(const char *text) {
  if (remote_logging) phone_logger_send_user_agent_suffix(&phlog, text);
}

void logging_remote_set_reduced_logging(bool on) {
  if (!remote_logging) return;
  if (on) {
    debug_upload_pause();
    phone_logger_send_config_rate_limit(&phlog, 10000, 500);
  } else {
    debug_upload_unpause();
    phone_logger_send_config_rate_limit(&phlog, 50000, 1000);
  }
}

void logging_remote_ping() {
  if (remote_logging) phone_logger_check_queue_is_not_full(&phlog);
}
