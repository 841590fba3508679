/*
 * Turns the text of a configuration reply into a kind and a filled upgrade_reply. A redirect and
 * the status words are tested first and return at once; other text is read as key=value pairs.
 * Small helpers each search the whole text for one key, so the order of the pairs does not matter.
 * A missing required key is logged and parsing goes on, so one call reports each of them and may
 * leave the reply partly filled.
 */
#include "phone/common/upgrade/upgrade_reply.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

// The value of key (text up to the next comma), or false when absent.
bool value_of(const char *text, const char *key, char *out, size_t size) {
  // Keys are passed with their "=", which keeps "EVSIPADD=" from matching inside "EVSIPADD6=". A
  // value too long for the buffer is cut to size - 1 characters.
  const char *at = strstr(text, key);
  if (!at) return false;
  at += strlen(key);
  size_t n = strcspn(at, ",");
  if (n >= size) n = size - 1;
  memcpy(out, at, n);
  out[n] = '\0';
  return true;
}

bool number_of(const char *text, const char *key, const char *format, uint32_t *value) {
  char v[64];
  if (!value_of(text, key, v, sizeof v)) return false;
  unsigned parsed;
  if (sscanf(v, format, &parsed) != 1) {
    QZ_WARN(DEBUG_FW, "Invalid int, failed sscanf");
    return false;
  }
  *value = parsed;
  return true;
}

bool ipv4_of(const char *text, const char *key, qz_sock_addr *address) {
  char v[64];
  in_addr a;
  if (!value_of(text, key, v, sizeof v) || inet_pton(AF_INET, v, &a) != 1) return false;
  // s_addr is already in network byte order. The port stays 0 until the caller sets it.
  qz_sock_addr_construct_addr4_port(address, a.s_addr, 0);
  return true;
}

bool ipv6_of(const char *text, const char *key, uint32_t link_scope, qz_sock_addr *address) {
  char v[64];
  uint8_t a[16];
  if (!value_of(text, key, v, sizeof v) || inet_pton(AF_INET6, v, a) != 1) return false;
  uint64_t high = 0, low = 0;
  memcpy(&high, a, 8);
  memcpy(&low, a + 8, 8);
  // Link-local is fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
  // match.
  bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  qz_sock_addr_construct_addr6_port_ext(address, high, low, 0, link_local ? link_scope : 0);
  return true;
}

bool missing(const char *what) {
  QZ_WARN(DEBUG_FW, "Expected to find %s but didn't", what);
  return false;
}

}  // namespace

bool upgrade_reply_seconds(const char *digits, uint32_t *seconds) {
  unsigned value;
  // The digit test refuses blanks and signs, which %u would accept; "-5" would wrap to a huge
  // delay.
  if (*digits < '0' || *digits > '9' || sscanf(digits, "%u", &value) != 1) return false;
  *seconds = value;
  return true;
}

upgrade_reply_kind upgrade_reply_parse(const char *text, uint32_t link_scope, upgrade_reply *reply) {
  *reply = {};
  // Searched for anywhere in the text, so a redirect wins over a RETRY in the same reply.
  if (strstr(text, "EVTFTP=")) {
    if (!ipv4_of(text, "EVTFTP=", &reply->server)) return UPGRADE_REPLY_NEW_SERVER_INVALID;
    qz_sock_addr_set_port(&reply->server, 69);
    return UPGRADE_REPLY_NEW_SERVER;
  }
  if (strncmp(text, "RETRY=", 6) == 0)
    return upgrade_reply_seconds(text + 6, &reply->retry_seconds) ? UPGRADE_REPLY_RETRY : UPGRADE_REPLY_RETRY_INVALID;
  if (strncmp(text, "DEVICE_UNKNOWN", 14) == 0) return UPGRADE_REPLY_DEVICE_UNKNOWN;
  if (strcmp(text, "NO_FIRMWARE_AVAILABLE") == 0) return UPGRADE_REPLY_NO_FIRMWARE;
  if (strcmp(text, "OVER_PROVISIONED") == 0) return UPGRADE_REPLY_OVER_PROVISIONED;

  bool ok = true;
  if (!ipv4_of(text, "EVSIPADD=", &reply->evsip_address) &&
      !ipv6_of(text, "EVSIPADD6=", link_scope, &reply->evsip_address))
    ok = missing("EVSIPADD");
  // 65535 is refused because adding one would wrap to 0 in 16 bits; 5151 becomes 5152.
  uint32_t port = 0;
  // The value names the plain port; signalling listens one above it.
  if (!number_of(text, "EVSIPPORT=", "%u", &port) || port >= 65535) ok = missing("EVSPORT");
  else if (ok) qz_sock_addr_set_port(&reply->evsip_address, static_cast<uint16_t>(port + 1));
  char version[64];
  if (value_of(text, "EVSIP_VERSION=", version, sizeof version) &&
      sscanf(version, "%u.%u", &reply->evsip_major, &reply->evsip_minor) != 2) {
    // "0.x" would have stored the major number before failing, so both are cleared. A bad version
    // does not make the reply incomplete.
    QZ_WARN(DEBUG_FW, "EVSIP version did not parse");
    reply->evsip_major = reply->evsip_minor = 0;
  }
  if (!number_of(text, "FIRMWARE=", "%x", &reply->firmware)) ok = missing("FIRMWARE");
  if (!number_of(text, "FWREVISION=", "%u", &reply->revision)) ok = missing("FWREVISION");
  if (!number_of(text, "FWNEXT=", "%x", &reply->next_firmware)) QZ_DEBUG(DEBUG_FW, "Didn't get FWNEXT");
  if (!number_of(text, "FWNEXTREVISION=", "%u", &reply->next_revision))
    QZ_DEBUG(DEBUG_FW, "Didn't get FWNEXTREVISION");
  return ok ? UPGRADE_REPLY_COMPLETE : UPGRADE_REPLY_INCOMPLETE;
}
