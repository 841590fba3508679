// Any bytes as a reply of the core, as the user interface reads it. Beyond
// not crashing: a dictionary read back is written again as JSON that reads
// back to the same dictionary, and what cannot be read is never a
// dictionary when the bytes are well-formed JSON of another shape.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_ui_log.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_ui_log_flush flush;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::optional<JsonObject> dict = jsonDataToDictionary(bytes, "FUZZ");
  JsonValue first;
  std::string error;
  bool parsed = parseJson(bytes, true, &first, &error);
  if (parsed) FUZZ_CHECK(dict.has_value() == (first.object() != nullptr), "a %s read as a dictionary", jsonTypeName(first));
  if (!dict) return 0;
  std::string text;
  FUZZ_CHECK(jsonWrite(JsonValue(*dict), &text, &error), "a read dictionary does not write: %s", error.c_str());
  JsonValue again;
  FUZZ_CHECK(parseJson(text, false, &again, &error), "written text does not read: %s", text.c_str());
  FUZZ_CHECK(again.object() && *again.object() == *dict, "round trip changed %s", text.c_str());
  return 0;
}
