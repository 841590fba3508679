/*
 * Turns the filled-in form into settings, sends the command that fits them and follows the reply
 * to an outcome. The caller runs edited(), then commit(), and hands the reply to finish(), which
 * may ask the user and send retries before it reports. No state is kept between the calls.
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingSave.h"

#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"

namespace MeetingSave {

// Starts from a copy, so settings the form doesn't hold survive the save, and commit() can still
// set the old ones beside the new.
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

std::optional<JsonDocument> commit(const ConferenceSettings &details, const ConferenceSettings &edited,
                                 const std::optional<std::string> &uid, std::optional<uint32_t> occurrence) {
  // Without a uid the meeting is created, even if an occurrence was given.
  if (uid && !occurrence) return ConferenceUpdateSeries(*uid, edited).send();
  if (uid && occurrence) return ConferenceUpdateOccurrence(*uid, ConferenceOverride(details, edited), *occurrence).send();
  return ConferenceCreate(edited).send();
}

namespace {
// The failure of a reply that carries no retry id: none when it succeeded.
std::optional<QString> failureOf(const std::optional<JsonDocument> &reply) {
  if (!reply) return l10n::localized(QStringLiteral("meeting_save_failed_no_reply"));
  JsonObjectView body = reply->root().object();
  if (!body.contains("error_code")) return std::nullopt;
  // An error without a usable message shows the same text as no reply at all.
  std::optional<std::string_view> message = body.find("error_message").string();
  if (message && !message->empty()) return QString::fromStdString(std::string(*message));
  return l10n::localized(QStringLiteral("meeting_save_failed_no_reply"));
}
}  // namespace

Outcome finish(std::optional<JsonDocument> reply, const std::function<bool()> &askRetry,
               const std::function<void(const QString &)> &failed) {
  // A retry's reply may carry a retry id again, so the user is asked each time until one comes
  // without; only that last reply is judged for failure.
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
