// A datagram as the call's audio socket receives it, taken for the jitter
// buffer; the first byte says whether the stream has a media key. Beyond
// not crashing: an admitted packet keeps a whole RTP header inside its
// length, never grows, and a plain one leaves with no padding flag.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "phone/media/components/audio/audio_private.h"

namespace {
const uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size - 1 > AUDIO_PACKET_BYTES) return 0;
  const bool keyed = data[0] & 1;
  // As the socket leaves it: the datagram in a buffer of the packet size.
  std::vector<uint8_t> buffer(AUDIO_PACKET_BYTES);
  const size_t got = size - 1;
  memcpy(buffer.data(), data + 1, got);
  size_t length = got, header_length = 0;
  rtp_header_t h{};
  const char *why = nullptr;
  if (audio_rx_admit(buffer.data(), &length, keyed ? KEY : nullptr, &h, &header_length, &why)) {
    FUZZ_CHECK(length <= got, "grew from %zu to %zu", got, length);
    FUZZ_CHECK(header_length >= 12 && header_length <= length, "header %zu of %zu", header_length, length);
    if (!keyed) FUZZ_CHECK((buffer[0] & 0x20) == 0, "padding flag left");
    rtp_header_t again{};
    size_t hl = length;
    FUZZ_CHECK(rtp_header_read(&again, buffer.data(), &hl) == ERROR_SUCCESS && hl == header_length,
               "the admitted header does not read back");
  } else {
    FUZZ_CHECK(why != nullptr && *why != 0, "dropped without a reason");
  }
  return 0;
}
