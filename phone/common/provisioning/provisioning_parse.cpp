/*
 * Takes apart the configuration server's JSON reply and stores what the phone needs from it.
 * parse_response() is the entry: it updates the OCR hosts, then stops early for a redirect or a
 * recovery, and otherwise reads the STBC addresses, white-label data, log server and tunnel
 * settings in turn. Results land in the three state records below and in the phone model, and the
 * connection controller gets a copy only when the whole reply was accepted. Missing STBC addresses
 * or bad tunnel settings fail the reply; problems in the OCR, white-label or log server parts are
 * only logged.
 */
#include "phone/common/provisioning/provisioning_parse.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/networking/networking.h"
#include "phone/common/provisioning/provisioning_neighbours.h"

// These outlive a single reply. A redirect returns before they are touched, so they then still
// hold what an earlier reply left.
stbc_state_t stbc_state;
recovery_state_t recovery_state;
white_label_state_t white_label_state;

namespace {

constexpr size_t OCR_HOSTS = MODEL_OCR_HOSTS;
constexpr size_t OCR_HOST_MAX = MODEL_OCR_HOST_SIZE - 1;
constexpr size_t URL_MAX = 1024;
constexpr size_t ADDRS_MAX = 10;

white_label_cache_t white_label_cache;

// Returns null both for a missing member and for one that is not a string, so callers cannot tell
// the two apart.
const char *string_member(const arbitree_node *root, const char *name) {
  arbitree_node *n = nullptr;
  if (arbitree_find_in_object_with_type(root, &n, name, ARBITREE_STRING) != ERROR_SUCCESS) return nullptr;
  return arbitree_get_string(n);
}

// Accepts only a full dotted address and gives it in network byte order. On failure the output is
// left untouched.
bool parse_ipv4(const char *text, uint32_t *out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// All or nothing: every check and every address must pass before the cached hosts are replaced, so
// one bad entry leaves the earlier list in use. Failure here does not fail the reply.
void parse_ocr(const arbitree_node *root) {
  arbitree_node *ips = nullptr;
  const char *host = string_member(root, "ocr_host");
  if (arbitree_find_in_object_with_type(root, &ips, "ocr_ips", ARBITREE_ARRAY) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "No OCR ips provided by config server");
    return;
  }
  if (!host) {
    QZ_WARN(DEBUG_PASTA, "No OCR host provided by config server");
    return;
  }
  uint32_t count = 0;
  arbitree_array_size(ips, &count);
  if (count == 0) {
    QZ_WARN(DEBUG_PASTA, "OCR ips list provided by config server is empty");
    return;
  }
  size_t host_length = strlen(host);
  if (host_length > OCR_HOST_MAX) {
    QZ_WARN(DEBUG_PASTA, "OCR host name invalid (too long: %zu > %zu)", host_length, OCR_HOST_MAX);
    return;
  }
  // The count is cut before the loop, so entries past the limit are not even parsed and cannot
  // spoil the list.
  if (count > OCR_HOSTS) {
    QZ_WARN(DEBUG_PASTA, "OCR ips list too long; will be truncated (%u > %zu)", count, OCR_HOSTS);
    count = OCR_HOSTS;
  }
  qz_sock_addr addresses[OCR_HOSTS];
  // Zeroing the whole array gives padding bytes a known value too, which matters because the
  // arrays are compared with memcmp below. Slots beyond the count stay cleared.
  memset(addresses, 0, sizeof(addresses));
  for (uint32_t i = 0; i < OCR_HOSTS; i++) qz_sock_addr_clear(&addresses[i]);
  for (uint32_t i = 0; i < count; i++) {
    arbitree_node *e = nullptr;
    arbitree_index_in_array(ips, &e, i);
    const char *text = arbitree_get_type(e) == ARBITREE_STRING ? arbitree_get_string(e) : nullptr;
    if (!text || qz_sock_addr_parse_str_ext(&addresses[i], text, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_PASTA, "Invalid OCR ip (%s)", text ? text : "");
      return;
    }
  }
  model_local_settings_t &l = model_get_phone()->local;
  // An unchanged list returns here and spares a write to storage on each reply.
  if (strcmp(l.ocr_host, host) == 0 && memcmp(l.ocr_hosts, addresses, sizeof(addresses)) == 0) return;
  QZ_INFO(DEBUG_PASTA, "Update cache of OCR hostname/IPs");
  memcpy(l.ocr_host, host, host_length + 1);
  memcpy(l.ocr_hosts, addresses, sizeof(addresses));
  model_settings_save_to_mmc();
}

void parse_recovery(const arbitree_node *root) {
  // Cleared before the early return, so a recovery from an earlier reply cannot stay valid.
  memset(&recovery_state, 0, sizeof(recovery_state));
  if (!model_get_phone()->recovery_chunk) return;
  const char *ip = string_member(root, "recovery_ip");
  const char *host = string_member(root, "recovery_host");
  const char *file = string_member(root, "recovery_file");
  // All three fields are checked even after one fails, so the log names each problem at once. Any
  // failure leaves the record zeroed.
  bool good = true;
  uint32_t address = 0;
  if (!ip) {
    QZ_WARN(DEBUG_PASTA, "No recovery ip provided by config server");
    good = false;
  } else if (!parse_ipv4(ip, &address)) {
    QZ_WARN(DEBUG_PASTA, "Invalid recovery ip (%s)", ip);
    good = false;
  }
  if (!host) {
    QZ_WARN(DEBUG_PASTA, "No recovery host provided by config server");
    good = false;
  } else if (strlen(host) >= RECOVERY_TEXT_SIZE) {
    QZ_WARN(DEBUG_PASTA, "Recovery host is longer than expected (len=%zu)", strlen(host));
    good = false;
  }
  if (!file) {
    QZ_WARN(DEBUG_PASTA, "No recovery file provided by config server");
    good = false;
  } else if (strlen(file) >= RECOVERY_TEXT_SIZE) {
    QZ_WARN(DEBUG_PASTA, "Recovery file is longer than expected (len=%zu)", strlen(file));
    good = false;
  }
  if (!good) return;
  recovery_state.ip = address;
  qz_sprintf(recovery_state.host, sizeof(recovery_state.host), "%s", host);
  qz_sprintf(recovery_state.file, sizeof(recovery_state.file), "%s", file);
  QZ_INFO(DEBUG_PASTA, "Recovering using config server result (%p{ip}, %s)", &recovery_state.ip, host);
  // Set last, because the getters at the end hand out the other fields only when this is true.
  recovery_state.valid = true;
}

// Checks only the name's length; the caller must make sure there is a free entry. A name of
// exactly STBC_NAME_SIZE characters is refused, as its terminator would not fit.
bool add_stbc(const char *text, stbc_kind kind) {
  if (strlen(text) >= STBC_NAME_SIZE) {
    QZ_WARN(DEBUG_PASTA, "Ignoring \"addrs\" element: name too long (%zu)", strlen(text));
    return false;
  }
  stbc_entry &e = stbc_state.entries[stbc_state.count++];
  memcpy(e.name, text, strlen(text) + 1);
  e.kind = kind;
  return true;
}

// Takes at most one name from each element, preferring ipv4, then ipv6, then dns. A malformed
// address is logged and the next kind is tried, so an element with a bad ipv4 and a usable dns
// name still counts.
bool parse_stbc(const arbitree_node *root) {
  arbitree_node *addrs = nullptr;
  error_code err = arbitree_find_in_object_with_type(root, &addrs, "addrs", ARBITREE_ARRAY);
  if (err == ERROR_NOT_FOUND) {
    QZ_WARN(DEBUG_PASTA, "Failed to find JSON field \"%s\"", "addrs");
    return false;
  }
  if (err) {
    QZ_WARN(DEBUG_PASTA, "JSON field \"%s\" has incorrect type", "addrs");
    return false;
  }
  stbc_state.count = 0;
  arbitree_node *e = nullptr;
  int index = 0;
  while (arbitree_iterate_array(addrs, &e) == ERROR_SUCCESS) {
    // This test comes before the limit below, so an element of the wrong type fails the reply even
    // after ten good ones.
    if (arbitree_get_type(e) != ARBITREE_OBJECT) {
      QZ_WARN(DEBUG_PASTA, "Unexpected \"addrs\" format (array index %d)", index);
      return false;
    }
    // Extra elements are skipped, not treated as an error; the first ten in the list win.
    if (stbc_state.count >= ADDRS_MAX) {
      QZ_WARN(DEBUG_PASTA, "Ignoring \"addrs\" element (array index %d): more than %zu", index, ADDRS_MAX);
      index++;
      continue;
    }
    bool failed = false, added = false;
    const char *v4 = string_member(e, "ipv4");
    uint32_t a4 = 0;
    if (v4) {
      if (parse_ipv4(v4, &a4)) {
        added = add_stbc(v4, STBC_IPV4);
      } else {
        QZ_WARN(DEBUG_PASTA, "Provisioning server returned invalid ipv4 address (%s)", v4);
        failed = true;
      }
    }
    const char *v6 = added ? nullptr : string_member(e, "ipv6");
    if (v6) {
      qz_sock_addr a;
      if (qz_sock_addr_parse_str_ext(&a, v6, QZ_SOCK_ADDR_PARSE_NO_PORT) == ERROR_SUCCESS) {
        added = add_stbc(v6, STBC_ADDRESS);
      } else {
        QZ_WARN(DEBUG_PASTA, "Provisioning server returned invalid ipv6 address (%s)", v6);
        failed = true;
      }
    }
    const char *dns = added ? nullptr : string_member(e, "dns");
    if (dns) {
      added = add_stbc(dns, STBC_DNS);
      failed = failed || !added;
    }
    // Logged only when the element had none of the three fields, since a malformed one was already
    // reported.
    if (!added && !failed) QZ_WARN(DEBUG_PASTA, "Ignoring \"addrs\" element");
    index++;
  }
  // Reached for an empty array as well as for one whose elements were all rejected.
  if (stbc_state.count == 0) {
    QZ_WARN(DEBUG_PASTA, "Provisioning server did not return a useful response");
    return false;
  }
  return true;
}

// Takes either letter case: 'b' gives 1 + 10 = 11. The output is not written for any other
// character.
bool hex_digit(char c, uint8_t *out) {
  if (c >= '0' && c <= '9') *out = static_cast<uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f') *out = static_cast<uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *out = static_cast<uint8_t>(c - 'A' + 10);
  else return false;
  return true;
}

void parse_white_label(const arbitree_node *root) {
  // Any return before the end leaves the white-label data switched off, without failing the reply.
  white_label_state.valid = false;
  const char *url = string_member(root, "white_labeling");
  if (!url) return;
  size_t length = strlen(url);
  if (length >= URL_MAX) {
    QZ_WARN(DEBUG_PASTA, "White label URL is longer than expected (len=%zu)", length);
    return;
  }
  const char *host = url + 8;
  const char *slash = strncmp(url, "https://", 8) == 0 ? strchr(host, '/') : nullptr;
  // A path that would not fit its 511 characters is refused, not cut.
  if (!slash || strlen(slash + 1) >= WHITE_LABEL_PATH_SIZE) {
    QZ_WARN(DEBUG_PASTA, "Invalid white label URL (%s)", url);
    return;
  }
  // Cannot overflow: the URL is shorter than this buffer, and the host is only a part of it.
  char host_text[URL_MAX];
  size_t host_length = static_cast<size_t>(slash - host);
  memcpy(host_text, host, host_length);
  host_text[host_length] = '\0';
  // An IPv6 literal comes in brackets.
  char *h = host_text;
  // The brackets belong to the URL syntax, not to the address, so the parser gets the text between
  // them.
  if (h[0] == '[' && host_length > 1 && h[host_length - 1] == ']') {
    h[host_length - 1] = '\0';
    h++;
  }
  qz_sock_addr address;
  // The host must be a literal address; the download then goes to port 443 at that address.
  if (qz_sock_addr_parse_str_ext(&address, h, QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Invalid white label url - inet_pton() failed (%s)", url);
    return;
  }
  qz_sock_addr_set_port(&address, 443);
  provisioning_scope_link_local(&address);
  const char *hash = string_member(root, "white_labeling_md5");
  if (!hash) {
    QZ_WARN(DEBUG_PASTA, "No white_labeling_md5 in config server response");
    return;
  }
  // An MD5 digest is 16 bytes, written as two hex digits each.
  if (strlen(hash) != 32) {
    QZ_WARN(DEBUG_PASTA, "White labelling hash has unexpected size (%zu)", strlen(hash));
    return;
  }
  uint8_t md5[MD5_DIGEST_SIZE];
  for (size_t i = 0; i < MD5_DIGEST_SIZE; i++) {
    uint8_t hi = 0, lo = 0;
    if (!hex_digit(hash[2 * i], &hi) || !hex_digit(hash[2 * i + 1], &lo)) {
      QZ_WARN(DEBUG_PASTA, "White labelling hash is invalid (%c%c)", hash[2 * i], hash[2 * i + 1]);
      return;
    }
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    md5[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The record is filled only after every check has passed, so it never mixes an old address with
  // a new hash.
  white_label_state.address = address;
  memcpy(white_label_state.path, slash + 1, strlen(slash + 1) + 1);
  memcpy(white_label_state.md5, md5, sizeof(md5));
  QZ_INFO(DEBUG_PASTA, "Received white label info (%p{qz_sock_addr:ip}/%s, hash=%s)", &address, white_label_state.path,
          hash);
  white_label_state.valid = true;
}

// Uses just the first URL of the list. If the list is missing or empty, or that entry is not a
// string or is too long, remote logging gets a null URL; the connection controller's cached one is
// then not updated.
void parse_log_server(const arbitree_node *root) {
  arbitree_node *urls = nullptr, *first = nullptr;
  if (arbitree_find_in_object_with_type(root, &urls, "log_server_urls", ARBITREE_ARRAY) == ERROR_SUCCESS &&
      arbitree_index_in_array(urls, &first, 0) == ERROR_SUCCESS && arbitree_get_type(first) == ARBITREE_STRING) {
    const char *url = arbitree_get_string(first);
    if (strlen(url) < URL_MAX) {
      controller_connection_cache_log_server_url(url);
      logging_remote_set_log_url(url);
      return;
    }
    QZ_WARN(DEBUG_PASTA, "Logging URL is longer than expected (len=%zu)", strlen(url));
  }
  logging_remote_set_log_url(nullptr);
}

// Adds a port to one transport's list and notes the transport in the order record. Duplicates and
// ports beyond 16 are logged and skipped, which does not fail the reply.
void add_port(tunnel_port_setting *list, const char *protocol, uint16_t port, int64_t transport,
              tunnel_selector *record) {
  for (int32_t i = 0; i < list->count; i++) {
    if (list->ports[i] == port) {
      QZ_WARN(DEBUG_PASTA, "Ignoring port - duplicate (%s, %u)", protocol, port);
      return;
    }
  }
  if (list->count >= 16) {
    QZ_WARN(DEBUG_PASTA, "Ignoring port - too many ports (%s, %u)", protocol, port);
    return;
  }
  list->ports[list->count++] = port;
  // The count is 1 only right after a list's first port, so each transport enters the order once,
  // by first appearance. For example udp 500, tcp 443, udp 123 gives the order 1, 3.
  if (list->count == 1 && record->count < 7) record->order[record->count++] = transport;
}

// Hands the accepted results to the connection controller. An entry with a DNS name has no address
// yet, but keeps a cleared slot so that positions still match stbc_state.
void cache_results() {
  model_phone_t *phone = model_get_phone();
  qz_sock_addr addresses[STBC_ENTRIES];
  uint32_t count = 0;
  for (uint32_t i = 0; i < stbc_state.count; i++) {
    qz_sock_addr_clear(&addresses[count]);
    if (stbc_state.entries[i].kind != STBC_DNS)
      qz_sock_addr_parse_str_ext(&addresses[count], stbc_state.entries[i].name, QZ_SOCK_ADDR_PARSE_NO_PORT);
    count++;
  }
  // The connection controller keeps eight.
  if (count > SETTINGS_CONNECTION_STBC_ADDRS) count = SETTINGS_CONNECTION_STBC_ADDRS;
  controller_connection_cache_provisioning_server_results(addresses, count, &phone->tunnel, phone->tunnel_keepalive_interval,
                                                          phone->tunnel_tos);
}

}  // namespace

white_label_cache_t *provisioning_white_label_cache() { return &white_label_cache; }

// A link-local IPv6 address means something only on a given interface, so it needs that
// interface's scope id before it can be used. Other addresses are left as they are.
void provisioning_scope_link_local(qz_sock_addr *address) {
  if (qz_sock_addr_get_family(address) != AF_INET6) return;
  const uint8_t *a6 = qz_sock_addr_get_addr6(address);
  // Matches fe80::/10: the first byte is 0xFE and the top two bits of the second are 10. A second
  // byte of 0xBF masks to 0x80 and passes; 0xC0 does not.
  if (a6[0] != 0xFE || (a6[1] & 0xC0) != 0x80) return;
  // Works on a copy, since the address is rebuilt in place from it.
  sockaddr_in6 in6 = *qz_sock_addr_get_v6(address);
  in6.sin6_scope_id = qz_sock_addr_scope_id(networking_get_interface());
  qz_sock_addr_construct_v6(address, &in6);
}

// True means the redirect has settled the reply and result is set, even if it is set to failed.
// False means there is no usable redirect and the caller goes on parsing; result is then
// untouched.
bool redirection_response(const arbitree_node *root, provisioning_reply *result) {
  arbitree_node *redirect = nullptr;
  if (arbitree_find_in_object_with_type(root, &redirect, "redirect", ARBITREE_OBJECT) != ERROR_SUCCESS) return false;
  const char *type = string_member(redirect, "type");
  if (!type) {
    QZ_WARN(DEBUG_PASTA, "Found redirect node, but no type field!");
    return false;
  }
  const char *address = string_member(redirect, "address");
  if (!address) {
    QZ_WARN(DEBUG_PASTA, "Found redirect node, but no address field!");
    return false;
  }
  if (strcmp(type, "dns") == 0) {
    QZ_INFO(DEBUG_PASTA, "Provisioning server issued redirect to %s", address);
    provisioning_redirect_to_name(address);
    // Cleared as in provisioning_pasta_email() when it switches to another server by name; a
    // redirect to an address leaves it alone.
    model_get_phone()->provisioning_value = 0;
    *result = PROVISIONING_REPLY_REDIRECT_NAME;
    return true;
  }
  if (strcmp(type, "ipv4") == 0) {
    QZ_INFO(DEBUG_PASTA, "Provisioning server issued redirect to %s", address);
    uint32_t a4 = 0;
    // A redirect with a bad address still claims the reply, so the rest is not parsed as if no
    // redirect had been sent.
    if (!parse_ipv4(address, &a4)) {
      QZ_WARN(DEBUG_PASTA, "inet_pton() failed to convert redirect target");
      *result = PROVISIONING_REPLY_FAILED;
      return true;
    }
    qz_sock_addr target;
    qz_sock_addr_construct_addr4_port(&target, a4, 443);
    provisioning_redirect_to_address(&target);
    *result = PROVISIONING_REPLY_REDIRECT_ADDRESS;
    return true;
  }
  QZ_WARN(DEBUG_PASTA, "Found redirect node, but invalid 'type' field (%s)", type);
  return false;
}

// Writes straight into the phone model, starting from a zeroed record. The defaults apply only
// when the tunnel_settings array is missing or of another type; an array with a malformed element
// fails, and the model then keeps whatever was read up to there.
bool provisioning_parse_tunnel_settings(const arbitree_node *root) {
  model_phone_t *phone = model_get_phone();
  tunnel_selector &record = phone->tunnel;
  memset(&record, 0, sizeof(record));
  phone->tunnel_keepalive_interval = 4;
  phone->tunnel_tos = 0;
  arbitree_node *n = nullptr;
  if (arbitree_find_in_object_with_type(root, &n, "tunnel_keepalive", ARBITREE_INTEGER) == ERROR_SUCCESS)
    phone->tunnel_keepalive_interval = static_cast<int32_t>(arbitree_get_integer(n));
  else
    QZ_INFO(DEBUG_PASTA, "No tunnel_keepalive found, using default (%i)", static_cast<int>(phone->tunnel_keepalive_interval));
  // The value is only logged: tunnel_tos stays at the 0 set above.
  if (arbitree_find_in_object_with_type(root, &n, "tunnel_dscp", ARBITREE_INTEGER) == ERROR_SUCCESS)
    QZ_WARN(DEBUG_PASTA, "Found unsupported tunnel_dscp setting (0x%x)", static_cast<unsigned>(arbitree_get_integer(n)));
  arbitree_node *settings = nullptr;
  if (arbitree_find_in_object_with_type(root, &settings, "tunnel_settings", ARBITREE_ARRAY) != ERROR_SUCCESS) {
    QZ_INFO(DEBUG_PASTA, "No tunnel_settings found, using defaults");
    const uint16_t udp[] = {24704, 3478, 1194, 500, 123};
    for (uint16_t p : udp) record.ports.udp.ports[record.ports.udp.count++] = p;
    record.ports.real_tcp.ports[record.ports.real_tcp.count++] = 443;
    // The first two are the numbers add_port() is given for udp and tcp, so by default udp comes
    // before tcp.
    record.order[0] = 1;
    record.order[1] = 3;
    record.order[2] = 0;
    record.count = 3;
    return true;
  }
  arbitree_node *e = nullptr;
  int i = 0;
  while (arbitree_iterate_array(settings, &e) == ERROR_SUCCESS) {
    if (arbitree_get_type(e) != ARBITREE_OBJECT) {
      QZ_WARN(DEBUG_PASTA, "Unexpected \"tunnel_settings\" format (%i)", i);
      return false;
    }
    arbitree_node *p = nullptr, *port_node = nullptr;
    if (arbitree_find_in_object_with_type(e, &p, "protocol", ARBITREE_STRING) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_PASTA, "Invalid \"tunnel_settings\" object: missing protocol (%i)", i);
      return false;
    }
    if (arbitree_find_in_object_with_type(e, &port_node, "port", ARBITREE_INTEGER) != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_PASTA, "Invalid \"tunnel_settings\" object: missing port (%i)", i);
      return false;
    }
    char protocol[255];
    arbitree_copy_string(p, protocol, sizeof(protocol));
    // Only the low 16 bits are kept, so 65536 becomes 0 and is refused by the next check.
    auto port = static_cast<uint16_t>(arbitree_get_integer(port_node) & 0xFFFF);
    if (port == 0) {
      QZ_WARN(DEBUG_PASTA, "Invalid \"tunnel_settings\" port (%i, port=%u)", i, port);
      return false;
    }
    // An unknown protocol is skipped, not fatal, so a server can list newer ones. If no known one
    // remains, the check after the loop fails the reply.
    if (strcmp(protocol, "udp") == 0)
      add_port(&record.ports.udp, protocol, port, 1, &record);
    else if (strcmp(protocol, "tcp") == 0)
      add_port(&record.ports.real_tcp, protocol, port, 3, &record);
    else
      QZ_WARN(DEBUG_PASTA, "Ignoring unknown protocol (%s)", protocol);
    i++;
  }
  if (record.ports.udp.count == 0 && record.ports.fake_tcp.count == 0 && record.ports.real_tcp.count == 0) {
    QZ_WARN(DEBUG_PASTA, "Invalid \"tunnel_settings\" - no valid ports specified");
    return false;
  }
  return true;
}

// The order of the steps carries meaning. OCR hosts come first so that they are refreshed even by
// a reply that only redirects; a redirect outranks a recovery, and a recovery outranks the
// ordinary settings.
provisioning_reply parse_response(const arbitree_node *root) {
  if (!root || arbitree_get_type(root) != ARBITREE_OBJECT) {
    // The type is logged as -1 when there is no tree at all.
    QZ_WARN(DEBUG_PASTA, "Unexpected JSON response (not an object: type=%d)", root ? arbitree_get_type(root) : -1);
    return PROVISIONING_REPLY_FAILED;
  }
  parse_ocr(root);
  provisioning_reply result = PROVISIONING_REPLY_FAILED;
  if (redirection_response(root, &result)) return result;
  parse_recovery(root);
  // A recovery reply needs no STBC addresses, so it must return before their absence would fail
  // it.
  if (recovery_state.valid) return PROVISIONING_REPLY_RECOVERY;
  if (!parse_stbc(root)) return PROVISIONING_REPLY_FAILED;
  parse_white_label(root);
  parse_log_server(root);
  if (!provisioning_parse_tunnel_settings(root)) return PROVISIONING_REPLY_FAILED;
  const model_phone_t *phone = model_get_phone();
  QZ_INFO(DEBUG_PASTA, "Tunnel settings: %d transports, %d UDP and %d TCP ports, keepalive %d",
          static_cast<int>(phone->tunnel.count), static_cast<int>(phone->tunnel.ports.udp.count),
          static_cast<int>(phone->tunnel.ports.real_tcp.count), static_cast<int>(phone->tunnel_keepalive_interval));
  // Comes after the last check, so a reply refused halfway does not replace the results the
  // connection controller has cached.
  cache_results();
  return PROVISIONING_REPLY_OK;
}

bool provisioning_have_recovery_url() { return recovery_state.valid; }
// Without a valid recovery the address reads as all ones and the two texts below as empty, never
// null, so callers should ask provisioning_have_recovery_url() first.
uint32_t provisioning_get_recovery_ip() { return recovery_state.valid ? recovery_state.ip : 0xFFFFFFFFu; }
const char *provisioning_get_recovery_host() { return recovery_state.valid ? recovery_state.host : ""; }
const char *provisioning_get_recovery_file() { return recovery_state.valid ? recovery_state.file : ""; }
