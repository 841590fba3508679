// The network options: checked as a whole, then applied together.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model_settings.h"

namespace {

// Hands the text on as it is for the %ls arguments; nothing is converted or copied.
const wchar_t *wide(const qz_wchar *text) { return reinterpret_cast<const wchar_t *>(text); }

bool is_hex(qz_wchar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepts: anything outside the first two ranges is taken as 'A'
// to 'F'.
int hex_value(qz_wchar c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// The address comes out in network byte order, so the range checks below start with ntohl.
bool parse_ipv4(const qz_wchar *text, uint32_t *out) { return qz_wchar_inet_pton(AF_INET, text, out) == 1; }

// Usable as a host, gateway or server address.
bool host_address_ok(uint32_t net) {
  uint32_t a = ntohl(net);
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  if (a >> 24 == 127) return false;
  return !(a >> 24 >= 224 && a >> 24 <= 239);
}

bool netmask_ok(uint32_t net) {
  uint32_t m = ntohl(net);
  if (m == 0 || m == 0xFFFFFFFFu) return false;
  return (~m & (~m + 1)) == 0;  // the host part is a run of low ones
}

bool given(const qz_wchar *text) { return text && text[0]; }

// A text left out (null or empty) passes and leaves *out alone, so the caller's current value
// stands. A refused address may already have overwritten *out, so callers pass working copies.
bool check_host(const qz_wchar *text, uint32_t *out, const char *format, char *error, size_t size) {
  if (!given(text)) return true;
  if (parse_ipv4(text, out) && host_address_ok(*out)) return true;
  qz_sprintf(error, size, format, wide(text));
  return false;
}

}  // namespace

bool model_settings_zel_mac_valid(const qz_wchar *text) {
  if (!text) return false;
  // Twelve hex digits with colons at 2, 5, 8, 11 and 14. The terminator is neither, so a short
  // text fails there and is not read past its end.
  for (int i = 0; i < 17; i++) {
    bool colon = i % 3 == 2;
    if (colon ? text[i] != ':' : !is_hex(text[i])) return false;
  }
  return text[17] == 0;
}

// Returns true only when the options changed. False with an error text means a refused value;
// false with an empty error means everything was valid but equal to what is stored.
bool model_settings_set_network(bool dhcp, bool auto_discovery, const qz_wchar *static_ip,
                                const qz_wchar *netmask, const qz_wchar *gateway, const qz_wchar *nameserver,
                                const qz_wchar *provisioning_ip, const qz_wchar *zel_mac, uint32_t net_port_speed,
                                uint32_t pc_port_speed, char *error, size_t error_size) {
  model_local_settings_t &l = model_get_phone()->local;
  // The checks work on copies that start from the stored values, so an option left out is judged
  // with its present value and a refusal leaves the settings untouched.
  uint32_t ip = l.static_ip, mask = l.netmask, gw = l.gateway, ns = l.nameserver, prov = l.provisioning_ip;
  uint8_t mac[6];
  std::memcpy(mac, l.zel_mac, sizeof mac);
  if (error_size) error[0] = 0;
  if (!dhcp) {
    if (!check_host(static_ip, &ip, "Static IP is not valid (%ls)", error, error_size)) return false;
    if (given(netmask) && !(parse_ipv4(netmask, &mask) && netmask_ok(mask))) {
      qz_sprintf(error, error_size, "Static netmask address is not valid (%ls)", wide(netmask));
      return false;
    }
    if (!check_host(gateway, &gw, "Static gateway is not valid (%ls)", error, error_size)) return false;
    if (!check_host(nameserver, &ns, "Static nameserver is not valid (%ls)", error, error_size)) return false;
    if ((ip | mask) == 0xFFFFFFFFu) {
      qz_sprintf(error, error_size, "Static IP is the subnet broadcast address (ip=0x%8.8X, netmask=0x%8.8X)",
                 ntohl(ip), ntohl(mask));
      return false;
    }
    if ((ip & mask) != (gw & mask)) {
      qz_wchar ip_text[16] = {}, gw_text[16] = {}, mask_text[16] = {};
      qz_wchar_inet_ntop(AF_INET, &ip, ip_text, 16);
      qz_wchar_inet_ntop(AF_INET, &gw, gw_text, 16);
      qz_wchar_inet_ntop(AF_INET, &mask, mask_text, 16);
      qz_sprintf(error, error_size, "IP and gateway are not on the same subnet (ip=%ls, gateway=%ls, netmask=%ls)",
                 wide(ip_text), wide(gw_text), wide(mask_text));
      return false;
    }
  }
  if (!auto_discovery) {
    if (given(provisioning_ip) && given(zel_mac)) {
      qz_sprintf(error, error_size, "Invalid to set both IP and zel MAC (ip=%ls, mac=%ls)", wide(provisioning_ip),
                 wide(zel_mac));
      return false;
    }
    if (!check_host(provisioning_ip, &prov, "Static provisioning server IP is not valid (%ls)", error, error_size))
      return false;
    if (given(zel_mac)) {
      if (!model_settings_zel_mac_valid(zel_mac)) {
        qz_sprintf(error, error_size, "MAC address is not valid (%ls)", wide(zel_mac));
        return false;
      }
      for (int i = 0; i < 6; i++)
        mac[i] = static_cast<uint8_t>(hex_value(zel_mac[3 * i]) << 4 | hex_value(zel_mac[3 * i + 1]));
      // check_host refuses all ones as a typed address, so this value marks a server named by its
      // MAC.
      prov = 0xFFFFFFFFu;
    }
  }
  // Both speeds must be 0 to 5, and are checked before the first write to the settings.
  if (net_port_speed >= 6) {
    qz_sprintf(error, error_size, "net port speed is not valid");
    return false;
  }
  if (pc_port_speed >= 6) {
    qz_sprintf(error, error_size, "pc port speed is not valid");
    return false;
  }
  model_local_settings_t before = l;
  // Under DHCP the static values stay as they were; auto discovery spares the provisioning values
  // likewise.
  if (!dhcp) {
    l.static_ip = ip;
    l.netmask = mask;
    l.gateway = gw;
    l.nameserver = ns;
  }
  if (!auto_discovery) {
    l.provisioning_ip = prov;
    std::memcpy(l.zel_mac, mac, sizeof mac);
  }
  l.dhcp = dhcp;
  l.auto_discovery = auto_discovery;
  l.net_port_speed = net_port_speed;
  l.pc_port_speed = pc_port_speed;
  if (error_size) error[0] = 0;
  // Setting the same options again must not push an update.
  if (std::memcmp(&before, &l, sizeof l) == 0) return false;
  state_update_push_by_type(STATE_TYPE_OPTIONS);
  return true;
}
