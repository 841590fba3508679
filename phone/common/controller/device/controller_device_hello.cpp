// The device types and the HELLO a device answers a reset with.
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/device/controller_device_internal.h"

namespace {

// Turns device type numbers into names, firmware kinds, classes and capability bits, and reads the
// HELLO from a reset-channel payload. The lookups share one constant table, while the capabilities
// come from a separate switch, so a new type may need both. Parsing first tries the old text form,
// which is mapped onto the same record, and then the binary form of fixed size.
struct device_type_row {
  int32_t type;
  const char *name;
  const char *kind;  // null: no firmware check
  uint32_t device_class;
};

// Types can share a firmware kind and still differ in class: 13 and 18 both use "VIDEOMONITOR" but
// have classes 1 and 2.
constexpr device_type_row types[] = {
    {0, "none", nullptr, 0},
    {13, "Videomonitor", "VIDEOMONITOR", 1},
    {14, "Roomsystem", "ROOMSYSTEM", 4},
    {18, "VMQKT", "VIDEOMONITOR", 2},
    {19, "Softclient-video", nullptr, 3},
    {24, "mobile-video", nullptr, 3},
    {28, "RSQKT", "ROOMSYSTEM", 5},
    {30, "Vrek-video", nullptr, 3},
    {32, "RSQKTQKT", "ROOMSYSTEM", 6},
    {35, "Tamble", "AUDIO", 0},
    {36, "Lync RS", nullptr, 8},
    {42, "Lync Nuc", nullptr, 9},
};

// Returns null for a number without a row, which each lookup below turns into its own default.
// Type 0 does have a row.
const device_type_row *find_type(int32_t type) {
  for (const auto &row : types)
    if (row.type == type) return &row;
  return nullptr;
}

uint32_t be32(const uint8_t *p) {
  // The bytes are widened before shifting; as plain int, a first byte of 0x80 or more would shift
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The payload is not terminated: the text is scanned from a terminated copy.
bool parse_old_style(const uint8_t *payload, size_t length, device_hello *hello) {
  char text[PCOMMS_FRAME_DATA_SIZE];
  size_t n = length < sizeof text - 1 ? length : sizeof text - 1;
  memcpy(text, payload, n);
  text[n] = 0;
  char kind[3] = "", serial[12] = "";
  unsigned number = 0, sw_hw_ver = 0;
  // The widths leave room for the terminators. "VM_NEW_2_10003_ABC" gives number 2, hence type 18,
  // and sw_hw_ver 0x10003, logged as 1.3. Fewer than four fields means that this is not the old
  // form.
  if (sscanf(text, "%2s_NEW_%u_%x_%11s", kind, &number, &sw_hw_ver, serial) != 4) return false;
  if (strcmp(kind, "VM") == 0) {
    hello->type = number == 2 ? 18 : 13;
  } else if (strcmp(kind, "RS") == 0) {
    hello->type = 14;
  } else {
    QZ_WARN(DEBUG_PHONE, "Unknown device (%s)", kind);
    hello->type = 0;
    // True although the device is unknown: the text was in the old form, so the binary form is not
    // tried. The magic stays 0, which makes the caller reject it.
    return true;
  }
  hello->magic = DEVICE_HELLO_MAGIC;
  hello->sw_hw_ver = sw_hw_ver;
  memcpy(hello->serial, serial, sizeof hello->serial);
  QZ_INFO(DEBUG_PHONE, "Old-style HELLO (device=%s (%d), sw_hw_ver=%u.%u, serial=%s)", device_type_name(hello->type),
          hello->type, sw_hw_ver >> 16, sw_hw_ver & 0xFFFF, serial);
  return true;
}

}  // namespace

// The names are indexed by state value, so their order must follow the device_state enum.
const char *device_state_name(uint32_t state) {
  static const char *const names[] = {"NOT_CONNECTED",
                                      "REQUIRES_RESET",
                                      "UNIDENTIFIED",
                                      "OBTAINING_FW_REQUIREMENTS",
                                      "PARSING_FW_REQUIREMENTS",
                                      "SENDING_FW_REQUIREMENTS",
                                      "AWAITING_FW_OUTCOME",
                                      "NEEDS_NEW_FW",
                                      "NEW_FW_WAITING_FOR_PBX",
                                      "OBTAINING_FW",
                                      "SENDING_FW",
                                      "EXPECTING_DISCONNECT",
                                      "CONNECTED",
                                      "ERROR",
                                      "ERROR_WAITING_FOR_PBX",
                                      "ERROR_MSG",
                                      "DELAY_DOWNLOAD"};
  return state < sizeof names / sizeof names[0] ? names[state] : "UNKNOWN";
}

const char *device_type_name(int32_t type) {
  const device_type_row *row = find_type(type);
  return row ? row->name : "unknown";
}

// An unidentified device gets a kind of its own, so it is not taken for one that needs no check. A
// type missing from the table gives null, like a row without a kind.
const char *device_firmware_kind(int32_t type) {
  if (type == DEVICE_TYPE_UNIDENTIFIED) return "UNKNOWN";
  const device_type_row *row = find_type(type);
  return row ? row->kind : nullptr;
}

uint32_t device_class_of(int32_t type) {
  const device_type_row *row = find_type(type);
  return row ? row->device_class : 0;
}

// Types not listed get the smallest set, 0x3400. The middle group adds 0x800 to it, and the first
// group adds 0x200 on top, giving 0x3E00.
void device_caps_for_type(int32_t type, uint32_t *caps, uint32_t *caps2) {
  *caps2 = 0;
  switch (type) {
    case 13:
    case 14:
    case 19:
    case 24:
      *caps = 0x3E00;
      break;
    case 18:
    case 28:
    case 32:
      *caps = 0x3C00;
      break;
    case 30:
      *caps = 0x3C00;
      *caps2 = 1;
      break;
    default:
      *caps = 0x3400;
  }
}

// The record is cleared first and may be partly filled when the result is false. The effective
// type and the required firmware are not in the payload and stay 0 here.
bool device_hello_parse(const uint8_t *payload, size_t length, device_hello *hello) {
  memset(hello, 0, sizeof *hello);
  if (length >= PCOMMS_FRAME_DATA_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Hello message too large");
    return false;
  }
  // The magic tells a recognised old-style device from an unknown one.
  if (length > 0 && parse_old_style(payload, length, hello)) return hello->magic == DEVICE_HELLO_MAGIC;
  if (length != DEVICE_HELLO_SIZE) {
    QZ_WARN(DEBUG_PHONE, "Invalid hello message, size=%d", static_cast<int>(length));
    return false;
  }
  hello->magic = be32(payload);
  if (hello->magic != DEVICE_HELLO_MAGIC) {
    QZ_WARN(DEBUG_PHONE, "Invalid hello magic 0x%08x", hello->magic);
    return false;
  }
  hello->protocol_version = be32(payload + 4);
  if (hello->protocol_version != 1) {
    QZ_WARN(DEBUG_PHONE, "Invalid protocol version %d", static_cast<int>(hello->protocol_version));
    return false;
  }
  hello->type = be32(payload + 8);
  hello->sw_hw_ver = be32(payload + 12);
  hello->firmware = be32(payload + 16);
  hello->revision = be32(payload + 20);
  // Ten bytes go into a zeroed field of twelve, so the serial is terminated even when the device
  // fills all ten.
  memcpy(hello->serial, payload + 24, 10);
  QZ_INFO(DEBUG_PHONE, "HELLO (device=%s (%d), sw_hw_ver=%u.%u, version=%p{fw} (%d), serial=%s)",
          device_type_name(static_cast<int32_t>(hello->type)), static_cast<int>(hello->type), hello->sw_hw_ver >> 16,
          hello->sw_hw_ver & 0xFFFF, &hello->firmware, static_cast<int>(hello->firmware), hello->serial);
  return true;
}
