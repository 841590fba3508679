/*
 * Paints the rows of DetailMemberList from the list's own member vector, taking just the row
 * number from the model index. Avatar and administrator label claim the two ends of the row first,
 * and the name gets what is left between them. One AvatarView is loaded anew for each row, so
 * nothing of a row may be left unset in it.
 */
#include "phone/hollin/desktop/app/detailsidebars/DetailMemberCell.h"

#include <QPainter>

#include "phone/hollin/desktop/app/detailsidebars/DetailMemberList.h"
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
constexpr int margin = 12, gap = 8;
}  // namespace

DetailMemberCell::DetailMemberCell(DetailMemberList *list)
    : QStyledItemDelegate(list), list_(list), avatar_(std::make_unique<AvatarView>()) {
  avatar_->resize(avatarSize, avatarSize);
}

DetailMemberCell::~DetailMemberCell() = default;

// DetailMemberList multiplies the same rowHeight by its member count to fix its own height, so the
// two must agree.
QSize DetailMemberCell::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
  return QSize(option.rect.width(), rowHeight);
}

void DetailMemberCell::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
  const int row = index.row();
  const std::vector<GroupDetailSidebarViewModel::Member> &members = list_->members();
  // setMembers() replaces the vector before the adapter's rows, so an index can briefly lie
  // outside the vector.
  if (row < 0 || size_t(row) >= members.size()) return;
  const GroupDetailSidebarViewModel::Member &member = members[size_t(row)];
  const QRect r = option.rect;
  painter->save();
  if (row == list_->highlightedRow()) painter->fillRect(r, highlightColour());
  const QPoint avatarAt(r.left() + margin, r.top() + (r.height() - avatarSize) / 2);
  // Set even when the member has no avatar, or the previous row's picture would be painted again.
  avatar_->setAvatar(member.avatar ? member.avatar : blankAvatar());
  // The badge's size follows the avatar's height.
  avatar_->setPresence(member.presence);
  // The shift to the avatar's corner is undone afterwards, because the texts below are placed in
  // the list's coordinates.
  painter->save();
  painter->translate(avatarAt);
  avatar_->paintAvatar(*painter);
  painter->restore();
  int textRight = r.right() - margin;
  painter->setFont(option.font);
  if (member.isAdmin) {
    const QString admin = l10n::localized(QStringLiteral("group_member_admin"));
    const int width = painter->fontMetrics().horizontalAdvance(admin);
    painter->setPen(adminTextColour());
    // QRect::right() is the last pixel inside, hence the + 1. In a row 300 wide from 0, textRight
    // is 287; a label 40 wide covers 248 to 287 and moves textRight to 239. The name then starts
    // at 56 and has 183 pixels.
    painter->drawText(QRect(textRight - width + 1, r.top(), width, r.height()), Qt::AlignRight | Qt::AlignVCenter,
                      admin);
    textRight -= width + gap;
  }
  const int textLeft = avatarAt.x() + avatarSize + gap;
  const int width = std::max(0, textRight - textLeft);
  painter->setPen(option.palette.color(QPalette::WindowText));
  painter->drawText(QRect(textLeft, r.top(), width, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(isolatedName(QString::fromStdString(member.name)),
                                                     Qt::ElideRight, width));
  painter->restore();
}
