#pragma once
// One row of a group's member list, drawn rather than built of widgets so
// that a group of thousands scrolls smoothly: avatar with presence badge,
// name and the administrator label, on the highlight while the row's menu
// is open.

#include <QColor>
#include <QStyledItemDelegate>
#include <memory>

#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"

class AvatarView;
class DetailMemberList;

// Told of a press on a member's row; its menu runs modally, and the row
// stays highlighted until this returns.
class DetailMemberCellDelegate {
 public:
  virtual ~DetailMemberCellDelegate() = default;
  virtual void memberCellClicked(const GroupDetailSidebarViewModel::Member &member) = 0;
};

class DetailMemberCell : public QStyledItemDelegate {
 public:
  static constexpr int rowHeight = 48;
  static constexpr int avatarSize = 36;
  explicit DetailMemberCell(DetailMemberList *list);
  ~DetailMemberCell() override;

  static QColor highlightColour() { return QColor::fromRgbF(245 / 255.f, 245 / 255.f, 245 / 255.f, 1.0f); }
  static QColor adminTextColour() { return QColor(0x8a, 0x8f, 0x98); }

  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
  QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

 private:
  DetailMemberList *list_;
  // Draws each row's avatar in turn; never shown itself.
  std::unique_ptr<AvatarView> avatar_;
};
