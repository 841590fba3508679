/*
 * Builds the meeting commands' dictionaries and runs the retry loop that follows a reply. Settings
 * write themselves into a nested "settings" object. Each retry's reply decides whether another is
 * offered.
 */
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"

#include "phone/hollin/desktop/app/ecapi/JsonRead.h"

JsonBuilder ConferenceCreate::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  props.writeTo(dict.object("conference").object("settings"));
  return dict;
}

JsonBuilder ConferenceUpdateSeries::toDict() const {
  JsonBuilder dict = actionDict(actionName, "uid", id);
  props.writeTo(dict.object("conference").object("settings"));
  return dict;
}

JsonBuilder ConferenceUpdateOccurrence::toDict() const {
  JsonBuilder dict = actionDict(actionName, "uid", id);
  dict.set("occur_id", occurId);
  props.writeTo(dict.object("occurrence").object("settings"));
  return dict;
}

JsonBuilder ConferenceCancel::toDict() const {
  // The optional is tested for presence, not value: an occurrence id of 0 still gives
  // "_occurrence", while no id gives "_series" and an empty "occur_id".
  JsonBuilder dict = actionDict(actionName + (occurId ? "_occurrence" : "_series"), "uid", id);
  if (occurId) dict.set("occur_id", *occurId);
  else dict.set("occur_id", "");
  return dict;
}

std::optional<uint32_t> retryIdOf(const std::optional<JsonDocument> &reply) {
  if (!reply) return std::nullopt;
  std::optional<int64_t> v = jsonInt64(reply->root().object().find("retry_id"));
  if (!v || *v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

int retryWhileAsked(std::optional<JsonDocument> reply, const std::function<bool()> &askRetry) {
  int sent = 0;
  // The id is tested first, so the user is asked only when a retry is possible. Replies holding 7,
  // then none, give one retry.
  for (std::optional<uint32_t> id = retryIdOf(reply); id && askRetry(); id = retryIdOf(reply)) {
    reply = ConferenceRetry(*id).send();
    sent++;
  }
  return sent;
}
