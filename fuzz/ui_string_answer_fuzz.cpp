// Any bytes as the core's answer to a string request. Beyond not crashing:
// an answer is well-formed UTF-8 and never "null" or "undefined", and a
// JSON string's text, written as JSON again, decodes to the same text.
#include <string>

#include "fuzz/fuzz_support.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::optional<std::string> text = decodeStringAnswer(bytes);
  if (!text) return 0;
  FUZZ_CHECK(isValidUtf8(*text), "answer is not UTF-8");
  FUZZ_CHECK(*text != "null" && *text != "undefined", "answer %s", text->c_str());
  JsonValue value;
  std::string error;
  if (!parseJson(bytes, true, &value, &error) || !value.string()) return 0;
  std::string written;
  FUZZ_CHECK(jsonWrite(JsonValue(*text), &written, &error), "text does not write: %s", error.c_str());
  FUZZ_CHECK(decodeStringAnswer(written) == text, "round trip changed %s", written.c_str());
  return 0;
}
