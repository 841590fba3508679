/*
 * Shows search matches in a floating list and passes the picked person's uid to
 * newGroupController. Rows and `results` share one order, so a row number indexes both, and
 * reloadResults has to run after `results` changes. A click and selectHighlightedRow both end in
 * pick, which empties and hides the list.
 */
#include "phone/hollin/desktop/app/creategroup/NewGroupSearchResultsController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

const QColor &NewGroupSearchResultsController::highlightColor() {
  static const QColor colour = QColor::fromRgbF(0.8f, 229.0f / 255, 244.0f / 255, 1.0f);
  return colour;
}

NewGroupSearchResultsController::NewGroupSearchResultsController(QWidget *parent)
    : QWidget(parent), table_(new QListWidget(this)) {
  setObjectName(QStringLiteral("NewGroupSearchResultsController"));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  table_->setObjectName(QStringLiteral("table"));
  table_->setFrameShape(QFrame::Box);
  table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(table_);
  connect(table_, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { pick(table_->row(item)); });
  hide();
}

void NewGroupSearchResultsController::reloadResults() {
  table_->clear();
  for (const SearchResults::Result &r : results) {
    auto *row = new QListWidgetItem(table_);
    row->setSizeHint(QSize(0, rowHeight));
    // A result of another kind still gets a row, without text, so that row numbers keep matching
    // `results`.
    if (const auto *person = std::get_if<SearchResults::Global>(&r))
      row->setText(QString::fromStdString(person->displayName) + "\n" +
                   QString::fromStdString(person->email.value_or(std::string())));
    row->setBackground(Qt::white);
  }
  highlightedRow_ = 0;
  if (results.empty()) {
    hide();
    return;
  }
  // The scroll bar is off, so the height must hold all rows: three results take three row heights
  // plus the frame's top and bottom.
  setFixedHeight(rowHeight * static_cast<int>(results.size()) + 2 * table_->frameWidth());
  paintHighlight(0, highlightColor());
  show();
  raise();
}

void NewGroupSearchResultsController::paintHighlight(int row, const QColor &colour) {
  if (QListWidgetItem *item = table_->item(row)) item->setBackground(colour);
}

void NewGroupSearchResultsController::moveHighlight(bool down) {
  int target = highlightedRow_ + (down ? 1 : -1);
  // The highlight stops at either end, and in an empty list no target passes.
  if (target < 0 || target >= table_->count()) return;
  paintHighlight(highlightedRow_, Qt::white);
  table_->scrollToItem(table_->item(target));
  paintHighlight(target, highlightColor());
  highlightedRow_ = target;
}

void NewGroupSearchResultsController::selectHighlightedRow() {
  if (table_->count() == 0) return;
  pick(highlightedRow_);
}

void NewGroupSearchResultsController::pick(int row) {
  if (row >= static_cast<int>(results.size())) {
    logError("VIEW", "tableViewSelectionDidChange", "NewGroupSearchResultsController: out of bounds selection");
    return;
  }
  if (row < 0) return;
  const auto *person = std::get_if<SearchResults::Global>(&results[static_cast<size_t>(row)]);
  if (!person) return;
  // A person without a uid adds nobody, yet the list still closes.
  if (person->userUid && newGroupController) newGroupController->memberAdded(*person->userUid);
  // Must follow memberAdded, because `person` points into `results`.
  results.clear();
  table_->clear();
  hide();
}
