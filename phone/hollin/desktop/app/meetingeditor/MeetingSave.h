#pragma once
// Saving an edited meeting: the settings rebuilt from the form, the command
// for a whole meeting or series, one occurrence, or a new meeting, and the
// retries while the core has not yet passed the change on to the service.
// A save that fails keeps the editor open with its edits and says why.

#include <QDate>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/meetingeditor/ParticipantTokens.h"
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"

// What the form holds when the user saves.
struct MeetingForm {
  QString title;
  QString description;
  bool record = false;
  std::optional<QString> timezone;  // the chosen entry's identifier
  QString start, end;               // meeting texts
  int endTag = 0;                   // of the end-of-series menu
  QString countText;
  QDate until;
  std::vector<ParticipantToken> people;
  MeetingRooms rooms;
};

namespace MeetingSave {

ConferenceSettings edited(const ConferenceSettings &details, const MeetingForm &form);

// Sends the command for the situation; the reply, or none without one.
std::optional<JsonDocument> commit(const ConferenceSettings &details, const ConferenceSettings &edited,
                                 const std::optional<std::string> &uid, std::optional<uint32_t> occurrence);

enum class Outcome { saved, retryCancelled, failed };

// `askRetry` runs the not-connected dialog (true: retry); `failed` shows
// the failure's text.
Outcome finish(std::optional<JsonDocument> reply, const std::function<bool()> &askRetry,
               const std::function<void(const QString &)> &failed);

}  // namespace MeetingSave
