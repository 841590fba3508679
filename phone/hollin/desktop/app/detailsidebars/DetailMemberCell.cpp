#include "phone/hollin/desktop/app/detailsidebars/DetailMemberCell.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "phone/hollin/desktop/app/helpers/L10n.h"

DetailMemberCell::DetailMemberCell(QWidget *parent)
    : QWidget(parent), name_(new QLabel(this)), avatarBox_(new AvatarView(this)), isAdminText_(new QLabel(this)) {
  setFixedHeight(rowHeight);
  auto *row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  avatarBox_->setFixedSize(36, 36);
  row->addWidget(avatarBox_);
  row->addWidget(name_, 1);
  isAdminText_->setStyleSheet("color: #8a8f98;");
  isAdminText_->hide();
  row->addWidget(isAdminText_);
}

void DetailMemberCell::setMember(const std::optional<GroupDetailSidebarViewModel::Member> &member) {
  if (!member) return;
  member_ = member;
  name_->setText(QString::fromStdString(member->name));
  avatarBox_->setAvatar(member->avatar ? member->avatar : blankAvatar());
  // The badge's size follows the avatar's height.
  avatarBox_->setPresence(member->presence);
  isAdminText_->setVisible(member->isAdmin);
  isAdminText_->setText(l10n::localized(QStringLiteral("group_member_admin")));
}

void DetailMemberCell::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) return;
  if (!member_) return;
  isSelected_ = true;
  background_ = highlightColour();
  repaint();
  // The delegate's menu runs modally: the highlight lasts while it is open.
  if (delegate) delegate->memberCellClicked(*member_);
  isSelected_ = false;
  background_ = Qt::transparent;
  update();
}

void DetailMemberCell::paintEvent(QPaintEvent *) {
  if (background_.alpha() == 0) return;
  QPainter painter(this);
  painter.fillRect(rect(), background_);
}
