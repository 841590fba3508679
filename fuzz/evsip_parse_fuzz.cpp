// Any bytes as an EVSIP message body from the PBX, and as the value of a
// string or URL item. Beyond not crashing or reading outside the body (it
// lies in a buffer of exactly its size): strings read are terminated inside
// their capacity, and a refused one leaves an empty string.
//
// The parser's sources are built in here, with the connection's sends
// replaced; the phone model it writes and the phone loop it posts to come
// from their libraries.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/common/evsip/controller_evsip.h"
#include "base/hash/hex.cpp"
#include "phone/common/evsip/controller_message.cpp"
#include "phone/common/evsip/evsip_enums.cpp"
#include "phone/common/evsip/evsip_parse.cpp"
#include "phone/common/evsip/evsip_readers.cpp"
#include "phone/common/evsip/evsip_time.cpp"
#include "phone/common/ploop/ploop.h"

namespace {

int echoes;

}  // namespace

// What the parser hands on: taken and dropped.
bool controller_evsip_send(const uint8_t *, int32_t) { return true; }
bool controller_pbx_echo_seq(uint32_t) { return ++echoes, true; }
bool controller_pbx_reply_to_time_message(int64_t, int64_t) { return true; }
// The local API's state parts ask about the connection the parser stands in for.
bool controller_evsip_is_connected() { return false; }
void controller_evsip_get_osd_msg(int, size_t, uint32_t *, const void **) {}
const char *evsip_option_text(const char *) { return nullptr; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  // The parser posts loop messages; each input's are drained after it.
  return ploop_create() == ERROR_SUCCESS ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> body(data, data + size);
  body.shrink_to_fit();
  controller_message_parse(body.data(), body.size());
  ploop_next();

  for (size_t capacity : {size_t{1}, size_t{5}, size_t{60}}) {
    for (bool utf8 : {true, false}) {
      std::vector<qz_wchar> text(capacity, 0xFFFFFFFFu);
      bool ok = parse_string(0x106, text.data(), capacity, body.data(), static_cast<uint32_t>(body.size()), utf8);
      if (ok) {
        bool terminated = false;
        for (qz_wchar c : text) terminated |= c == 0;
        FUZZ_CHECK(terminated, "string of capacity %zu not terminated", capacity);
      } else {
        FUZZ_CHECK(text[0] == 0, "refused string left %u", text[0]);
      }
    }
    std::vector<char> url(capacity, 'x');
    if (parse_url(0x120, url.data(), capacity, body.data(), static_cast<uint32_t>(body.size())))
      FUZZ_CHECK(url[body.size() - 1] == 0, "URL not terminated");
    else
      FUZZ_CHECK(url[0] == 0, "refused URL left text");
  }
  return 0;
}
