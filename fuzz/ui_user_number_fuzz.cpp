// Any bytes as one number object of the core. Beyond not crashing: a
// number decodes exactly when the object holds "type" as a whole number
// from 0 to 2^32-1 and the three texts, and the object kept for "dial"
// writes back to JSON that reads as the same object.
#include <string>

#include "fuzz/fuzz_support.h"
#include "phone/hollin/desktop/app/ecapi/JsonBuilder.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"

namespace {
bool sameTree(JsonView a, JsonView b) { return arbitree_equal(a.node()->tree, b.node()->tree); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  JsonDocument value;
  std::string error;
  if (!value.read(std::string_view(reinterpret_cast<const char *>(data), size), true, &error)) return 0;
  std::optional<UserNumber> n = UserNumber::parse(value.root());
  JsonObjectView o = value.root().object();
  bool valid = o && jsonUInt32(o.find("type")) && jsonText(o.find("number")) && jsonText(o.find("label")) &&
               jsonText(o.find("display_number"));
  FUZZ_CHECK(n.has_value() == valid, "decoded %d, valid %d", n.has_value(), valid);
  if (!n) return 0;
  FUZZ_CHECK(n->json && sameTree(n->json->view(), value.root()), "the object kept differs from the one given");
  std::optional<std::string> text = dataToJson(*n->json);
  FUZZ_CHECK(text.has_value(), "the kept object does not write");
  JsonDocument again;
  FUZZ_CHECK(again.read(*text, false, &error) && again.root().object() && sameTree(again.root(), value.root()),
             "round trip changed %s", text->c_str());
  std::vector<UserNumber> list = UserNumber::parseArray(value.root());
  FUZZ_CHECK(list.empty(), "an object is no list");
  return 0;
}
