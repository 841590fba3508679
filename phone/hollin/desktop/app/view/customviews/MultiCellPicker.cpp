/*
 * Builds a grid of clickable text cells and keeps the set of selected ids in step with them. A
 * cell handles its own mouse events and records its id in the picker's selectedCells_ through
 * setSelected(), while reloadCells() empties that set and builds new cells. The minimum holds
 * against clicks and stops trimSelection(), but setSelected() called from code can go below it.
 */
#include "phone/hollin/desktop/app/view/customviews/MultiCellPicker.h"

#include <QMouseEvent>
#include <QPainter>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {
const QColor cellBorder(142, 142, 147);
// A held cell: the secondary label colour over the white cell.
const QColor heldColour(128, 128, 128);
}  // namespace

const QColor &MultiCellPickerCell::selectedColour() {
  static const QColor colour(59, 68, 73);
  return colour;
}

MultiCellPickerCell::MultiCellPickerCell(MultiCellPicker *parent, int id, const QString &value, const QRect &frame)
    : QWidget(parent), picker_(parent), id_(id), value_(value) {
  setGeometry(frame);
}

void MultiCellPickerCell::setColours(const QColor &background, const QColor &text) {
  background_ = background;
  text_ = text;
  update();
}

void MultiCellPickerCell::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  setColours(selected ? selectedColour() : QColor(Qt::white), selected ? Qt::white : Qt::black);
  if (selected) picker_->selectedCells_.insert(id_);
  else picker_->selectedCells_.erase(id_);
}

void MultiCellPickerCell::setCellEnabled(bool enabled) {
  enabled_ = enabled;
  update();
}

// With a minimum of 1 and two cells selected, 1 >= 2 is false and either may be cleared; the one
// left gives 1 >= 1 and stays.
bool MultiCellPickerCell::ignoresClicks() const {
  if (!enabled_) return true;
  return selected_ && picker_->minimumSelected >= static_cast<int>(picker_->selectedCells_.size());
}

void MultiCellPickerCell::mousePressEvent(QMouseEvent *event) {
  event->accept();
  if (event->button() != Qt::LeftButton || ignoresClicks()) return;
  setColours(heldColour, Qt::white);
}

void MultiCellPickerCell::mouseReleaseEvent(QMouseEvent *event) {
  event->accept();
  // Where the button is let go does not matter.
  if (event->button() != Qt::LeftButton || ignoresClicks()) return;
  const bool wanted = !selected_;
  setSelected(wanted);
  // Put back the colours the press covered when nothing changed them.
  setColours(selected_ ? selectedColour() : QColor(Qt::white), selected_ ? Qt::white : Qt::black);
}

void MultiCellPickerCell::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setOpacity(opacity());
  p.fillRect(rect(), background_);
  p.setPen(QPen(cellBorder, 1));
  // The half-pixel inset centres the one-pixel pen on the outermost pixels, so the whole border
  // falls inside the cell.
  p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
  p.setPen(text_);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, value_);
}

MultiCellPicker::MultiCellPicker(QWidget *parent) : QWidget(parent) { reloadCells(); }

void MultiCellPicker::setPickerEnabled(bool enabled) {
  enabled_ = enabled;
  for (MultiCellPickerCell *cell : cellViews_) cell->setCellEnabled(enabled);
}

void MultiCellPicker::reloadCells() {
  // Pointers taken from cellViews() earlier are invalid from here on.
  for (MultiCellPickerCell *cell : cellViews_) delete cell;
  cellViews_.clear();
  selectedCells_.clear();
  if (cellValues.isEmpty()) return;
  int columns = numColumns;
  if (columns < 1) {
    logWarning("VIEW", "reloadCells()",
               "numColumns " + std::to_string(numColumns) + " is less than 1; laying the cells out in one column");
    columns = 1;
  }
  for (int i = 0; i < cellValues.size(); i++) {
    // The step is one pixel less than the size, so neighbours share a border: with 7 columns of
    // 24-pixel cells, cell 8 is in column 1, row 1, at (23, 23).
    QRect frame((i % columns) * (cellWidth - 1), (i / columns) * (cellHeight - 1), cellWidth, cellHeight);
    auto *cell = new MultiCellPickerCell(this, i, cellValues[i], frame);
    cell->setCellEnabled(enabled_);
    // A minimum larger than the number of cells just selects them all.
    if (static_cast<int>(selectedCells_.size()) < minimumSelected) cell->setSelected(true);
    cellViews_.push_back(cell);
    // A child added to a parent already on screen stays hidden until it is shown.
    cell->show();
  }
}

void MultiCellPicker::trimSelection() {
  for (auto it = cellViews_.rbegin(); it != cellViews_.rend(); ++it) {
    // setSelected() shrinks the set, so the count is read afresh for each cell.
    if (static_cast<int>(selectedCells_.size()) <= minimumSelected) break;
    if ((*it)->selected()) (*it)->setSelected(false);
  }
}
