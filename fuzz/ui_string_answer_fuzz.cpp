// Any bytes as the core's answer to a string request. Beyond not crashing:
// an answer is well-formed UTF-8 and never "null" or "undefined", and a
// JSON string's text, written as JSON again, decodes to the same text.
#include <string>

#include "fuzz/fuzz_support.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::optional<std::string> text = decodeStringAnswer(bytes);
  if (!text) return 0;
  FUZZ_CHECK(isValidUtf8(*text), "answer is not UTF-8");
  FUZZ_CHECK(*text != "null" && *text != "undefined", "answer %s", text->c_str());
  JsonDocument value;
  std::string error;
  if (!value.read(bytes, true, &error) || !value.root().string()) return 0;
  // The text alone in a list, written as the interface writes: "[" + the
  // JSON string + "]".
  JsonListBuilder list;
  list.add(*text);
  std::string written;
  FUZZ_CHECK(list.write(&written, &error), "text does not write: %s", error.c_str());
  written = written.substr(1, written.size() - 2);
  FUZZ_CHECK(decodeStringAnswer(written) == text, "round trip changed %s", written.c_str());
  return 0;
}
