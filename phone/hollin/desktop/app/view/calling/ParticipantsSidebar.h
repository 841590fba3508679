#pragma once
// The participants pane of an ordinary meeting: one row per other
// participant (name, muted indicator, remove button when removal is
// permitted) and the meeting actions; a row's remove button opens a popover
// that asks before the participant is removed.

#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "phone/hollin/desktop/app/view/calling/MeetingSidebar.h"

class ListAdapter;
class ParticipantMemberCell;
class PopoverWindow;

class ParticipantCellDelegate {
 public:
  virtual ~ParticipantCellDelegate() = default;
  virtual void hangupRequested(uint32_t id, const QString &name, QWidget *sender) = 0;
};

class ParticipantMemberCell : public QWidget {
  Q_OBJECT
 public:
  explicit ParticipantMemberCell(QWidget *parent = nullptr);
  QLabel *name;
  BoxButton *hangupButton;
  QLabel *muteButtonImage;
  ParticipantCellDelegate *delegate = nullptr;
  std::optional<uint32_t> id;
  std::optional<int> row;

  void setPermittedActions(uint32_t bits);
  void hangupPressed();

 protected:
  void showEvent(QShowEvent *event) override;
};

class ParticipantHangupPopover : public QWidget {
  Q_OBJECT
 public:
  explicit ParticipantHangupPopover(QWidget *parent = nullptr);
  std::optional<uint32_t> id;
  ParticipantConfirmHangupDelegate *delegate = nullptr;
  std::optional<QString> name;
  QLabel *removeNameText;
  BoxButton *removeButton;
  QPointer<PopoverWindow> popover;

  // A new popover for one removal at the anchor (at that rectangle of it,
  // or the whole of it), closing the one before.
  static void open(QPointer<ParticipantHangupPopover> &slot, QWidget *anchor, uint32_t id, const QString &name,
                   ParticipantConfirmHangupDelegate *delegate, const QRect &at = QRect());
  // Presents itself as a transient popover at the anchor.
  PopoverWindow *present(QWidget *anchor, const QRect &at = QRect());
  void viewDidAppear();
  void removePressed();
};

class ParticipantsSidebarViewController : public MeetingSidebar, public ParticipantCellDelegate {
  Q_OBJECT
 public:
  explicit ParticipantsSidebarViewController(QWidget *parent = nullptr);

  QListView *table;
  ListAdapter *rows;
  QPointer<ParticipantHangupPopover> hangupPopover;

  void refresh() override;
  int numberOfRows() const;
  ParticipantMemberCell *cell(int row) const;
  void hangupRequested(uint32_t id, const QString &name, QWidget *sender) override;

 private:
  void fill(ParticipantMemberCell *cell, int row);
};
