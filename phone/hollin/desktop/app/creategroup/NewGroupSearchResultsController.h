#pragma once
// The small list of people found that floats under the member page's
// search field: name and address per row, a highlighted row that the
// arrow keys move and Return picks; a click picks its own row. A pick
// hands the person's user uid to the member page.

#include <QColor>
#include <QListWidget>
#include <QWidget>
#include <vector>

#include "phone/hollin/desktop/app/replies/SearchResults.h"

class CreateGroupAddMemberController;

class NewGroupSearchResultsController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int rowHeight = 60;
  static const QColor &highlightColor();

  explicit NewGroupSearchResultsController(QWidget *parent = nullptr);

  CreateGroupAddMemberController *newGroupController = nullptr;
  std::vector<SearchResults::Result> results;
  int highlightedRow() const { return highlightedRow_; }
  QListWidget *table() const { return table_; }

  void reloadResults();
  void moveHighlight(bool down);
  void selectHighlightedRow();

 private:
  void pick(int row);
  void paintHighlight(int row, const QColor &colour);

  QListWidget *table_;
  int highlightedRow_ = 0;
};
