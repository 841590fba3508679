#pragma once
// The sheet that starts a one-to-one conversation: typing searches the
// directory for people who can chat, choosing one asks the core for the
// duologue with them and opens it in the chats tab. Only the reply to the
// newest search is shown; the choice is sent off the main thread and the
// sheet closes at once.

#include <QDialog>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

// One person among the results: avatar, name and their address or number.
class NewDuologueSearchCell : public QWidget {
  Q_OBJECT

 public:
  static constexpr int height = 48;
  NewDuologueSearchCell(const SearchResults::Global &person, const QString &supplementaryText);
  AvatarView *avatarView;
  QLabel *name, *supplementary;
};

class NewDuologueController : public QDialog {
  Q_OBJECT

 public:
  // `worker` runs the searches and the creation; by default the global
  // queue of default quality of service.
  explicit NewDuologueController(QWidget *parent = nullptr, DispatchQueue *worker = nullptr);

  QLineEdit *searchField() const { return searchField_; }
  QListWidget *searchResultsTable() const { return searchResultsTable_; }
  const std::vector<SearchResults::Result> &results() const { return results_; }
  void setResults(std::vector<SearchResults::Result> results);

  // The second line of a person's row.
  static QString supplementaryText(const SearchResults::Global &person);
  void memberClicked(const SearchResults::Global &person);

 private:
  void controlTextDidChange();
  void tableViewSelectionDidChange();

  DispatchQueue &worker_;
  QLineEdit *searchField_;
  QListWidget *searchResultsTable_;
  std::vector<SearchResults::Result> results_;
  NewestReply<ContactableSearchRequest> searches_;
};
