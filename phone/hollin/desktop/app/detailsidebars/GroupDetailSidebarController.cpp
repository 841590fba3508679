#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"

#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>

#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
QLabel *wrappedLabel(QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setWordWrap(true);
  return label;
}
}  // namespace

GroupDetailSidebarController::GroupDetailSidebarController(QWidget *parent, DispatchQueue *searchWorker,
                                                           MenuPopup popupMenu)
    : QWidget(parent),
      popupMenu_(menuPopupOrExec(std::move(popupMenu))),
      scrollView_(new QScrollArea(this)),
      flippedView_(new QWidget()),
      avatarView_(new AvatarView(flippedView_)),
      chatTitle_(wrappedLabel(flippedView_)),
      editTitleButton_(new QPushButton(flippedView_)),
      descriptionText_(wrappedLabel(flippedView_)),
      notificationsToggle_(new QCheckBox(flippedView_)),
      privacyPicker_(new QComboBox(flippedView_)),
      privacyHint_(wrappedLabel(flippedView_)),
      addMemberSearchField_(new QLineEdit(flippedView_)),
      memberCountText_(new QLabel(flippedView_)),
      membersView_(new QWidget(flippedView_)),
      memberTable_(new DetailMemberList(membersView_)),
      leaveGroupButton_(new QPushButton(flippedView_)),
      optionMenu_(new QMenu(this)),
      leaveController_(new DetailSidebarLeaveController(this)),
      changeTitleController_(new DetailSidebarChangeTitleController({}, this)),
      searches_(searchWorker ? *searchWorker : globalQueue(DispatchQos::defaultQos)) {
  layOut();
  wire();
}

void GroupDetailSidebarController::layOut() {
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scrollView_);
  scrollView_->setWidgetResizable(true);
  scrollView_->setFrameShape(QFrame::NoFrame);
  scrollView_->setWidget(flippedView_);
  // The wheel over the members scrolls the whole pane.
  memberTable_->scrollDelegate = scrollView_;
  auto *column = new QVBoxLayout(flippedView_);
  avatarView_->setFixedSize(72, 72);
  column->addWidget(avatarView_, 0, Qt::AlignHCenter);
  QFont big = chatTitle_->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  chatTitle_->setFont(big);
  chatTitle_->setAlignment(Qt::AlignHCenter);
  column->addWidget(chatTitle_);
  editTitleButton_->setText(l10n::localized(QStringLiteral("group_edit_title")));
  column->addWidget(editTitleButton_, 0, Qt::AlignHCenter);
  column->addWidget(descriptionText_);
  notificationsToggle_->setText(l10n::localized(QStringLiteral("detail_sidebar_notifications")));
  column->addWidget(notificationsToggle_);
  privacyPicker_->addItem(l10n::localized(QStringLiteral("group_privacy_private")));
  privacyPicker_->addItem(l10n::localized(QStringLiteral("group_privacy_public")));
  column->addWidget(privacyPicker_);
  column->addWidget(privacyHint_);
  addMemberSearchField_->setPlaceholderText(l10n::localized(QStringLiteral("group_add_member_placeholder")));
  column->addWidget(addMemberSearchField_);
  auto *members = new QVBoxLayout(membersView_);
  members->setContentsMargins(0, 0, 0, 0);
  members->addWidget(memberCountText_);
  members->addWidget(memberTable_);
  column->addWidget(membersView_);
  leaveGroupButton_->setText(l10n::localized(QStringLiteral("group_leave_button")));
  column->addWidget(leaveGroupButton_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  notificationsToggle_->setChecked(false);
}

