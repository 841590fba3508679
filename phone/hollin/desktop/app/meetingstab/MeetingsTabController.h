#pragma once
// The meetings tab of the main window: the scheduled meetings under day
// headings, the selected meeting's details, join by meeting ID, the
// scheduling page of the service, and delete. Everything it shows comes
// from the conferences view model; changes go to the core as commands and
// come back through the next state.

#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <map>
#include <memory>
#include <optional>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsJoinController.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsListEntry.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsParticipant.h"
#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

// People first, meeting rooms last, by the pane's in-place exchange; the
// index where the rooms begin.
size_t partitionMeetingRooms(std::vector<ConferenceParticipant> &participants);
// The rooms line: the last room's name, then each other room's in order.
QString meetingRoomsText(const std::vector<ConferenceParticipant> &rooms);

class ViewController;

// What a test replaces in the tab.
struct MeetingsTabSeams {
  // Where the join sheet and the rows start calls; lent, outlives the tab.
  // None: the application's call helper.
  MeetingCalls *calls = nullptr;
  // The day headings' "now"; empty: the system's.
  DateHelper::Clock clock;
  // Where the conferences page opens; the desktop unless given.
  UrlOpener links;
};

class MeetingsTabController : public QWidget, public MeetingsListEntryDelegate {
  Q_OBJECT

 public:
  explicit MeetingsTabController(std::shared_ptr<ConferencesViewModel> viewModel, MeetingsTabSeams seams = {},
                                 QWidget *parent = nullptr);
  ~MeetingsTabController() override;

  // Puts the tab into the main window: each sign-in's link makes a tab on
  // that sign-in's conferences view model in place of the last one.
  static void install(ViewController &window, UrlOpener links = UrlOpener());

  std::weak_ptr<ConferencesViewModel> viewModel;
  MeetingsJoinController *joinController = nullptr;
  // One editor for the tab's whole life, closed between edits.
  MeetingsEditController *editController = nullptr;
  MeetingsParticipant *ownerController = nullptr;

  BoxButton *joinButton = nullptr, *meetNowButton = nullptr, *scheduleButton = nullptr, *portalButton = nullptr;
  QScrollArea *conferenceListScroll = nullptr;
  QVBoxLayout *conferenceList = nullptr;
  QLabel *conferenceListEmptyHint = nullptr;

  // The details pane.
  QWidget *meetingDetailContainer = nullptr;
  QWidget *bannerSpotlight = nullptr, *bannerRepeating = nullptr, *bannerModified = nullptr,
          *bannerExternal = nullptr, *bannerDescription = nullptr;
  QLabel *bannerRepeatingText = nullptr, *bannerModifiedText = nullptr, *bannerDescriptionText = nullptr;
  QPushButton *descriptionSizeToggleButton = nullptr;
  QPushButton *detailsEditButton = nullptr, *detailsEditDropdown = nullptr, *detailsDeleteButton = nullptr;
  QLabel *detailsTitle = nullptr, *detailsDate = nullptr, *detailsTime = nullptr, *detailsID = nullptr;
  QWidget *detailsRoomsContainer = nullptr, *detailsOrganizerContainer = nullptr,
          *detailsParticipantsContainer = nullptr;
  QLabel *detailsRooms = nullptr;
  QVBoxLayout *detailsParticipantList = nullptr;

  std::map<uint32_t, QPointer<MeetingsListEntry>> meetingsListEntries;
  std::optional<uint32_t> selectedId() const { return selectedId_; }
  void setSelectedId(std::optional<uint32_t> id);

  void reloadMeetings();
  void meetingsListEntryClicked(const ConferenceInfo &info) override;
  void joinButtonClicked();
  void meetNowClicked() {}
  void scheduleClicked();
  void manageMeetingsClicked();
  void deleteButtonClicked();
  void editButtonClicked() { showEditSheet(false); }
  void editAsSeriesClicked() { showEditSheet(true); }
  // Opens the editor on the selected meeting: the whole meeting when it
  // does not repeat or forceSeriesEdit is set, else the selected occurrence.
  void showEditSheet(bool forceSeriesEdit);

  void updateMeetingDetails();
  void descriptionSizeToggled();
  void setDescriptionExpanded(bool expanded);
  // The collapsed height limit of the description is in force.
  bool descriptionCollapsed() const { return descriptionCollapsed_; }
  // The day headings and rows of the list, top to bottom.
  std::vector<QWidget *> listedViews() const;

 private:
  void buildList(QWidget *column);
  void buildDetailsPane(QWidget *pane);
  void buildBanners(QWidget *inside, QVBoxLayout *layout);
  void buildTitleRow(QWidget *inside, QVBoxLayout *layout);
  void buildPeople(QWidget *inside, QVBoxLayout *layout);
  void addMeetingEntry(const ConferenceInfo &info, std::optional<QDateTime> &lastDate);
  void addToConferenceList(QWidget *view);
  void openManageConferences(const std::string &caller);
  void respondToListUpdated();
  void respondToDetailsChanged();

  MeetingCalls &calls_;
  DateHelper::Clock clock_;
  UrlOpener links_;
  std::optional<uint32_t> selectedId_;
  bool descriptionCollapsed_ = true;
  // A delete asked for while the held details were of another meeting:
  // it goes on once the details of this selection are in.
  std::optional<MeetingSelection> pendingDelete_;
  // Likewise an edit: the editor never gets one meeting's settings with
  // another meeting's uid.
  struct PendingEdit {
    MeetingSelection selection;
    bool forceSeriesEdit = false;
  };
  std::optional<PendingEdit> pendingEdit_;
  ObserverToken listUpdated_, detailsChanged_;
};
