#pragma once
// The entries of the town hall's lists and the list that paints them. An
// entry is a value made anew on each refresh; the list is a QListView over
// a list adapter whose delegate paints each entry's name, its presenter and
// remove buttons and its separator, so that a refresh of hundreds of
// participants makes no widget. Presses on a painted button reach the
// entry as a press on a button widget would.

#include <QListView>
#include <QPointer>
#include <QRect>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/calls/CallInfo.h"

class ListAdapter;
class TownHallParticipantView;

// A presenter exactly when the role says so; any other role, or none, is
// audience.
bool townHallPresenter(const CallInfo::Participant &p);

class TownHallParticipantViewDelegate {
 public:
  virtual ~TownHallParticipantViewDelegate() = default;
  virtual void hangupPressed(TownHallParticipantView *sender) = 0;
  virtual void removeSelfRequested() = 0;
  virtual void muteToggleRequested(uint32_t id) = 0;
  virtual void presenterToggleRequested(uint32_t id) = 0;
};

// One entry: what its row shows, and the handlers of its buttons.
class TownHallParticipantView {
 public:
  TownHallParticipantViewDelegate *delegate = nullptr;
  std::optional<uint32_t> id;
  std::optional<bool> isSelf;
  std::optional<QString> name;
  bool presenter = false;
  bool hangupButtonShown = false;
  bool presenterButtonShown = false;
  // The mute toggle is part of an entry but never shown.
  static constexpr bool muteButtonShown = false;
  bool bottomSeparatorShown = true;
  // Where the entry's remove button was last pressed: the removal popover
  // points at it.
  QPointer<QWidget> anchorView;
  QRect anchorRect;

  void configure(const CallInfo::Participant &p, uint32_t permittedActions);
  QString presenterImage() const { return presenter ? "presenterRemove" : "presenterAdd"; }
  QString hangupToolTip() const;
  QString presenterToolTip() const;
  void hangupPressed();
  void mutePressed(bool);
  void presenterPressed();

 private:
  std::string described() const;
};

// The entries of one pane, presenters first, then the audience; made anew
// on each refresh.
class TownHallEntries {
 public:
  std::vector<TownHallParticipantView> participantViews;
  void clear() { participantViews.clear(); }
  void add(const CallInfo::Participant &p, uint32_t bits, TownHallParticipantViewDelegate *delegate);
  // The last entry made loses its separator.
  void closeList();
};

// One list of a pane: the entries from..to of its pane's entries, as tall
// as its rows (the pane scrolls, not the list).
class TownHallList : public QListView {
 public:
  enum class Button { none, presenter, hangup };
  static constexpr int rowHeight = 33;

  explicit TownHallList(TownHallEntries *entries, QWidget *parent = nullptr);
  // Shows these entries; called after every change of the entries.
  void showEntries(size_t from, size_t to);
  size_t count() const { return to_ - from_; }
  TownHallParticipantView *entry(int row) const;
  // Where a row's button lies in the viewport; empty when not shown.
  QRect buttonRect(int row, Button which) const;
  Button pressedButton() const { return pressed_; }
  int pressedRow() const { return pressedRow_; }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  bool viewportEvent(QEvent *event) override;

 private:
  std::pair<int, Button> hit(const QPoint &at) const;
  void setPressed(int row, Button which);

  TownHallEntries *entries_;
  ListAdapter *rows_;
  size_t from_ = 0, to_ = 0;
  int pressedRow_ = -1;
  Button pressed_ = Button::none;
};

// Where an entry's buttons lie in its row: from the right, remove, then
// presenter, each shown one taking its place.
QRect townHallButtonRect(const QRect &row, const TownHallParticipantView &entry, TownHallList::Button which);
