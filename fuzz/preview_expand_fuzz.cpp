// Any bytes as a received small preview, expanded into a JPEG that goes to
// /dev/null. Beyond not crashing: the result is one the expansion names.
#include "fuzz/fuzz_codec_memory.h"
#include "fuzz/fuzz_support.h"
#include "phone/preview/preview.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Each expansion makes its own decoder, as the product does.
  fuzz_codec_memory();
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy: the sanitizer sees any read past the preview.
  std::vector<uint8_t> preview(data, data + size);
  const error_code err = expand_preview("/dev/null", preview.data(), preview.size());
  FUZZ_CHECK(err == ERROR_SUCCESS || err == ERROR_UNKNOWN || err == ERROR_END_OF_FILE ||
                 err == ERROR_VERSION_MISMATCH || err == ERROR_OUT_OF_MEMORY,
             "result %d", static_cast<int>(err));
  return 0;
}
