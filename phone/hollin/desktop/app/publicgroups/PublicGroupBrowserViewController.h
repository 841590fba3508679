#pragma once
// The sheet that finds public groups and joins one. Every edit of the
// search field searches again; only the newest search's groups are shown,
// under a heading over the first row and another over the first group the
// user is already an active member of. Choosing a row joins the group off
// the main thread; once the core has taken the join the chats tab opens
// it and the sheet closes, a refused join keeps the sheet with a message.
// A row's details button shows the group's details page.

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/publicgroups/PublicGroupSearch.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"

class AvatarView;
class PublicGroupBrowserViewController;

class PublicGroupSearchResultsViewController : public QWidget {
  Q_OBJECT

 public:
  static constexpr int headingHeight = 90, rowHeight = 60;
  static constexpr uint32_t memberActive = 1u << 2;

  explicit PublicGroupSearchResultsViewController(PublicGroupBrowserViewController *browser);

  void showResults(std::vector<SearchResults::Conversation> groups);
  const std::vector<SearchResults::Conversation> &searchResults() const { return searchResults_; }
  std::optional<size_t> searchResultsSeparatorIndex() const { return separator_; }
  // The heading's text over a row, empty for a row without one.
  QString heading(int row) const;
  QTableWidget *table() const { return table_; }

 private:
  PublicGroupBrowserViewController *browser_;
  QTableWidget *table_;
  std::vector<SearchResults::Conversation> searchResults_;
  std::optional<size_t> separator_;
};

class PublicGroupDetailsViewController : public QWidget {
  Q_OBJECT

 public:
  explicit PublicGroupDetailsViewController(PublicGroupBrowserViewController *browser);
  void setChat(const SearchResults::Conversation &chat);
  const std::optional<SearchResults::Conversation> &chat() const { return chat_; }
  QLabel *chatTitle() const { return chatTitle_; }
  QLabel *chatDescription() const { return chatDescription_; }
  AvatarView *avatarBox() const { return avatarBox_; }
  QPushButton *joinButton() const { return joinButton_; }
  QPushButton *backButton() const { return backButton_; }

 private:
  std::optional<SearchResults::Conversation> chat_;
  AvatarView *avatarBox_;
  QLabel *chatTitle_, *chatDescription_;
  QPushButton *backButton_, *joinButton_;
};

class PublicGroupBrowserViewController : public QDialog {
  Q_OBJECT

 public:
  // `worker` runs the searches and the join; by default the global queue
  // of default quality of service.
  explicit PublicGroupBrowserViewController(QWidget *parent = nullptr, DispatchQueue *worker = nullptr);

  QLineEdit *searchBar() const { return searchBar_; }
  PublicGroupSearchResultsViewController *resultsController() const { return resultsController_; }
  PublicGroupDetailsViewController *detailsController() const { return detailsController_; }
  QWidget *currentPage() const { return container_->currentWidget(); }
  QLabel *failureText() const { return failureText_; }
  // How many searches have shown their groups.
  int listUpdates() const { return listUpdates_; }

  void startSearch(const QString &text);
  void joinGroup(const std::string &convid);
  void showGroupDetails(size_t row);
  void showSearchResults();

 private:
  friend class PublicGroupSearchResultsViewController;
  DispatchQueue &worker_;
  QLineEdit *searchBar_;
  QStackedWidget *container_;
  PublicGroupSearchResultsViewController *resultsController_;
  PublicGroupDetailsViewController *detailsController_;
  QLabel *failureText_;
  NewestReply<PublicGroupSearch> searches_;
  bool joining_ = false;
  int listUpdates_ = 0;
};
