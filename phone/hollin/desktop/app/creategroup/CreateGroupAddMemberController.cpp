/*
 * Runs the page on which people are searched for and added to a group that already has a
 * conversation id. Typing starts a search, and its results, less the people already in the group,
 * fill a list placed under the field. Adding and removing only send commands; the table changes
 * when the view model announces new members and reloadMembers rebuilds it. setViewModel starts
 * that subscription and leavePage ends it, so the view model has to be set again when the page is
 * reused. Creating, going back and cancelling are handed to the group controller.
 */
#include "phone/hollin/desktop/app/creategroup/CreateGroupAddMemberController.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/creategroup/CreateGroupController.h"
#include "phone/hollin/desktop/app/creategroup/NewGroupSearchResultsController.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

// Searches run on `worker`, or on the global default queue when it is null, with the main queue
// for their replies. The group controller is also the parent widget, so it is used without a null
// check.
CreateGroupAddMemberController::CreateGroupAddMemberController(CreateGroupController *groupController,
                                                               DispatchQueue *worker)
    : QWidget(groupController),
      groupController_(groupController),
      contactSearchField_(new QLineEdit(this)),
      addedMembersTable_(new QListWidget(this)),
      searchResultsController_(new NewGroupSearchResultsController(this)),
      backButton_(new QPushButton(l10n::localized(QStringLiteral("createGroup_back")), this)),
      createButton_(new QPushButton(l10n::localized(QStringLiteral("createGroup_create")), this)),
      cancelButton_(new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this)),
      failureText_(new QLabel(l10n::localized(QStringLiteral("createGroup_commitFailed")), this)),
      searches_(worker ? *worker : globalQueue(DispatchQos::defaultQos), MainQueue::shared()) {
  setObjectName(QStringLiteral("CreateGroupAddMemberController"));
  auto *column = new QVBoxLayout(this);
  contactSearchField_->setObjectName(QStringLiteral("contactSearchField"));
  contactSearchField_->setPlaceholderText(l10n::localized(QStringLiteral("createGroup_search_placeholder")));
  // Return and the arrow keys are caught here, so the result list can be worked while the focus
  // stays in the field.
  contactSearchField_->installEventFilter(this);
  column->addWidget(contactSearchField_);
  addedMembersTable_->setObjectName(QStringLiteral("addedMembersTable"));
  addedMembersTable_->hide();
  column->addWidget(addedMembersTable_, 1);
  column->addStretch(0);
  failureText_->setObjectName(QStringLiteral("failureText"));
  failureText_->setStyleSheet(QStringLiteral("color: #c0392b;"));
  failureText_->setWordWrap(true);
  failureText_->hide();
  column->addWidget(failureText_);
  auto *buttons = new QHBoxLayout();
  backButton_->setObjectName(QStringLiteral("backButton"));
  createButton_->setObjectName(QStringLiteral("createButton"));
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  // Push buttons in a dialog are auto-default, and Return typed in the search field could
  // otherwise press one of them.
  for (QPushButton *b : {backButton_, createButton_, cancelButton_}) b->setAutoDefault(false);
  buttons->addWidget(backButton_);
  buttons->addStretch(1);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(createButton_);
  column->addLayout(buttons);
  searchResultsController_->newGroupController = this;

  connect(contactSearchField_, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
  connect(backButton_, &QPushButton::clicked, this, [this] {
    // The page is cleared before it is left: the result list may by then be a child of the window,
    // and would not vanish along with the page.
    leavePage();
    groupController_->previousPage();
  });
  connect(createButton_, &QPushButton::clicked, this, [this] { groupController_->commitGroup(); });
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    leavePage();
    groupController_->cancel();
  });
}

void CreateGroupAddMemberController::setViewModel(const std::shared_ptr<GroupDetailSidebarViewModel> &viewModel) {
  viewModel_ = viewModel;
  reloadMembers();
  // The previous view model's subscription is dropped before a new one is made. With a null view
  // model the table is left empty and nothing is observed.
  membersChanged_.reset();
  if (viewModel)
    membersChanged_ = NotificationCenter::defaultCenter().addObserver(
        Broadcasts::chatMembersChanged().name(), viewModel.get(), [this](const Notification &) { reloadMembers(); });
}

void CreateGroupAddMemberController::reloadMembers() {
  addedMembersTable_->clear();
  std::shared_ptr<GroupDetailSidebarViewModel> vm = viewModel_.lock();
  // A view model that is gone counts as no members, which empties and hides the table.
  const size_t n = vm ? vm->members().size() : 0;
  // The first member is the creator, who is never listed; newest first.
  for (size_t r = 0; n > 1 && r < n - 1; r++) {
    // With n = 4, r runs from 0 to 2 and reads members 3, 2 and 1, so member 0 is never reached.
    // The n > 1 test also guards the unsigned n - 1, which would wrap round at n = 0.
    const GroupDetailSidebarViewModel::Member &member = vm->members()[n - 1 - r];
    auto *item = new QListWidgetItem(addedMembersTable_);
    // The id is kept on the item so that listedMembers can read it back without the view model.
    item->setData(Qt::UserRole, QString::fromStdString(member.userUid));
    auto *cell = new QWidget();
    cell->setObjectName(QStringLiteral("NewGroupAddedMemberCell"));
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 2, 6, 2);
    auto *name = new QLabel(QString::fromStdString(member.name), cell);
    name->setObjectName(QStringLiteral("name"));
    row->addWidget(name, 1);
    auto *remove = new QPushButton(l10n::localized(QStringLiteral("createGroup_remove")), cell);
    remove->setObjectName(QStringLiteral("removeButton"));
    remove->setAutoDefault(false);
    // The button carries the member's own index, not its table row, since the table runs in
    // reverse. It is copied because the reference into the view model does not last until the
    // click.
    int64_t index = member.index;
    connect(remove, &QPushButton::clicked, this, [this, index] { memberRemoved(index); });
    row->addWidget(remove);
    // A list widget does not size a row from the widget set on it, so the height has to be given
    // here.
    item->setSizeHint(cell->sizeHint());
    addedMembersTable_->setItemWidget(item, cell);
  }
  addedMembersTable_->setVisible(n > 1);
}

