#include "phone/hollin/desktop/app/meetingeditor/MeetingSave.h"

#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"

namespace MeetingSave {

ConferenceSettings edited(const ConferenceSettings &details, const MeetingForm &form) {
  ConferenceSettings s = details;
  s.title = form.title.toStdString();
  s.description = form.description.toStdString();
  s.recording = form.record;
  if (form.timezone) s.timezone = form.timezone->toStdString();
  s.start = form.start.toStdString();
  s.end = form.end.toStdString();
  if (s.repetition) RepetitionRules::applyEnd(*s.repetition, form.endTag, form.countText, form.until);
  s.participants = ParticipantTokens::saved(form.people, form.rooms);
  return s;
}

std::optional<JsonObject> commit(const ConferenceSettings &details, const ConferenceSettings &edited,
                                 const std::optional<std::string> &uid, std::optional<uint32_t> occurrence) {
  if (uid && !occurrence) return ConferenceUpdateSeries(*uid, edited).send();
  if (uid && occurrence) return ConferenceUpdateOccurrence(*uid, ConferenceOverride(details, edited), *occurrence).send();
  return ConferenceCreate(edited).send();
}

namespace {
// The failure of a reply that carries no retry id: none when it succeeded.
std::optional<QString> failureOf(const std::optional<JsonObject> &reply) {
  if (!reply) return l10n::localized(QStringLiteral("meeting_save_failed_no_reply"));
  const JsonValue *code = reply->find("error_code");
  if (code == nullptr) return std::nullopt;
  const JsonValue *message = reply->find("error_message");
  if (message && message->string() && !message->string()->empty())
    return QString::fromStdString(*message->string());
  return l10n::localized(QStringLiteral("meeting_save_failed_no_reply"));
}
}  // namespace

Outcome finish(std::optional<JsonObject> reply, const std::function<bool()> &askRetry,
               const std::function<void(const QString &)> &failed) {
  for (std::optional<uint32_t> id = retryIdOf(reply); id; id = retryIdOf(reply)) {
    if (!askRetry()) return Outcome::retryCancelled;
    reply = ConferenceRetry(*id).send();
  }
  if (std::optional<QString> failure = failureOf(reply)) {
    logError("VIEW", "confirmClicked", "Saving the meeting failed: " + failure->toStdString());
    failed(*failure);
    return Outcome::failed;
  }
  return Outcome::saved;
}

}  // namespace MeetingSave
