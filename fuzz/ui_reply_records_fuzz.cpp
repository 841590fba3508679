// Any bytes as the reply of a request with a typed reply, read by every
// reply record, and as text for the message page. Beyond not crashing: a
// search page holds no more records than the reply has objects, and only
// the four kinds; a message range never ends before it starts; the text
// for the page is given exactly for UTF-8 bodies, and holds no U+2028 or
// U+2029, each of them the two characters \n, and nothing else changed.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_ui_log.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"
#include "phone/hollin/desktop/app/replies/EcapiNotifications.h"
#include "phone/hollin/desktop/app/replies/EcapiRequest.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"
#include "phone/hollin/desktop/app/replies/IMMessages.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"

namespace {

size_t objectsIn(const JsonObjectView &reply, const char *key) {
  size_t n = 0;
  for (JsonView e : reply.find(key).array()) n += static_cast<bool>(e.object());
  return n;
}

void checkPageText(const std::string &body) {
  std::optional<std::string> text = scriptSafeReplyText(body);
  FUZZ_CHECK(text.has_value() == isValidUtf8(body), "text %s for a body %s UTF-8", text ? "given" : "refused",
             isValidUtf8(body) ? "in" : "not in");
  if (!text) return;
  FUZZ_CHECK(text->find("\xe2\x80\xa8") == std::string::npos && text->find("\xe2\x80\xa9") == std::string::npos,
             "a separator is left");
  // Each separator becomes the two characters \n and nothing else moves.
  // Erasing the \n pairs from both sides instead would compare wrongly where
  // the body's own backslashes meet one: "\\" before a separator followed
  // by "n" reads as a different pair in each.
  std::string expected;
  for (size_t at = 0; at < body.size(); at++) {
    if (body.compare(at, 3, "\xe2\x80\xa8") == 0 || body.compare(at, 3, "\xe2\x80\xa9") == 0) {
      expected += "\\n";
      at += 2;
    } else {
      expected += body[at];
    }
  }
  FUZZ_CHECK(*text == expected, "more than the separators changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_ui_log_flush flush;
  std::string body(reinterpret_cast<const char *>(data), size);
  checkPageText(body);
  std::optional<JsonDocument> tree = jsonDataToDocument(body, "FUZZ");
  if (!tree) return 0;
  JsonObjectView inPlace = tree->root().object();
  std::string why;
  if (std::optional<SearchResults> s = SearchResults::decode(inPlace, &why)) {
    FUZZ_CHECK(s->results.size() <= objectsIn(inPlace, "results"), "%zu records of fewer objects", s->results.size());
    for (const auto &r : s->results) {
      uint32_t t = resultType(r);
      FUZZ_CHECK(t == 1 || t == 3 || t == 7 || t == 15, "result type %u", t);
      FUZZ_CHECK(resultAvatar(r) != nullptr, "a result without avatar");
    }
  }
  (void)ImSearchResults::decode(inPlace, &why);
  if (std::optional<IMDetail> d = IMDetail::decode(inPlace, &why)) {
    FUZZ_CHECK(!d->messageRange || d->messageRange->end >= d->messageRange->start, "a range ends before it starts");
    FUZZ_CHECK(d->avatar != nullptr, "a detail without avatar");
  }
  std::optional<IMMembers> members = IMMembers::decode(inPlace, &why);
  FUZZ_CHECK(members && members->results.size() <= objectsIn(inPlace, "results"), "members beyond the rows");
  if (std::optional<IMAvatars> a = IMAvatars::decode(inPlace, &why))
    FUZZ_CHECK(a->results.size() == objectsIn(inPlace, "results"), "avatar rows lost without a refusal");
  if (std::optional<EcapiNotifications> n = EcapiNotifications::decode(inPlace, &why))
    FUZZ_CHECK(n->results.size() <= objectsIn(inPlace, "results"), "notifications beyond the elements");
  (void)SendFeedbackResponse::decode(inPlace, &why);
  if (std::optional<ConferenceDetails> c = ConferenceDetails::decode(inPlace, &why)) {
    (void)c->settings.toDict();
    ConferenceOverride same(c->settings, c->settings);
    FUZZ_CHECK(same.toDict().empty(), "an override of equal settings holds something");
  }
  (void)IMMessages::IMMessage::decode(inPlace, &why);
  for (JsonView e : inPlace.find("results").array())
    if (e.object()) (void)IMMessages::IMMessage::decode(e.object(), &why);
  return 0;
}
