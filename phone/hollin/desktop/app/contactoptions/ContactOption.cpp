/*
 * Builds rows of two labels over a separator line and stacks them from a list of records. A press
 * travels upwards through one interface: the row hands it to its parent, the stack, which passes
 * it on to its own delegate. Changes to numbers or hideLastSeparator show only after
 * reloadOptions, which throws the old rows away and makes new ones.
 */
#include "phone/hollin/desktop/app/contactoptions/ContactOption.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/view/customviews/PlainLabel.h"

ContactOption::ContactOption(QWidget *parent) : QWidget(parent) {
  setGeometry(0, 0, 300, 50);
  contentView_ = new QWidget(this);
  auto *column = new QVBoxLayout(contentView_);
  column->setContentsMargins(12, 6, 12, 0);
  column->setSpacing(2);
  mode_ = makePlainLabel(contentView_, "mode", 11, QColor(0x77, 0x77, 0x77));
  address_ = makePlainLabel(contentView_, "address", 13, QColor(0x22, 0x22, 0x22));
  separator_ = new QFrame(contentView_);
  separator_->setObjectName(QStringLiteral("separator"));
  separator_->setFrameShape(QFrame::HLine);
  separator_->setFrameShadow(QFrame::Plain);
  separator_->setStyleSheet(QStringLiteral("color: #dddddd"));
  column->addWidget(mode_);
  column->addWidget(address_);
  column->addStretch(1);
  column->addWidget(separator_);
  pin(contentView_, this, 0);
  setMinimumHeight(50);
}

QColor ContactOption::highlightColour() { return QColor::fromRgbF(245 / 255.f, 245 / 255.f, 245 / 255.f, 1.0f); }

// An empty record blanks both labels, so no text from the previous one remains.
void ContactOption::setData(std::optional<ContactOptionDataCell> data) {
  data_ = std::move(data);
  mode_->setText(data_ ? data_->method : QString());
  address_->setText(data_ ? data_->content : QString());
}

void ContactOption::setSelected(bool selected) {
  isSelected_ = selected;
  // Drawn now: the owner's menu runs its own loop while the row is grey.
  repaint();
}

void ContactOption::paintEvent(QPaintEvent *) {
  // The labels are child widgets and are painted after this, so the grey lies behind the text.
  if (!isSelected_) return;
  QPainter painter(this);
  painter.fillRect(rect(), highlightColour());
}

void ContactOption::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton && event->button() != Qt::RightButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  // The owner may rebuild the stack or run a menu loop in which this row is deleted, so the row is
  // touched afterwards only if it still exists.
  QPointer<ContactOption> self(this);
  setSelected(true);
  // Only the direct parent is asked; a row placed inside some other widget greys but reports to no
  // one.
  if (auto *owner = dynamic_cast<ContactOptionDelegate *>(parentWidget())) owner->contactOptionClicked(this, event);
  if (self) setSelected(false);
}

ContactOptionStackView::ContactOptionStackView(QWidget *parent) : QWidget(parent) {
  auto *stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
}

void ContactOptionStackView::setContactOptionDelegate(QObject *delegate) { delegate_ = delegate; }

ContactOptionDelegate *ContactOptionStackView::contactOptionDelegate() const {
  // Gives null both when the delegate is gone and when the object does not implement the
  // interface.
  return dynamic_cast<ContactOptionDelegate *>(delegate_.data());
}

std::vector<ContactOption *> ContactOptionStackView::rows() const {
  std::vector<ContactOption *> out;
  for (int i = 0; i < layout()->count(); i++)
    if (auto *row = qobject_cast<ContactOption *>(layout()->itemAt(i)->widget())) out.push_back(row);
  return out;
}

void ContactOptionStackView::reloadOptions() {
  // A row may be the one whose click is being handled: it goes once that
  // handling is over.
  while (QLayoutItem *item = layout()->takeAt(0)) {
    if (QWidget *old = item->widget()) {
      old->hide();
      // Leaving the parent takes the row out of the stack at once, although its deletion waits for
      // the event loop.
      old->setParent(nullptr);
      old->deleteLater();
    }
    // takeAt gives the item to the caller, and deleting a widget's layout item does not delete the
    // widget.
    delete item;
  }
  for (size_t i = 0; i < numbers.size(); i++) {
    auto *row = new ContactOption(this);
    layout()->addWidget(row);
    row->setData(numbers[i]);
    // With three numbers and hideLastSeparator set, only the row at i = 2 loses its line.
    row->separator()->setVisible(!(hideLastSeparator && i + 1 == numbers.size()));
  }
}

void ContactOptionStackView::contactOptionClicked(ContactOption *row, QMouseEvent *event) {
  if (ContactOptionDelegate *d = contactOptionDelegate()) d->contactOptionClicked(row, event);
}
