/*
 * Wraps items into rows with a single walk, arrange(), that both measures and places.
 * heightForWidth() runs it without moving anything and setGeometry() runs it on the real
 * rectangle, so the height promised and the rows placed follow the same rules. The layout owns the
 * items in items_ and its destructor deletes those left there.
 */
#include "phone/hollin/desktop/app/view/customviews/FlowLayout.h"

#include <QWidget>
#include <QWidgetItem>
#include <algorithm>

FlowLayout::FlowLayout(QWidget *parent, int spacing) : QLayout(parent), gap_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem *item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem *item) { items_.append(item); }

void FlowLayout::insertWidget(int index, QWidget *widget) {
  addChildWidget(widget);
  // An index out of range is pulled in: among three items, -1 inserts at the front and 10 at the
  // end.
  items_.insert(std::clamp<qsizetype>(index, 0, items_.size()), new QWidgetItem(widget));
  invalidate();
}

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem *FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  // As narrow as the widest item, one to a row.
  QSize size;
  for (const QLayoutItem *item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

void FlowLayout::setGeometry(const QRect &rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool place) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int x = area.x(), y = area.y(), rowHeight = 0;
  bool any = false;
  for (QLayoutItem *item : items_) {
    if (item->isEmpty()) continue;
    const QSize size = item->sizeHint().boundedTo(QSize(std::max(area.width(), 1), QWIDGETSIZE_MAX));
    // With width 100, gap 4 and items 40, 40 and 30 wide, the third would span 88 to 118 and
    // wraps; one 12 wide ends at exactly 100 and stays. The first item of a row never wraps, so no
    // row is left empty.
    if (x > area.x() && x + size.width() > area.x() + area.width()) {
      x = area.x();
      y += rowHeight + gap_;
      rowHeight = 0;
    }
    if (place) item->setGeometry(QRect(QPoint(x, y), size));
    x += size.width() + gap_;
    rowHeight = std::max(rowHeight, size.height());
    any = true;
  }
  const QMargins m = contentsMargins();
  return any ? y + rowHeight - rect.y() + m.bottom() : m.top() + m.bottom();
}
