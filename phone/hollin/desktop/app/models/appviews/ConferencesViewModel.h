#pragma once
// The meetings tab's view model: the core's scheduled meetings as rows, the
// number that can be joined now for the sidebar badge, the tab's selection
// and the details of the selected meeting. It never touches a view; the
// screens hear "conferenceListUpdated", "conferenceDetailsChanged" and
// "updateSidebarBadgeMeetings". Main thread only, except the details fetch,
// which runs on a worker and hands its result back to the main queue.

#include <QDateTime>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

// One row of the meetings list.
struct ConferenceInfo {
  uint32_t id = 0;
  std::string uid;
  std::string name;
  bool active = false;  // running: NOW or NOW_QUIET
  uint32_t start = 0;   // also the occurrence id of this occurrence
  QDateTime startDate, endDate;
  std::string dn;
  bool showJoin = false;  // joinable: SOON, NOW or NOW_QUIET
  std::optional<std::string> convid;

  static ConferenceInfo from(const State::ScheduledConferences::Conference &conference);
};

// A meeting occurrence as the tab selects it.
struct MeetingSelection {
  std::string uid;
  uint32_t start = 0;
  bool operator==(const MeetingSelection &) const = default;
};

// The fetched details with the row they belong to, and the selection they
// were fetched for: a click changes the selection at once while the details
// follow later, and nothing may act on details of another selection.
struct MeetingData {
  ConferenceInfo info;
  ConferenceDetails details;
  MeetingSelection fetchedFor;
};

class ConferencesViewModel : public std::enable_shared_from_this<ConferencesViewModel> {
 public:
  explicit ConferencesViewModel(std::shared_ptr<ConferencesModel> model);

  std::shared_ptr<ConferencesModel> model;
  bool initialised = true;
  int64_t currentActiveConferences = 0;
  std::vector<ConferenceInfo> renderedConferences;
  std::optional<MeetingData> meetingData;
  // Written by the tab.
  std::optional<MeetingSelection> current;

  void modelChanged(ConferencesModel::ConferenceProperties property);
  void getConferencesFrom(const ConferencesModel &from);
  // Fetches the selection's details on a worker and posts
  // "conferenceDetailsChanged" at once and again when they have been stored.
  void requestMeetingDetails();
  // Whether meetingData describes the current selection.
  bool detailsMatchSelection() const;
  // Fetches of results that were dropped because the selection had moved.
  uint64_t droppedFetches() const { return dropped_; }

 private:
  // Runs on a worker: the core's details of the selection, or none.
  static std::optional<MeetingData> updateMeetingDetails(const std::optional<MeetingSelection> &selection,
                                                         const std::vector<ConferenceInfo> &rows);
  void storeMeetingDetails(const std::optional<MeetingSelection> &selection, std::optional<MeetingData> data);
  uint64_t dropped_ = 0;
};
