/*
 * Stacks a wrapping row layout of tool buttons above a line edit, and rebuilds the buttons from a
 * list on request. The buttons are not stored: they are found again among the children by object
 * name.
 */
#include "phone/hollin/desktop/app/view/customviews/ChipField.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/view/customviews/FlowLayout.h"

ChipField::ChipField(QWidget *parent) : QWidget(parent) {
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  rows_ = new FlowLayout(nullptr, 4);
  column->addLayout(rows_);
  line_ = new QLineEdit(this);
  column->addWidget(line_);
  // Clicks on the field between the chips are meant for typing.
  setFocusProxy(line_);
}

QList<QToolButton *> ChipField::chips() const { return findChildren<QToolButton *>(QStringLiteral("token")); }

QList<QToolButton *> ChipField::showChips(const QList<Chip> &chips) {
  // Deleted at once, not later, since chips() would otherwise find old and new buttons together.
  for (QToolButton *chip : this->chips()) delete chip;
  QList<QToolButton *> made;
  for (const Chip &c : chips) {
    auto *chip = new QToolButton(this);
    chip->setObjectName(QStringLiteral("token"));
    chip->setText(c.text);
    chip->setToolTip(c.toolTip);
    chip->setAutoRaise(false);
    rows_->insertWidget(static_cast<int>(made.size()), chip);
    made.push_back(chip);
  }
  return made;
}
