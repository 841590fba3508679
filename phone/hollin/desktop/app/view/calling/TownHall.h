#pragma once
// The participants pane of a town hall: presenters and audience in two
// lists, the user's own entry among them, each entry with the presenter
// and remove buttons the call permits; a name filter lays the matching
// entries over the lists. A participant is a presenter only when its role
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

class ParticipantHangupPopover;
class QScrollArea;

// Moves the audience to the front, in place; the index of the first
// presenter. The order inside each part is the swap's, not the list's.
size_t townHallPartition(std::vector<CallInfo::Participant> &list);

class TownHallParticipantView;

class TownHallParticipantViewDelegate {
 public:
  virtual ~TownHallParticipantViewDelegate() = default;
  virtual void hangupPressed(TownHallParticipantView *sender) = 0;
  virtual void removeSelfRequested() = 0;
  virtual void muteToggleRequested(uint32_t id) = 0;
  virtual void presenterToggleRequested(uint32_t id) = 0;
};

class TownHallParticipantView : public QWidget {
  Q_OBJECT
 public:
  explicit TownHallParticipantView(QWidget *parent = nullptr);
  QLabel *nameLabel;
  BoxButton *presenterButton;
  QLabel *presenterButtonImage;
  BoxButton *hangupButton;
  BoxToggleButton *muteButton;
  QLabel *muteButtonImage;
  QFrame *bottomSeparator;
  TownHallParticipantViewDelegate *delegate = nullptr;
  std::optional<uint32_t> id;
  std::optional<bool> isSelf;
  std::optional<QString> name;

  void configure(const CallInfo::Participant &p, uint32_t permittedActions);
  void hangupPressed();
  void mutePressed(bool);
  void presenterPressed();

 private:
  std::string described() const;
};

// The entries of one list, made anew on each refresh.
class TownHallEntries {
 public:
  std::vector<QPointer<TownHallParticipantView>> participantViews;
  void clear();
  TownHallParticipantView *add(const CallInfo::Participant &p, uint32_t bits, QVBoxLayout *stack,
                               TownHallParticipantViewDelegate *delegate);
  // The last entry made loses its separator.
  void closeList();
};

class SpotlightFilterController : public QWidget {
  Q_OBJECT
 public:
  explicit SpotlightFilterController(QWidget *parent = nullptr);
  QWidget *spotlightContainer;
  QVBoxLayout *spotlightStackView;
  QWidget *audienceContainer;
  QVBoxLayout *audienceStackView;
  QWidget *noResultsTip;
  QLabel *noResultsText;
  TownHallParticipantViewDelegate *delegate = nullptr;
  std::shared_ptr<CallViewModel> viewModel;
  TownHallEntries entries;
  QString filterString;

  void refresh();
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
  QVBoxLayout *presentersList;
  QVBoxLayout *attendeesList;
  TownHallEntries entries;
  SpotlightFilterController *filterSearchView;
  QPointer<ParticipantHangupPopover> hangupPopover;

  void refresh() override;
  void hangupPressed(TownHallParticipantView *sender) override;
  void removeSelfRequested() override;
  void muteToggleRequested(uint32_t id) override;
  void presenterToggleRequested(uint32_t id) override;
  void searchTextChanged(const QString &text);
};