void GroupDetailSidebarController::wire() {
  memberTable_->delegate = this;
  connect(optionMenu_->addAction(l10n::localized(QStringLiteral("group_menu_message"))), &QAction::triggered, this,
          &GroupDetailSidebarController::menuMessageClicked);
  connect(optionMenu_->addAction(l10n::localized(QStringLiteral("group_menu_call"))), &QAction::triggered, this,
          &GroupDetailSidebarController::menuCallClicked);
  connect(optionMenu_->addAction(l10n::localized(QStringLiteral("group_menu_audioCall"))), &QAction::triggered,
          this, &GroupDetailSidebarController::menuAudioOnlyCallClicked);
  menuToggleAdmin_ = optionMenu_->addAction(l10n::localized(QStringLiteral("group_menu_makeAdmin")));
  connect(menuToggleAdmin_, &QAction::triggered, this, &GroupDetailSidebarController::menuToggleAdminClicked);
  menuRemoveMember_ = optionMenu_->addAction(l10n::localized(QStringLiteral("group_menu_removeMember")));
  connect(menuRemoveMember_, &QAction::triggered, this, &GroupDetailSidebarController::menuRemoveMemberClicked);

  connect(notificationsToggle_, &QCheckBox::clicked, this, [this] {
    // The switch shows the core's state, which follows later.
    notificationsToggle_->setChecked(viewModel && viewModel->isMuted());
    muteButtonClicked();
  });
  connect(editTitleButton_, &QPushButton::clicked, this, &GroupDetailSidebarController::editClicked);
  connect(privacyPicker_, &QComboBox::activated, this, &GroupDetailSidebarController::privacyOptionChanged);
  connect(leaveGroupButton_, &QPushButton::clicked, this, &GroupDetailSidebarController::leaveGroupClicked);

  leaveController_->isPublic = [this] { return viewModel && viewModel->isPublic(); };
  leaveController_->leave = [this] {
    dismissLeaveController();
    if (viewModel) viewModel->leaveGroup();
  };
  changeTitleController_->viewModel = [this] { return viewModel; };

  addMemberSearchField_->installEventFilter(this);
  connect(addMemberSearchField_, &QLineEdit::textEdited, this, [this](const QString &text) {
    if (text.isEmpty()) closeSearchPanel();
    else startMemberSearch();
  });
  unhideSearchTask_.setSingleShot(true);
  unhideSearchTask_.setInterval(200);
  connect(&unhideSearchTask_, &QTimer::timeout, this, &GroupDetailSidebarController::placeSearchPanel);
  connect(scrollView_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    // Scrolling closes the confirmation and moves the field.
    if (leaveController_->isVisible()) dismissLeaveController();
    if (panelOpen_) {
      hideSearchFrame();
      updateSearchFrameOriginAfter();
    }
  });
  signingOut_ = NotificationCenter::defaultCenter().addObserver(Broadcasts::signingOut(), nullptr,
                                                                [this](const Notification &) { clearDetailSidebar(); });
}

GroupDetailSidebarController::~GroupDetailSidebarController() {
  delete results_.data();
}

bool GroupDetailSidebarController::forThisConversation(const ChatChange &change) const {
  return viewModel && change.convid == viewModel->convid;
}

void GroupDetailSidebarController::bindViewModel() {
  if (!viewModel) return;
  const GroupDetailSidebarViewModel *vm = viewModel.get();
  chatTitle_->setText(QString::fromStdString(viewModel->chatTitle()));
  showActivity();
  updateAdminControls();
  avatarView_->setAvatar(viewModel->avatar());
  notificationsToggle_->setChecked(viewModel->isMuted());
  showDescription();
  updateMemberCount();
  changeTitleController_->oldTitle = viewModel->chatTitle();
  updatePrivacyControls();
  reloadMemberTable();
  // Observations of the group shown before end here.
  bound_.clear();
  auto observe = [&](const TypedNotificationName<ChatChange> &name, std::function<void(const ChatChange &)> handler) {
    bound_.push_back(NotificationCenter::defaultCenter().addObserver(name, vm, std::move(handler)));
  };
  observe(Broadcasts::chatMembersChanged(), [this](const ChatChange &change) { membersChanged(change); });
  observe(Broadcasts::chatMuteChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) notificationsToggle_->setChecked(viewModel->isMuted());
  });
  observe(Broadcasts::chatAdminStatusChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) updateAdminControls();
  });
  observe(Broadcasts::chatPrivacyChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) updatePrivacyControls();
  });
  observe(Broadcasts::detailSidebarActivityChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) showActivity();
  });
  observe(Broadcasts::detailSidebarTitleChanged(), [this](const ChatChange &change) {
    if (!forThisConversation(change)) return;
    chatTitle_->setText(QString::fromStdString(viewModel->chatTitle()));
    changeTitleController_->oldTitle = viewModel->chatTitle();
  });
  observe(Broadcasts::detailSidebarDescriptionChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) showDescription();
  });
  observe(Broadcasts::avatarChanged(), [this](const ChatChange &change) {
    if (forThisConversation(change)) avatarView_->setAvatar(viewModel->avatar());
  });
}

void GroupDetailSidebarController::showActivity() {
  leaveGroupButton_->setHidden(!viewModel->isActive());
  // One who left a private group sees no members; a public group's stay.
  membersView_->setHidden(!viewModel->isActive() && !viewModel->isPublic());
}

