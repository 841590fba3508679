// Any bytes as a reply of the core, as the user interface reads it. Beyond
// not crashing: a reply read as an object is written again as JSON that
// reads back to the same object, and what cannot be read is never an
// object when the bytes are well-formed JSON of another shape.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_ui_log.h"
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_ui_log_flush flush;
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::optional<JsonDocument> reply = jsonDataToDocument(bytes, "FUZZ");
  JsonDocument first;
  std::string error;
  if (first.read(bytes, true, &error))
    FUZZ_CHECK(reply.has_value() == static_cast<bool>(first.root().object()), "a %s read as a dictionary",
               jsonTypeName(first.root()));
  if (!reply) return 0;
  FUZZ_CHECK(reply->root().object(), "a reply read as a %s", jsonTypeName(reply->root()));
  JsonBuilder copy;
  for (const JsonMember &m : reply->root().object()) copy.set(m.key, m.value);
  std::string text;
  FUZZ_CHECK(copy.write(&text, &error), "a read reply does not write: %s", error.c_str());
  JsonDocument again;
  FUZZ_CHECK(again.read(text, false, &error), "written text does not read: %s", text.c_str());
  FUZZ_CHECK(arbitree_equal(again.root().node()->tree, reply->root().node()->tree), "round trip changed %s",
             text.c_str());
  return 0;
}
