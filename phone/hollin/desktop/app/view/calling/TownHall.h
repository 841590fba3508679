#pragma once
// The participants pane of a town hall: presenters and audience in two
// lists, the user's own entry among them, each entry with the presenter
// and remove buttons the call permits; a name filter lays the matching
// entries over the lists. Each list is a QListView of painted entries
// (TownHallList). A participant is a presenter only when its role
// says so; every other role, and none, is audience.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/calls/CallInfo.h"
#include "phone/hollin/desktop/app/view/calling/MeetingSidebar.h"
#include "phone/hollin/desktop/app/view/calling/TownHallList.h"

class ParticipantHangupPopover;
class QScrollArea;

// Moves the audience to the front, in place; the index of the first
// presenter. The order inside each part is the swap's, not the list's.
size_t townHallPartition(std::vector<CallInfo::Participant> &list);

class SpotlightFilterController : public QWidget {
  Q_OBJECT
 public:
  explicit SpotlightFilterController(QWidget *parent = nullptr);
  QWidget *spotlightContainer;
  TownHallList *spotlightStackView;
  QWidget *audienceContainer;
  TownHallList *audienceStackView;
  QWidget *noResultsTip;
  QLabel *noResultsText;
  TownHallParticipantViewDelegate *delegate = nullptr;
  std::shared_ptr<CallViewModel> viewModel;
  TownHallEntries entries;
  QString filterString;

  void refresh();

 private:
  // The entries anew; the number of presenters among them.
  size_t rebuild();
};

class TownHallParticipantsViewController : public MeetingSidebar, public TownHallParticipantViewDelegate {
  Q_OBJECT
 public:
  explicit TownHallParticipantsViewController(QWidget *parent = nullptr);

  QWidget *contentContainer;
  QScrollArea *scrollView;
  QLineEdit *searchField;
  QWidget *emptySpotlightTip;
  QLabel *emptySpotlightTipText;
  QWidget *emptyAudienceTip;
  QWidget *filterControlContainer;
  TownHallEntries entries;
  TownHallList *presentersList;
  TownHallList *attendeesList;
  SpotlightFilterController *filterSearchView;
  QPointer<ParticipantHangupPopover> hangupPopover;

  void refresh() override;
  void hangupPressed(TownHallParticipantView *sender) override;
  void removeSelfRequested() override;
  void muteToggleRequested(uint32_t id) override;
  void presenterToggleRequested(uint32_t id) override;
  void searchTextChanged(const QString &text);
};