void GroupDetailSidebarController::showDescription() {
  const QString text = QString::fromStdString(viewModel->chatDescription());
  descriptionText_->setText(text);
  descriptionText_->setHidden(text.isEmpty());
  changeTitleController_->oldDescription = viewModel->chatDescription();
}

void GroupDetailSidebarController::membersChanged(const ChatChange &change) {
  if (!forThisConversation(change)) return;
  leaveGroupButton_->setHidden(!viewModel->isActive());
  updateMemberCount();
  reloadMemberTable();
}

void GroupDetailSidebarController::updateAdminControls() {
  const bool admin = viewModel && viewModel->adminControlsVisible();
  editTitleButton_->setHidden(!admin);
  addMemberSearchField_->setHidden(!admin);
  menuToggleAdmin_->setVisible(admin);
  menuRemoveMember_->setVisible(admin);
  privacyPicker_->setHidden(!admin);
}

void GroupDetailSidebarController::updatePrivacyControls() {
  const bool open = viewModel->isPublic();
  privacyHint_->setText(l10n::localized(open ? QStringLiteral("group_privacy_public_text")
                                             : QStringLiteral("group_privacy_private_text")));
  privacyPicker_->setCurrentIndex(open ? 1 : 0);
}

void GroupDetailSidebarController::updateMemberCount() {
  const size_t count = viewModel->members().size();
  memberCountText_->setText(count == 1 ? l10n::localized(QStringLiteral("group_members_1"))
                                       : l10n::localizedFormat(QStringLiteral("group_members_n"),
                                                               {static_cast<int64_t>(count)}));
}

void GroupDetailSidebarController::reloadMemberTable() {
  std::vector<GroupDetailSidebarViewModel::Member> rows;
  if (viewModel) {
    const std::vector<GroupDetailSidebarViewModel::Member> &sorted = viewModel->sortedMembers();
    rows.assign(sorted.begin(), sorted.begin() + std::min(sorted.size(), viewModel->members().size()));
  }
  memberTable_->setMembers(std::move(rows));
}

void GroupDetailSidebarController::clearDetailSidebar() {
  reloadMemberTable();
  chatTitle_->setText(QString());
}

void GroupDetailSidebarController::memberCellClicked(const GroupDetailSidebarViewModel::Member &member) {
  lastSelectedMember = member;
  menuToggleAdmin_->setText(l10n::localized(member.isAdmin ? QStringLiteral("group_menu_removeAdminRights")
                                                           : QStringLiteral("group_menu_makeAdmin")));
  popupMenu_(optionMenu_, QCursor::pos() + QPoint(0, 10));
}

void GroupDetailSidebarController::logMenu(const char *function, const char *text) {
  logInfo("VIEW", function,
          (viewModel ? viewModel->convid : std::string()) + text + std::to_string(lastSelectedMember->index));
}

void GroupDetailSidebarController::menuMessageClicked() {
  if (!lastSelectedMember) return;
  logMenu("menuMessageClicked", ": message member ");
  broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.uid = lastSelectedMember->userUid});
}

void GroupDetailSidebarController::menuCallClicked() {
  if (!lastSelectedMember || !viewModel) return;
  logMenu("menuCallClicked", ": calling member ");
  viewModel->callByUserUid(lastSelectedMember->userUid, false);
}

void GroupDetailSidebarController::menuAudioOnlyCallClicked() {
  if (!lastSelectedMember || !viewModel) return;
  logMenu("menuAudioOnlyCallClicked", ": audio calling member ");
  viewModel->callByUserUid(lastSelectedMember->userUid, true);
}

void GroupDetailSidebarController::menuToggleAdminClicked() {
  if (!lastSelectedMember || !viewModel) return;
  logMenu("menuToggleAdminClicked", ": toggling admin for member ");
  viewModel->toggleAdmin(*lastSelectedMember);
}

void GroupDetailSidebarController::menuRemoveMemberClicked() {
  if (!lastSelectedMember || !viewModel) return;
  logMenu("menuRemoveMemberClicked", ": Removing member ");
  viewModel->removeMember(*lastSelectedMember);
}

void GroupDetailSidebarController::editClicked() {
  changeTitleController_->open();
  changeTitleController_->populateFields();
}

void GroupDetailSidebarController::muteButtonClicked() {
  if (viewModel) viewModel->toggleMute();
}

