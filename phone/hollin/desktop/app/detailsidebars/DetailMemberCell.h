#pragma once
// One row of a group's member list: avatar with presence badge, name and
// the administrator label. A press of either button is handed to the
// delegate, which opens the member's menu; the row stays highlighted
// until the delegate returns. The press goes no further.

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/view/custom_views/AvatarView.h"

class DetailMemberCellDelegate {
 public:
  virtual ~DetailMemberCellDelegate() = default;
  virtual void memberCellClicked(const GroupDetailSidebarViewModel::Member &member) = 0;
};

class DetailMemberCell : public QWidget {
  Q_OBJECT

 public:
  static constexpr int rowHeight = 48;
  explicit DetailMemberCell(QWidget *parent = nullptr);

  const std::optional<GroupDetailSidebarViewModel::Member> &member() const { return member_; }
  // None leaves the row as it is.
  void setMember(const std::optional<GroupDetailSidebarViewModel::Member> &member);
  bool isSelected() const { return isSelected_; }
  DetailMemberCellDelegate *delegate = nullptr;

  QLabel *name() const { return name_; }
  AvatarView *avatarBox() const { return avatarBox_; }
  QLabel *isAdminText() const { return isAdminText_; }
  QColor backgroundColour() const { return background_; }
  static QColor highlightColour() { return QColor::fromRgbF(245 / 255.f, 245 / 255.f, 245 / 255.f, 1.0f); }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  QLabel *name_;
  AvatarView *avatarBox_;
  QLabel *isAdminText_;
  QColor background_ = Qt::transparent;
  std::optional<GroupDetailSidebarViewModel::Member> member_;
  bool isSelected_ = false;
};
