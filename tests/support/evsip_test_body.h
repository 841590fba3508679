#pragma once
// Builds message bodies from the PBX, and the items of containers, for the
// parser's tests.

#include <cstdint>
#include <string>
#include <vector>

#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_parse.h"

struct Body {
  std::vector<uint8_t> bytes;
  explicit Body(uint32_t type = EVSIP_MESSAGE_REPLY, uint32_t id = EVSIP_REPLY_UPDATE, uint16_t minor = 15) {
    u16(0), u16(minor), u32(type), u32(id);
  }
  Body &u16(uint16_t v) { return raw({uint8_t(v >> 8), uint8_t(v)}); }
  Body &u32(uint32_t v) { return raw({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
  Body &raw(std::vector<uint8_t> v) { return bytes.insert(bytes.end(), v.begin(), v.end()), *this; }
  Body &item(uint32_t key, std::vector<uint8_t> value) { return u32(key).u32(uint32_t(value.size())).raw(value); }
  // A head whose length is not what follows.
  Body &head(uint32_t key, uint32_t length) { return u32(key).u32(length); }
  Body &u32_item(uint32_t key, uint32_t v) { return item(key, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
  Body &u64_item(uint32_t key, uint64_t v) {
    std::vector<uint8_t> b;
    for (int i = 7; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
    return item(key, b);
  }
  // A zero-terminated UTF-8 text.
  Body &text(uint32_t key, const std::string &s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return item(key, b);
  }
  // The items of a container, without a message header.
  static Body items() { return value(); }
  static Body value() {
    Body b;
    b.bytes.clear();
    return b;
  }
  Body &container(uint32_t key, const Body &inner) { return item(key, inner.bytes); }
  Body &box(uint32_t key, const Body &inner) { return container(key, inner); }
  Body &str(uint32_t key, const std::string &s) { return text(key, s); }
  void parse() const { controller_message_parse(bytes.data(), bytes.size()); }
};

inline std::vector<uint8_t> time_value(int64_t pbx, int hour, int minute, int mday, int month, int year, uint32_t next) {
  Body b;
  b.bytes.clear();
  b.u32(uint32_t(uint64_t(pbx) >> 32)).u32(uint32_t(pbx)).u32(hour).u32(minute).u32(0).u32(mday).u32(month);
  b.u32(year - 1900).u32(0).u32(next);
  return b.bytes;
}
