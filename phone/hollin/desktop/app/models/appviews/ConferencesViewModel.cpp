/*
 * Turns the model's conferences into rows for the meetings screen and fetches the details of the
 * selected one. A model change rebuilds the rows, keeps or drops the selection, and posts the list
 * broadcast and, if the count moved, the badge one. A selection that is kept starts a fetch on a
 * worker queue with copies of the selection and rows, so the worker touches no members. The answer
 * returns to the main queue, where storeMeetingDetails() accepts it if the selection is still the
 * same.
 */
#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

ConferenceInfo ConferenceInfo::from(const State::ScheduledConferences::Conference &c) {
  ConferenceInfo info;
  info.id = c.id;
  info.uid = c.uid;
  info.name = c.name;
  info.active = c.state == SCHEDULED_CONF_NOW || c.state == SCHEDULED_CONF_NOW_QUIET;
  // A range test that relies on the numeric order of the state values: a conference can be joined
  // before it is active, from SCHEDULED_CONF_SOON on.
  info.showJoin = c.state >= SCHEDULED_CONF_SOON && c.state <= SCHEDULED_CONF_NOW_QUIET;
  info.start = c.startTime;
  info.startDate = QDateTime::fromSecsSinceEpoch(c.startTime);
  info.endDate = QDateTime::fromSecsSinceEpoch(c.endTime);
  info.dn = c.dn;
  info.convid = c.convid;
  return info;
}

ConferencesViewModel::ConferencesViewModel(std::shared_ptr<ConferencesModel> m) : model(std::move(m)) {
  getConferencesFrom(*model);
}

void ConferencesViewModel::modelChanged(ConferencesModel::ConferenceProperties property) {
  if (property == ConferencesModel::ConferenceProperties::Conferences) getConferencesFrom(*model);
}

void ConferencesViewModel::getConferencesFrom(const ConferencesModel &from) {
  logInfo("VIEWMODEL", "getConferencesFrom",
          "Conferences view model rendering " + std::to_string(from.knownConferences.size()) + " conferences");
  renderedConferences.clear();
  int64_t joinable = 0;
  for (const auto &conference : from.knownConferences) {
    renderedConferences.push_back(ConferenceInfo::from(conference));
    if (renderedConferences.back().showJoin) joinable++;
  }
  if (current) {
    // A selection survives when a row has both its uid and its start time; the same uid at another
    // time does not keep it.
    bool found = false;
    for (const auto &row : renderedConferences) {
      if (row.uid == current->uid && row.start == current->start) {
        found = true;
        break;
      }
    }
    if (found)
      requestMeetingDetails();
    else
      current.reset();
  }
  broadcastFrom(this, Broadcasts::conferenceListUpdated());
  // The badge is told when the count changes, not on each rebuild.
  if (joinable != currentActiveConferences) {
    currentActiveConferences = joinable;
    broadcastFrom(this, Broadcasts::updateSidebarBadgeMeetings(), BadgeCount{joinable});
  }
}

void ConferencesViewModel::requestMeetingDetails() {
  // The weak pointer lets the object be destroyed while the fetch runs; the answer is then
  // discarded.
  std::weak_ptr<ConferencesViewModel> weak = weak_from_this();
  std::optional<MeetingSelection> selection = current;
  std::vector<ConferenceInfo> rows = renderedConferences;
  globalQueue(DispatchQos::userInitiated).async([weak, selection, rows] {
    std::optional<MeetingData> data = updateMeetingDetails(selection, rows);
    MainQueue::shared().async([weak, selection, data = std::move(data)]() mutable {
      if (auto self = weak.lock()) self->storeMeetingDetails(selection, std::move(data));
    });
  });
  // Goes out at once, without waiting for the answer; detailsMatchSelection() tells a listener
  // whether the stored details fit the selection.
  broadcastFrom(this, Broadcasts::conferenceDetailsChanged());
}

std::optional<MeetingData> ConferencesViewModel::updateMeetingDetails(const std::optional<MeetingSelection> &selection,
                                                                      const std::vector<ConferenceInfo> &rows) {
  if (!selection) {
    logWarning("VIEW", "updateMeetingDetails()", "Got told selection changed, but meeting UID is nil!");
    return std::nullopt;
  }
  const ConferenceInfo *row = nullptr;
  for (const auto &r : rows) {
    if (r.uid == selection->uid) {
      row = &r;
      break;
    }
  }
  if (!row) {
    logError("VIEW", "updateMeetingDetails()", "Couldn't get meetings list entry for this uid!");
    return std::nullopt;
  }
  // Runs on the worker queue, so waiting for the core does not hold up the windows.
  std::optional<ConferenceDetails> details = GetConferenceDetails(selection->uid, selection->start).send();
  if (!details) {
    logError("VIEW", "updateMeetingDetails()",
             "Failed to get details for conference " + selection->uid + ":" + std::to_string(selection->start) + "!");
    return std::nullopt;
  }
  return MeetingData{*row, std::move(*details), *selection};
}

void ConferencesViewModel::storeMeetingDetails(const std::optional<MeetingSelection> &selection,
                                               std::optional<MeetingData> data) {
  // The selection moved while the core answered: these details are of a
  // meeting no longer selected, and a newer fetch (or none) decides.
  if (current != selection) {
    dropped_++;
    logInfo("VIEWMODEL", "updateMeetingDetails()", "Dropping details fetched for a selection that has changed");
    return;
  }
  // A failed fetch arrives as nullopt and clears the old details.
  meetingData = std::move(data);
  broadcastFrom(this, Broadcasts::conferenceDetailsChanged());
}

bool ConferencesViewModel::detailsMatchSelection() const {
  return meetingData && current && meetingData->fetchedFor == *current;
}
