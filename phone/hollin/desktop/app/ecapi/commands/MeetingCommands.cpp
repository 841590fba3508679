#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"

namespace {

JsonObject nestedSettings(JsonObject settings) {
  JsonObject holder;
  holder.set("settings", std::move(settings));
  return holder;
}

}  // namespace

JsonObject ConferenceCreate::toDict() const {
  return actionDict(actionName, "conference", nestedSettings(props.toDict()));
}

JsonObject ConferenceUpdateSeries::toDict() const {
  JsonObject dict = actionDict(actionName, "uid", id);
  dict.set("conference", nestedSettings(props.toDict()));
  return dict;
}

JsonObject ConferenceUpdateOccurrence::toDict() const {
  JsonObject dict = actionDict(actionName, "uid", id);
  dict.set("occur_id", occurId);
  dict.set("occurrence", nestedSettings(props.toDict()));
  return dict;
}

JsonObject ConferenceCancel::toDict() const {
  JsonObject dict = actionDict(actionName + (occurId ? "_occurrence" : "_series"), "uid", id);
  dict.set("occur_id", occurId ? JsonValue(*occurId) : JsonValue(""));
  return dict;
}

std::optional<uint32_t> retryIdOf(const std::optional<JsonObject> &reply) {
  if (!reply) return std::nullopt;
  const JsonValue *id = reply->find("retry_id");
  if (id == nullptr || !id->isInteger()) return std::nullopt;
  int64_t v = id->asInteger();
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

int retryWhileAsked(std::optional<JsonObject> reply, const std::function<bool()> &askRetry) {
  int sent = 0;
  for (std::optional<uint32_t> id = retryIdOf(reply); id && askRetry(); id = retryIdOf(reply)) {
    reply = ConferenceRetry(*id).send();
    sent++;
  }
  return sent;
}
