#pragma once
// The second page of the group creation sheet: a search of the people who
// can chat, with at most four of the newest search's matches floating
// under the field, and the members added so far, newest first, each with a
// remove button. The table follows the group's member list as the core
// reports it; picking or removing only sends the command.

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"

class CreateGroupController;
class GroupDetailSidebarViewModel;
class NewGroupSearchResultsController;

class CreateGroupAddMemberController : public QWidget {
  Q_OBJECT

 public:
  static constexpr size_t maxResults = 4;

  // `worker` runs the searches; by default the global queue of default
  // quality of service.
  explicit CreateGroupAddMemberController(CreateGroupController *groupController, DispatchQueue *worker = nullptr);

  // Fills the table and follows the view model's member changes.
  void setViewModel(const std::shared_ptr<GroupDetailSidebarViewModel> &viewModel);
  void reloadMembers();
  // The user uids of the rows, top first.
  std::vector<std::string> listedMembers() const;

  void memberAdded(const std::string &userUid);
  void memberRemoved(int64_t index);
  void addSearchResults(const std::vector<SearchResults::Result> &results);
  void setCommitting(bool committing);
  void showCommitFailure();

  QLineEdit *contactSearchField() const { return contactSearchField_; }
  QListWidget *addedMembersTable() const { return addedMembersTable_; }
  NewGroupSearchResultsController *searchResultsController() const { return searchResultsController_; }
  QPushButton *backButton() const { return backButton_; }
  QPushButton *createButton() const { return createButton_; }
  QPushButton *cancelButton() const { return cancelButton_; }
  QLabel *failureText() const { return failureText_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void controlTextDidChange();
  bool isExcluded(const SearchResults::Result &result) const;
  void leavePage();

  CreateGroupController *groupController_;
  std::weak_ptr<GroupDetailSidebarViewModel> viewModel_;
  ObserverToken membersChanged_;
  QLineEdit *contactSearchField_;
  QListWidget *addedMembersTable_;
  NewGroupSearchResultsController *searchResultsController_;
  QPushButton *backButton_, *createButton_, *cancelButton_;
  QLabel *failureText_;
  NewestReply<ContactableSearchRequest> searches_;
};