std::vector<std::string> CreateGroupAddMemberController::listedMembers() const {
  std::vector<std::string> uids;
  for (int r = 0; r < addedMembersTable_->count(); r++)
    uids.push_back(addedMembersTable_->item(r)->data(Qt::UserRole).toString().toStdString());
  return uids;
}

void CreateGroupAddMemberController::controlTextDidChange() {
  QString text = contactSearchField_->text();
  // An emptied field starts no search; it only takes the list away.
  if (text.isEmpty()) {
    searchResultsController_->hide();
    return;
  }
  // The reply may come after the page has been destroyed, so the callback holds a guarded pointer.
  QPointer<CreateGroupAddMemberController> self = this;
  searches_.start(ContactableSearchRequest(text.toStdString()), [self](std::optional<SearchResults> found) {
    // A failed search shows nothing new.
    if (self && found) self->addSearchResults(found->results);
  });
}

// Drops whatever cannot be added: results that are not of the Global kind, those without a user
// id, and people who are already members. Without a view model there are no members to compare
// with, so only the first two tests count.
bool CreateGroupAddMemberController::isExcluded(const SearchResults::Result &result) const {
  const auto *person = std::get_if<SearchResults::Global>(&result);
  if (!person || !person->userUid) return true;
  std::shared_ptr<GroupDetailSidebarViewModel> vm = viewModel_.lock();
  if (!vm) return false;
  for (const GroupDetailSidebarViewModel::Member &m : vm->members())
    if (m.userUid == *person->userUid) return true;
  return false;
}

void CreateGroupAddMemberController::addSearchResults(const std::vector<SearchResults::Result> &results) {
  // Only the newest search's reply arrives here, and it replaces the list.
  std::vector<SearchResults::Result> shown;
  for (const SearchResults::Result &r : results) {
    if (isExcluded(r)) continue;
    shown.push_back(r);
    // Counted after the exclusions, so people already in the group do not use up places in the
    // list.
    if (shown.size() >= maxResults) break;
  }
  searchResultsController_->results = std::move(shown);
  // The list becomes a child of the window, so the page's own edges do not clip it and its layout
  // does not move it.
  QWidget *over = window();
  // setParent hides a widget even when the parent is unchanged, so it is called only for a
  // different one.
  if (searchResultsController_->parentWidget() != over) searchResultsController_->setParent(over);
  // The bottom left corner of the field, in the window's coordinates, which are those move expects
  // now that the window is the parent.
  QPoint below = contactSearchField_->mapTo(over, QPoint(0, contactSearchField_->height()));
  searchResultsController_->move(below);
  searchResultsController_->setFixedWidth(contactSearchField_->width());
  searchResultsController_->reloadResults();
}

// Returning true swallows the key. Return is swallowed even with no list showing, so it goes no
// further than the field, while other keys pass through as normal typing.
bool CreateGroupAddMemberController::eventFilter(QObject *watched, QEvent *event) {
  if (watched != contactSearchField_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  switch (static_cast<QKeyEvent *>(event)->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (searchResultsController_->isVisible()) searchResultsController_->selectHighlightedRow();
      return true;
    case Qt::Key_Up:
      searchResultsController_->moveHighlight(false);
      return true;
    case Qt::Key_Down:
      searchResultsController_->moveHighlight(true);
      return true;
    default:
      return false;
  }
}

void CreateGroupAddMemberController::memberAdded(const std::string &userUid) {
  const std::string &convid = groupController_->convid();
  logInfo("VIEW", "memberAdded(userUid:)", "CreateGroup: Adding member " + userUid + " to " + convid);
  // Clearing a field that holds text also runs controlTextDidChange, which hides the result list.
  contactSearchField_->clear();
  CreateGroupController::send(std::make_shared<AddMemberCommand>(convid, userUid));
  // Puts the cursor back in the field, ready for the next name.
  contactSearchField_->setFocus();
}

void CreateGroupAddMemberController::memberRemoved(int64_t index) {
  const std::string &convid = groupController_->convid();
  logInfo("VIEW", "memberRemoved(at:)",
          "CreateGroup: Removing member at index " + std::to_string(index) + " from " + convid);
  CreateGroupController::send(std::make_shared<RemoveMemberCommand>(convid, index));
}

void CreateGroupAddMemberController::leavePage() {
  contactSearchField_->clear();
  // Hidden explicitly, because clearing a field that is already empty emits no change signal.
  searchResultsController_->hide();
  // From here the table no longer follows the members until setViewModel is called again.
  membersChanged_.reset();
}

// Starting or ending a commit removes an earlier failure message. Create and back are disabled
// while it runs, and cancel stays usable.
void CreateGroupAddMemberController::setCommitting(bool committing) {
  failureText_->hide();
  createButton_->setEnabled(!committing);
  backButton_->setEnabled(!committing);
}

void CreateGroupAddMemberController::showCommitFailure() {
  // This must come before the text is shown, since setCommitting hides it.
  setCommitting(false);
  failureText_->show();
}
