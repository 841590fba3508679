// Any bytes as one number object of the core. Beyond not crashing: a
// number decodes exactly when the object holds "type" as a whole number
// from 0 to 2^32-1 and the three texts, and the object kept for "dial"
// writes back to JSON that reads as the same object.
#include <string>

#include "fuzz/fuzz_support.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  JsonValue value;
  std::string error;
  if (!parseJson(std::string_view(reinterpret_cast<const char *>(data), size), true, &value, &error)) return 0;
  std::optional<UserNumber> n = UserNumber::parse(&value);
  const JsonObject *o = value.object();
  bool valid = o && jsonUInt32(o->find("type")) && jsonText(o->find("number")) && jsonText(o->find("label")) &&
               jsonText(o->find("display_number"));
  FUZZ_CHECK(n.has_value() == valid, "decoded %d, valid %d", n.has_value(), valid);
  if (!n) return 0;
  FUZZ_CHECK(n->json && *n->json == *o, "the object kept differs from the one given");
  std::optional<std::string> text = dataToJson(*n->json);
  FUZZ_CHECK(text.has_value(), "the kept object does not write");
  JsonValue again;
  FUZZ_CHECK(parseJson(*text, false, &again, &error) && again.object() && *again.object() == *o, "round trip changed %s",
             text->c_str());
  std::vector<UserNumber> list = UserNumber::parseArray(&value);
  FUZZ_CHECK(list.empty(), "an object is no list");
  return 0;
}
