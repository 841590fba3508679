/*
 * Asks before a group is left: present() picks the wording and places the pop-up, and its button
 * runs the owner's leave callback. Without an isPublic callback the group counts as private.
 */
#include "phone/hollin/desktop/app/detailsidebars/DetailSidebarLeaveController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"

DetailSidebarLeaveController::DetailSidebarLeaveController(QWidget *parent)
    : QFrame(parent, Qt::Popup), leaveText_(new QLabel(this)), confirmButton_(new QPushButton(this)) {
  setFrameShape(QFrame::StyledPanel);
  setFixedWidth(260);
  leaveText_->setWordWrap(true);
  confirmButton_->setText(l10n::localized(QStringLiteral("group_leave_confirm")));
  auto *column = new QVBoxLayout(this);
  column->addWidget(leaveText_);
  column->addWidget(confirmButton_);
  connect(confirmButton_, &QPushButton::clicked, this, &DetailSidebarLeaveController::leaveClicked);
}

void DetailSidebarLeaveController::present(QWidget *anchor) {
  const bool open = isPublic && isPublic();
  leaveText_->setText(l10n::localized(open ? QStringLiteral("group_leave_public_text")
                                           : QStringLiteral("group_leave_private_text")));
  // The wrapped text decides the height, so sizing follows setText() and precedes placing.
  adjustSize();
  // Centred under the anchor: one 200 wide gives (200 - 260) / 2 = -30, an overhang of 30 pixels
  // on either side.
  const QPoint below = anchor->mapToGlobal(QPoint((anchor->width() - width()) / 2, anchor->height()));
  move(below);
  show();
}

void DetailSidebarLeaveController::leaveClicked() {
  hide();
  if (leave) leave();
}
