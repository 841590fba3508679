// Any bytes as an answer of the state long-poll, decoded as the listener
// decodes it: first alone, then on top of that first state as the last
// good one. Beyond not crashing: a document with an integer counter always
// gives a complete state with that counter, and every part either decoded
// or kept its last good record. Nothing outlives the input: a state kept
// from one input to the next would leave libFuzzer more allocations than
// frees after nearly every input, and a leak check after each.
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_ui_log.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/states/State.h"

namespace {

// A part's counter as the document gives it, when the part decodes alone.
template <class T>
void checkPart(const JsonObjectView &doc, const char *key, const T &got, const T &before) {
  JsonObjectView part = doc.find(key).object();
  std::string why;
  std::optional<T> alone = part ? T::decode(part, &why) : std::nullopt;
  int64_t want = alone ? alone->counter : before.counter;
  FUZZ_CHECK(got.counter == want, "part %s has counter %lld, not %lld", key, (long long)got.counter, (long long)want);
}

// One decode on top of `last` (none for the first), checked; the state.
std::shared_ptr<const State> decodeChecked(const JsonObjectView &doc, const std::shared_ptr<const State> &last) {
  std::optional<int64_t> code;
  std::shared_ptr<const State> s = State::decode(doc, last.get(), &code);
  std::optional<int64_t> counter = jsonInt64(doc.find("counter"));
  FUZZ_CHECK((s != nullptr) == counter.has_value(), "a state %s a valid counter", s ? "without" : "refused with");
  if (!s) return nullptr;
  FUZZ_CHECK(s->counter == *counter, "counter %lld, not %lld", (long long)s->counter, (long long)*counter);
  FUZZ_CHECK(s->devices.microphones && s->devices.speakers && s->devices.cameras, "a device list is missing");
  State before = last ? *last : State();
  checkPart(doc, "setup", s->setup, before.setup);
  checkPart(doc, "calls", s->calls, before.calls);
  checkPart(doc, "account", s->account, before.account);
  checkPart(doc, "device_selection", s->devices, before.devices);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_ui_log_flush flush;
  std::optional<JsonDocument> doc = jsonDataToDocument(std::string_view(reinterpret_cast<const char *>(data), size), "STATE");
  if (!doc) return 0;
  JsonObjectView root = doc->root().object();
  if (std::shared_ptr<const State> first = decodeChecked(root, nullptr)) decodeChecked(root, first);
  return 0;
}
