// Who this endpoint is: serial number, model, MAC address and the user agent.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>

#include "base/hash/base64.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/strbuf.h"
#include "base/qzc/os/platform_info.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/os/qz_rand.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/model/model_internal.h"

namespace {

// Zero-filled at start, so an empty first byte means the text is not made yet.
// model_make_user_agent fills it once, and model_get_http_user_agent asserts that this has
// happened.
char user_agent[MODEL_USER_AGENT_SIZE];

// The system's name and version from os-release, and the kernel release.
void system_description(char *out, size_t size) {
  char product[128] = "";
  qz_mac_os_get_product_name(product, sizeof product);
  qz_os_version v;
  qz_mac_os_get_version(&v);
  struct utsname u;
  const char *kernel = uname(&u) == 0 ? u.release : "";
  // An empty result tells the caller that neither a product name nor a kernel release was found.
  if (!product[0] && !kernel[0]) {
    out[0] = 0;
    return;
  }
  std::snprintf(out, size, "%s %d.%d.%d (%s)", product, v.major, v.minor, v.patch, kernel);
}

}  // namespace

// Returns false only for a MAC text that does not parse; by then the serial number, model and
// version fields are already set, but mac_address is untouched.
bool model_read_id(model_phone_t *phone) {
  char mac_text[18] = "00:00:00:00:00:00";
  // Without the option each call draws a new serial of ten characters: one decimal digit and five
  // zero-padded hex digits after the prefix. Draws of 27 and 0x10002A leave 7 and 0x2A, giving
  // FAK370002A.
  if (opt_serial_number && opt_serial_number[0])
    std::snprintf(phone->serial_number, sizeof phone->serial_number, "%s", opt_serial_number);
  else
    std::snprintf(phone->serial_number, sizeof phone->serial_number, "FAK3%1.1u%5.5X", system_rand32() % 10,
                  system_rand32() % 0x100000);
  std::snprintf(phone->model_text, sizeof phone->model_text, "%s", "Quorvane Hollin");
  phone->pbx_device_name = "SOFTCLIENT";
  phone->hw_version_major = MODEL_HW_VERSION_MAJOR;
  phone->hw_version_minor = MODEL_HW_VERSION_MINOR;
  phone->device_model_number = MODEL_DEVICE_MODEL_NUMBER;
  // The buffer holds 17 characters and the terminator, so a longer option is cut. With no option
  // the all-zero default is parsed instead.
  if (opt_mac_address && opt_mac_address[0]) std::snprintf(mac_text, sizeof mac_text, "%s", opt_mac_address);
  unsigned m[6];
  int fields = std::sscanf(mac_text, "%2X:%2X:%2X:%2X:%2X:%2X", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
  // All six fields must convert before any element of m is read: "AA:BB:CC" fills three and is
  // refused.
  if (fields != 6) {
    QZ_ERROR(DEBUG_PHONE, "Invalid MAC address (%s)", mac_text);
    return false;
  }
  for (int i = 0; i < 6; i++) phone->mac_address[i] = static_cast<uint8_t>(m[i]);
  char mac[18];
  QZ_INFO(DEBUG_PHONE, "Serial Number:     %s", phone->serial_number);
  QZ_INFO(DEBUG_PHONE, "Model:             %s", phone->model_text);
  QZ_INFO(DEBUG_PHONE, "Hardware Version:  %u.%u", phone->hw_version_major, phone->hw_version_minor);
  QZ_INFO(DEBUG_PHONE, "MAC Address:       %s", model_mac_address_to_str(phone->mac_address, mac, ":", sizeof mac));
  QZ_INFO(DEBUG_PHONE, "PBX Device:        %s_%u", phone->pbx_device_name, phone->device_model_number);
  return true;
}

// Needs model_text, so model_read_id has to run first. The text is built in a local buffer and
// copied at the end, and later calls keep the first result.
void model_make_user_agent(const model_phone_t *phone) {
  if (user_agent[0]) {
    QZ_INFO(DEBUG_PHONE, "User agent already made");
    return;
  }
  char os[256];
  system_description(os, sizeof os);
  if (!os[0]) std::snprintf(os, sizeof os, "%s", "unknown");
  char text[MODEL_USER_AGENT_SIZE];
  strbuf buf;
  strbuf_init(&buf, text, sizeof text);
  strbuf_appendf(&buf, "%s %s (%u); ", phone->model_text, QZ_BUILD_VERSION, static_cast<unsigned>(QZ_BUILD_NUMBER));
  strbuf_append(&buf, os);
  QZ_ASSERT(strbuf_overflow_count(&buf) == 0);
  std::memcpy(user_agent, text, sizeof user_agent);
}

const char *model_get_http_user_agent() {
  QZ_ASSERT(user_agent[0]);
  return user_agent;
}

int model_get_pbx_http_identifier(char *out, size_t out_len) {
  char name[1021] = {};
  qz_wcstombs(name, model_get_phone()->local.user_name, sizeof name - 1);
  // 1020 bytes encode to 1360 characters: room for the terminator too.
  char encoded[1361];
  size_t length = base64_encode_blob_no_newlines(encoded, name, std::strlen(name));
  encoded[length] = 0;
  for (size_t i = 0; i < length; i++)
    if (encoded[i] == '/') encoded[i] = '-';
  return qz_sprintf(out, out_len, "AUTH_%s", encoded);
}

// Returns out, so the call can stand directly as a print argument. With a one-character separator
// the full text needs 18 bytes; a smaller buffer gets a cut, terminated text, and a length of 0
// writes nothing.
const char *model_mac_address_to_str(const uint8_t mac[6], char *out, const char *separator, size_t out_len) {
  if (out_len == 0) return out;
  std::snprintf(out, out_len, "%2.2X%s%2.2X%s%2.2X%s%2.2X%s%2.2X%s%2.2X", mac[0], separator, mac[1], separator, mac[2],
                separator, mac[3], separator, mac[4], separator, mac[5]);
  out[out_len - 1] = 0;
  return out;
}
