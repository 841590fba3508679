// The state document: the top-level counter and the eleven parts, each
// decoded on its own so that one part the core wrote wrongly does not
// hold back the others.
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

namespace {

// Dumps of invalid documents go to logs that are uploaded.
constexpr size_t dumpLimit = 64 * 1024;

// A value, an object or an array, walked alike.
std::optional<JsonObjectView> objectOf(JsonView v) {
  // object() gives a view that tests false for any other kind of value. The optional carries that
  // answer in a form that JsonView and JsonObjectView can share.
  return v.object() ? std::optional<JsonObjectView>(v.object()) : std::nullopt;
}
std::optional<JsonArrayView> arrayOf(JsonView v) {
  return v.array() ? std::optional<JsonArrayView>(v.array()) : std::nullopt;
}
std::string described(JsonView v) { return describeJson(v, true); }
// These three overloads let dumpValue start from an object view as well as from a value. For it
// the first branch is the one taken; the other two exist so that the template compiles.
std::optional<JsonObjectView> objectOf(const JsonObjectView &o) { return o; }
std::optional<JsonArrayView> arrayOf(const JsonObjectView &) { return std::nullopt; }
std::string described(const JsonObjectView &) { return ""; }
JsonView memberValue(const JsonMember &m) { return m.value; }
std::string_view memberKey(const JsonMember &m) { return m.key; }

// Writes the count first and then one line for each member or element, recursing for nested
// values. A scalar goes on the line its parent has begun.
template <class Value>
void dumpValue(const Value &value, int depth, std::string *out, size_t limit) {
  // The limit is tested before a piece is appended, not within it, so the result can exceed it by
  // the last pieces. The same test in the loops ends the outer levels too.
  if (out->size() > limit) return;
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (auto o = objectOf(value)) {
    size_t n = o->size();
    out->append(std::to_string(n) + (n == 1 ? " key/value pair" : " key/value pairs"));
    for (const auto &m : *o) {
      if (out->size() > limit) return;
      // Children stand two spaces deeper than their parent: members of the root get two spaces,
      // elements of a list inside the root get four.
      out->append("\n" + indent + "  " + describeJsonText(memberKey(m)) + ": ");
      dumpValue(memberValue(m), depth + 1, out, limit);
    }
  } else if (auto a = arrayOf(value)) {
    size_t n = a->size();
    out->append(std::to_string(n) + (n == 1 ? " element" : " elements"));
    size_t i = 0;
    for (auto it = a->begin(); it != a->end(); ++it, i++) {
      if (out->size() > limit) return;
      out->append("\n" + indent + "  [" + std::to_string(i) + "]: ");
      dumpValue(*it, depth + 1, out, limit);
    }
  } else {
    out->append(described(value));
  }
}

// Decodes one part into *field, or logs why not and leaves the field as
// it was (the last good record).
template <class T>
void decodePart(const JsonObjectView &json, const char *key, T *field) {
  JsonView value = json.find(key);
  std::string why;
  if (!value) {
    why = "the part is missing";
  } else if (JsonObjectView part = value.object()) {
    // The field is assigned only after the complete part has decoded, so it holds either the new
    // record or the previous one, and not a mixture.
    if (std::optional<T> decoded = T::decode(part, &why)) {
      *field = std::move(*decoded);
      return;
    }
  } else {
    why = "the part is " + jsonTypeWithArticle(value) + ", not a dictionary";
  }
  // The counter logged is that of the record being kept, which is -1 when no good one has come
  // yet.
  logError(stateTag, stateFunction,
           "Could not decode state part \"" + std::string(key) + "\" (" + clipForLog(why) + "); keeping its last good record, counter " +
               std::to_string(field->counter));
}

}  // namespace

std::string dumpJson(JsonView value, size_t limit) {
  std::string out;
  dumpValue(value, 0, &out, limit);
  return out;
}

std::string dumpJson(const JsonObjectView &object, size_t limit) {
  std::string out;
  dumpValue(object, 0, &out, limit);
  return out;
}

std::shared_ptr<const State> State::decode(const JsonObjectView &json, const State *lastGood,
                                           std::optional<int64_t> *errorCode) {
  // The top-level counter alone decides whether the document is valid. With it present, an
  // "error_code" beside it is ignored.
  std::optional<int64_t> counter = jsonInt64(json.find("counter"));
  if (!counter) {
    JsonView code = json.find("error_code");
    JsonView message = json.find("error_message");
    // Set even when no message came with the code, because the listener chooses its next step by
    // the code. It becomes none if there is no readable one.
    if (errorCode) *errorCode = jsonInt64(code);
    if (code && message)
      logError(stateTag, stateFunction,
               "ERROR: Got invalid state- Error " + clipForLog(describeJson(code)) + ", " +
                   clipForLog(describeJson(message)));
    logError(stateTag, stateFunction, "ERROR: Got invalid state. Dump: " + clipForLog(dumpJson(json, dumpLimit)));
    return nullptr;
  }
  // Starting from a copy is what lets a failed part keep its last good record. A new object is
  // made for each document, so holders of an earlier one see no change.
  auto state = std::make_shared<State>(lastGood ? *lastGood : State());
  state->counter = *counter;
  decodePart(json, "setup", &state->setup);
  decodePart(json, "provisioning", &state->provisioning);
  decodePart(json, "version", &state->version);
  decodePart(json, "audio", &state->audio);
  decodePart(json, "video", &state->video);
  decodePart(json, "device_selection", &state->devices);
  decodePart(json, "calls", &state->calls);
  decodePart(json, "scheduled_conferences", &state->conferences);
  decodePart(json, "im", &state->im);
  decodePart(json, "notifications", &state->notifications);
  decodePart(json, "account", &state->account);
  return state;
}
