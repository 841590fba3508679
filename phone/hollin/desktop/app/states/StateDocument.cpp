// The state document: the top-level counter and the eleven parts, each
// decoded on its own so that one part the core wrote wrongly does not
// hold back the others.
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

namespace {

// Dumps of invalid documents go to logs that are uploaded.
constexpr size_t dumpLimit = 64 * 1024;

void dumpValue(const JsonValue &value, int depth, std::string *out, size_t limit) {
  if (out->size() > limit) return;
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  if (const JsonObject *o = value.object()) {
    out->append(std::to_string(o->size()) + (o->size() == 1 ? " key/value pair" : " key/value pairs"));
    for (const auto &[key, v] : *o) {
      if (out->size() > limit) return;
      out->append("\n" + indent + "  " + describeJson(JsonValue(key), true) + ": ");
      dumpValue(v, depth + 1, out, limit);
    }
  } else if (const JsonArray *a = value.array()) {
    out->append(std::to_string(a->size()) + (a->size() == 1 ? " element" : " elements"));
    for (size_t i = 0; i < a->size(); i++) {
      if (out->size() > limit) return;
      out->append("\n" + indent + "  [" + std::to_string(i) + "]: ");
      dumpValue((*a)[i], depth + 1, out, limit);
    }
  } else {
    out->append(describeJson(value, true));
  }
}

// Decodes one part into *field, or logs why not and leaves the field as
// it was (the last good record).
template <class T>
void decodePart(const JsonObject &json, const char *key, T *field) {
  const JsonValue *value = json.find(key);
  std::string why;
  if (value == nullptr) {
    why = "the part is missing";
  } else if (const JsonObject *part = value->object()) {
    if (std::optional<T> decoded = T::decode(*part, &why)) {
      *field = std::move(*decoded);
      return;
    }
  } else {
    why = "the part is " + jsonTypeWithArticle(*value) + ", not a dictionary";
  }
  logError(stateTag, stateFunction,
           "Could not decode state part \"" + std::string(key) + "\" (" + clipForLog(why) + "); keeping its last good record, counter " +
               std::to_string(field->counter));
}

}  // namespace

std::string dumpJson(const JsonValue &value, size_t limit) {
  std::string out;
  dumpValue(value, 0, &out, limit);
  return out;
}

std::shared_ptr<const State> State::decode(const JsonObject &json, const State *lastGood,
                                           std::optional<int64_t> *errorCode) {
  std::optional<int64_t> counter = jsonInt64(json.find("counter"));
  if (!counter) {
    const JsonValue *code = json.find("error_code");
    const JsonValue *message = json.find("error_message");
    if (errorCode) *errorCode = jsonInt64(code);
    if (code && message)
      logError(stateTag, stateFunction,
               "ERROR: Got invalid state- Error " + clipForLog(describeJson(*code)) + ", " +
                   clipForLog(describeJson(*message)));
    logError(stateTag, stateFunction,
             "ERROR: Got invalid state. Dump: " + clipForLog(dumpJson(JsonValue(json), dumpLimit)));
    return nullptr;
  }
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