void GroupDetailSidebarController::privacyOptionChanged(int index) {
  if (!viewModel || (index != 0 && index != 1)) return;
  const std::string convid = viewModel->convid;
  logInfo("VIEW", "privacyOptionChanged", "Making " + convid + (index == 1 ? " public" : " private"));
  // The picker shows the choice; the hint follows the core's state.
  if (index == 1) (void)MakeChatPublicCommand(convid).send();
  else (void)MakeChatPrivateCommand(convid).send();
}

void GroupDetailSidebarController::leaveGroupClicked() { leaveController_->present(leaveGroupButton_); }

void GroupDetailSidebarController::dismissLeaveController() {
  if (leaveController_->isVisible()) leaveController_->hide();
}

// Add-member search.

void GroupDetailSidebarController::startMemberSearch() {
  const QString text = addMemberSearchField_->text();
  if (text.isEmpty()) return;
  searches_.start(ContactableSearchRequest(text.toStdString()),
                  [this](std::optional<SearchResults> reply) { showSearchResults(reply); });
}

void GroupDetailSidebarController::showSearchResults(const std::optional<SearchResults> &reply) {
  if (!results_) {
    // An overlay of the window, so it may reach past the pane's edges.
    results_ = new OmnisearchResultsViewController(window());
    results_->delegate = this;
    // The wheel over the candidates scrolls the sidebar, never the list.
    results_->scrollDelegate = scrollView_;
    results_->resultTable()->scrollDelegate = scrollView_;
    results_->noResultTip()->hide();
    results_->hide();
  }
  bool contactsOnly = reply.has_value();
  if (reply)
    for (const SearchResults::Result &r : reply->results) contactsOnly &= std::holds_alternative<SearchResults::Global>(r);
  if (!contactsOnly) {
    results_->showNoConnectionError();
    return;
  }
  std::vector<SearchResults::Result> candidates;
  for (const SearchResults::Result &r : reply->results) {
    const auto &entry = std::get<SearchResults::Global>(r);
    if (!entry.userUid) continue;
    bool member = false;
    if (viewModel)
      for (const GroupDetailSidebarViewModel::Member &m : viewModel->members()) member |= m.userUid == *entry.userUid;
    if (member) continue;
    candidates.push_back(r);
    if (candidates.size() == maxCandidates) break;
  }
  results_->results = std::move(candidates);
  results_->reloadResults();
  results_->setFixedHeight(candidateHeight * static_cast<int>(results_->results.size()));
  if (!panelOpen_) {
    panelOpen_ = true;
    watchedWindow_ = window();
    watchedWindow_->installEventFilter(this);
  }
  placeSearchPanel();
}

void GroupDetailSidebarController::placeSearchPanel() {
  if (!results_ || !panelOpen_ || !window()) return;
  const QPoint below = addMemberSearchField_->mapTo(window(), QPoint(0, addMemberSearchField_->height()));
  results_->setFixedWidth(addMemberSearchField_->width());
  results_->move(below);
  results_->show();
  results_->raise();
}

void GroupDetailSidebarController::hideSearchFrame() {
  unhideSearchTask_.stop();
  if (results_) results_->hide();
}

void GroupDetailSidebarController::updateSearchFrameOriginAfter() { unhideSearchTask_.start(); }

void GroupDetailSidebarController::closeSearchPanel() {
  panelOpen_ = false;
  if (results_) results_->hide();
  if (watchedWindow_) watchedWindow_->removeEventFilter(this);
  watchedWindow_.clear();
}

bool GroupDetailSidebarController::searchPanelShown() const { return results_ && panelOpen_ && results_->isVisible(); }

void GroupDetailSidebarController::omnisearchGlobalClicked(const SearchResults::Global &entry) {
  if (!entry.userUid) return;
  if (viewModel) viewModel->addMember(*entry.userUid);
  addMemberSearchField_->clear();
  closeSearchPanel();
}

bool GroupDetailSidebarController::eventFilter(QObject *watched, QEvent *event) {
  if (watched == watchedWindow_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    hideSearchFrame();
    updateSearchFrameOriginAfter();
  }
  if (watched == addMemberSearchField_) {
    if (event->type() == QEvent::KeyPress && results_ && panelOpen_) {
      auto *key = static_cast<QKeyEvent *>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        results_->selectHighlightedRow();
        return true;
      }
      if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
        results_->moveHighlight(key->key() == Qt::Key_Up ? OmnisearchResultsViewController::Direction::up
                                                         : OmnisearchResultsViewController::Direction::down);
        return true;
      }
    }
    if (event->type() == QEvent::FocusOut) {
      addMemberSearchField_->clear();
      closeSearchPanel();
    }
  }
  return QWidget::eventFilter(watched, event);
}
