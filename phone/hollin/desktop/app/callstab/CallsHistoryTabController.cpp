/*
 * Builds the calls tab, with the search field and the list on the left and the chosen person's
 * details on the right. install creates the tab and, once the window's models are linked, has
 * bindViewModel attach the list. A choice in the list comes back as a chatChanged broadcast, from
 * which fetchSidebarViewModel finds the person's model and setSidebarViewModel binds the pane to
 * it; that model's own broadcasts then refresh single parts. Observers of the list and of the pane
 * are kept apart, so a change of person leaves the list's alone.
 */
#include "phone/hollin/desktop/app/callstab/CallsHistoryTabController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"

namespace {
constexpr uint32_t pstnNumber = 1;

BoxButton *paneButton(QWidget *parent, const char *name, const char *key) {
  auto *button = new BoxButton(parent);
  button->setObjectName(name);
  button->setCornerRadius(4);
  auto *row = new QHBoxLayout(button);
  row->setContentsMargins(10, 6, 10, 6);
  // applyColours looks this label up as a direct child of the button, so it has to be parented to
  // the button itself.
  auto *label = new QLabel(l10n::localized(key), button);
  // Mouse events pass the label by and go to the button, so a press on the words counts as a press
  // on the button.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(label, 0, Qt::AlignCenter);
  return button;
}
}  // namespace

// Stands between the option rows and the tab, dropping the mouse event the tab has no use for. As
// a child of the tab it is deleted along with it, so the plain owner pointer is enough.
class CallsHistoryTabController::RowDelegate : public QObject, public ContactOptionDelegate {
 public:
  explicit RowDelegate(CallsHistoryTabController *owner) : QObject(owner), owner_(owner) {}
  void contactOptionClicked(ContactOption *row, QMouseEvent *) override { owner_->contactOptionClicked(row); }

 private:
  CallsHistoryTabController *owner_;
};

CallsHistoryTabController::CallsHistoryTabController(QWidget *parent, DispatchQueue *worker, UrlOpener links,
                                                     std::function<void()> inviteSheet)
    : QWidget(parent), worker_(worker), links_(std::move(links)), rowDelegate_(new RowDelegate(this)) {
  setObjectName("CallsHistoryTabController");
  // The layout comes first: the colours and the wiring dereference the widgets it creates.
  layOut(std::move(inviteSheet));
  applyColours();
  wire();
}

void CallsHistoryTabController::layOut(std::function<void()> inviteSheet) {
  QWidget *column = layOutList(std::move(inviteSheet));
  layOutPerson();
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(column);
  layout->addWidget(details_, 1);

  contactMenu_ = new QMenu(this);
  emailItem_ = contactMenu_->addAction(l10n::localized("calls_contact_email"));
  videoItem_ = contactMenu_->addAction(l10n::localized("calls_contact_video"));
  voiceItem_ = contactMenu_->addAction(l10n::localized("calls_contact_voice"));
  voiceBtn_->setDisabledAlphaValue(0.3);
  videoBtn_->setDisabledAlphaValue(0.3);
  // Message and history take turns in the same row: reloadDetail enables one and disables the
  // other, and the disabled one disappears.
  messageBtn_->setHiddenWhenDisabled(true);
  historyBtn_->setHiddenWhenDisabled(true);
  // Two separate events bring these back: refreshCallStubs shows the pane when the list has rows,
  // and reloadDetail shows the person's part when someone is bound. The details can be seen only
  // after both.
  details_->hide();
  person_->hide();
}

QWidget *CallsHistoryTabController::layOutList(std::function<void()> inviteSheet) {
  // The search field stands above the box of the list: its results cover
  // the list, never the field being typed in.
  auto *column = new QWidget(this);
  column->setObjectName("listColumn");
  column->setFixedWidth(320);
  auto *listColumn = new QVBoxLayout(column);
  listColumn->setContentsMargins(0, 0, 0, 0);
  listColumn->setSpacing(0);
  OmnisearchSeams search;
  // Copied rather than moved, because emailClicked needs links_ later.
  search.links = links_;
  search.inviteSheet = std::move(inviteSheet);
  omnisearch_ = new OmnisearchViewController(column, std::move(search));
  // Also the area given to the search for its results, through omnisearchResultsContainer.
  listContainer_ = new QWidget(column);
  listContainer_->setObjectName("listContainer");
  auto *box = new QVBoxLayout(listContainer_);
  box->setContentsMargins(0, 0, 0, 0);
  list_ = new ChatListController(listContainer_);
  box->addWidget(list_);
  listColumn->addWidget(omnisearch_);
  listColumn->addWidget(listContainer_, 1);
  return column;
}

void CallsHistoryTabController::layOutPerson() {
  details_ = new QWidget(this);
  details_->setObjectName("detailsContainer");
  auto *paneBox = new QVBoxLayout(details_);
  paneBox->setContentsMargins(0, 0, 0, 0);
  // The person's part shows once a person is bound: before that its
  // buttons would act on nobody.
  person_ = new QWidget(details_);
  person_->setObjectName("contactDetail");
  paneBox->addWidget(person_);
  auto *pane = new QVBoxLayout(person_);
  pane->setContentsMargins(24, 24, 24, 24);
  contactAvatar_ = new AvatarView(person_);
  contactAvatar_->setFixedSize(72, 72);
  contactTitle_ = new QLabel(person_);
  contactTitle_->setObjectName("contactTitle");
  QFont big = contactTitle_->font();
  big.setPixelSize(20);
  big.setBold(true);
  contactTitle_->setFont(big);
  contactMute_ = new QPushButton(person_);
  contactMute_->setObjectName("contactMute");
  contactMute_->setCheckable(true);
  contactMute_->setFlat(true);
  // Shows the muted state but takes no clicks; the checked state is set by reloadDetail from the
  // model.
  contactMute_->setAttribute(Qt::WA_TransparentForMouseEvents);
  contactMute_->setIconSize(QSize(20, 20));
  contactMute_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; }"));
  contactMute_->setToolTip(l10n::localized("calls_detail_muted"));
  auto *titleRow = new QHBoxLayout;
  titleRow->addWidget(contactTitle_);
  titleRow->addWidget(contactMute_);
  titleRow->addStretch();
  voiceBtn_ = paneButton(person_, "voiceBtn", "calls_detail_voice");
  videoBtn_ = paneButton(person_, "videoBtn", "calls_detail_video");
  messageBtn_ = paneButton(person_, "messageBtn", "calls_detail_message");
  historyBtn_ = paneButton(person_, "historyBtn", "calls_detail_history");
  favouritesBtn_ = new BoxButton(person_);
  favouritesBtn_->setObjectName("favouritesBtn");
  favouritesBtn_->setFixedSize(32, 32);
  favouritesBtn_->setCornerRadius(4);
  favouritesImage_ = new QLabel(favouritesBtn_);
  // Centres the 20-pixel star in the 32-pixel button: 6 + 20 + 6.
  favouritesImage_->setGeometry(6, 6, 20, 20);
  favouritesImage_->setScaledContents(true);
  favouritesImage_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto *buttons = new QHBoxLayout;
  for (BoxButton *b : {voiceBtn_, videoBtn_, messageBtn_, historyBtn_, favouritesBtn_}) buttons->addWidget(b);
  buttons->addStretch();
  contactOptions_ = new ContactOptionStackView(person_);
  pane->addWidget(contactAvatar_);
  pane->addLayout(titleRow);
  pane->addLayout(buttons);
  pane->addWidget(contactOptions_);
  pane->addStretch();
}

// The favourites button gets the fill alone, as its child label holds the star's picture and no
// words.
void CallsHistoryTabController::applyColours() {
  for (BoxButton *b : {voiceBtn_, videoBtn_, messageBtn_, historyBtn_, favouritesBtn_})
    b->setFillColor(Colours::accentBlue());
  // The four worded buttons' one label each; the journeys find it by its class.
  for (BoxButton *b : {voiceBtn_, videoBtn_, messageBtn_, historyBtn_})
    b->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly)
        ->setStyleSheet("color: " + Colours::css(Colours::textOnColour()) + ";");
}

void CallsHistoryTabController::wire() {
  omnisearch_->delegate = this;
  // Looked up at the time of each call, because install sets mainViewController only after the
  // constructor has run this wiring.
  omnisearch_->subscriptionsViewModel = [this] {
    return mainViewController ? mainViewController->subscriptionsViewModel : std::shared_ptr<SubscriptionsViewModel>();
  };
  connect(emailItem_, &QAction::triggered, this, [this] { emailClicked(); });
  connect(videoItem_, &QAction::triggered, this, [this] { videoCallViaOptionClicked(); });
  connect(voiceItem_, &QAction::triggered, this, [this] { voiceCallViaOptionClicked(); });
  contactOptions_->setContactOptionDelegate(rowDelegate_);

  // The buttons' actions hold the tab weakly, so an action that outlives the tab does nothing.
  QPointer<CallsHistoryTabController> self(this);
  // The argument is audioOnly: true here for voice, false below for video.
  voiceBtn_->action = [self] {
    if (self) self->handleCallMethod(true);
  };
  videoBtn_->action = [self] {
    if (self) self->handleCallMethod(false);
  };
  messageBtn_->action = weakAction(this, &CallsHistoryTabController::messagePressed);
  // Both buttons open the conversation; which of the two is offered depends on whether the person
  // can be messaged.
  historyBtn_->action = weakAction(this, &CallsHistoryTabController::messagePressed);
  favouritesBtn_->action = weakAction(this, &CallsHistoryTabController::favouritesPressed);
  list_->reloaded = [this](bool hasRows) { refreshCallStubs(hasRows); };
}

CallsHistoryTabController::~CallsHistoryTabController() {
  // Dropped before the members and child widgets go, so that no broadcast is delivered to a tab
  // half taken down.
  listObservers_.clear();
  paneObservers_.clear();
}

// Makes the tab without a parent or a worker of its own, so its commands go to the shared queues,
// and hands it to the window as the page for calls.
CallsHistoryTabController *CallsHistoryTabController::install(ViewController &window, UrlOpener links,
                                                             std::function<void()> inviteSheet) {
  auto *tab = new CallsHistoryTabController(nullptr, nullptr, std::move(links), std::move(inviteSheet));
  tab->mainViewController = &window;
  QPointer<CallsHistoryTabController> weak(tab);
  QPointer<ViewController> owner(&window);
  ViewController::TabHooks hooks;
  // The hooks are stored in the window, so they hold both the tab and the window weakly and check
  // them on every run. The list's model is fetched here because it may not exist before the
  // linking.
  hooks.linked = [weak, owner] {
    if (!weak || !owner || !owner->applicationViewModel) return;
    weak->viewModel = owner->applicationViewModel->callListViewModel;
    weak->bindViewModel();
  };
  // Told which tab was reselected, so it has to pick out its own.
  hooks.listTabReselected = [weak](ViewController::Tab tab) {
    if (weak && tab == ViewController::Tab::calls) weak->list()->scrollToTop();
  };
  window.tabHooks.push_back(std::move(hooks));
  window.setTabPage(ViewController::Tab::calls, tab);
  return tab;
}

QWidget *CallsHistoryTabController::omnisearchResultsContainer() { return listContainer_; }

void CallsHistoryTabController::bindViewModel() {
  // Clearing first lets this run again for a new model without leaving the old one observed; with
  // no model the tab simply stops listening.
  listObservers_.clear();
  if (!viewModel) return;
  QPointer<CallsHistoryTabController> self(this);
  // Bound to this list's model as the sender, so choices broadcast by other models don't change
  // this pane. It is in place before the list binds below, so a choice made during the binding is
  // not missed.
  listObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatChanged(), viewModel.get(), [self](const ChatChoice &choice) {
        if (self) self->fetchSidebarViewModel(choice.convid);
      }));
  list_->mainViewController = mainViewController;
  list_->viewModel = viewModel;
  list_->bindViewModel();
}

// Called through the list's reloaded hook: an empty list takes the whole details pane away,
// whoever is bound to it.
void CallsHistoryTabController::refreshCallStubs(bool hasRows) {
  details_->setVisible(hasRows);
}

void CallsHistoryTabController::fetchSidebarViewModel(const std::string &convid) {
  if (!viewModel) return;
  // The list model's own link is tried first and the window's model is the fallback. If neither
  // exists, the lookup ends in the same logged error as an unknown id.
  std::shared_ptr<SubscriptionsViewModel> subscriptions = viewModel->subscriptionsViewModel.lock();
  if (!subscriptions && mainViewController) subscriptions = mainViewController->subscriptionsViewModel;
  std::shared_ptr<ChatViewModel> chat;
  if (subscriptions) {
    auto found = subscriptions->chatViewModels.find(convid);
    if (found != subscriptions->chatViewModels.end()) chat = found->second;
  }
  if (!chat) {
    logError("VIEW", "fetchSidebarViewModel(_:)", "Got convid from view model that doesn't exist");
    return;
  }
  if (!chat->detailSidebarViewModel) {
    logError("VIEW", "fetchSidebarViewModel(_:)", "Sidebar view model doesn't exist for vm:" + chat->convid);
    return;
  }
  // Only a one-to-one conversation has this kind of sidebar model. For any other the cast gives
  // null and the pane stays with the person it showed before.
  if (auto duologue = std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chat->detailSidebarViewModel))
    setSidebarViewModel(std::move(duologue));
}

void CallsHistoryTabController::setSidebarViewModel(std::shared_ptr<DuologueDetailSidebarViewModel> vm) {
  // Both ids are taken before vm is moved from, and a missing model counts as an empty id.
  // Choosing the conversation already shown ends at the comparison below, so the pane isn't built
  // again.
  const std::string before = sidebarViewModel_ ? sidebarViewModel_->convid : std::string();
  const std::string after = vm ? vm->convid : std::string();
  sidebarViewModel_ = std::move(vm);
  if (before == after || !sidebarViewModel_) return;
  // The previous person's observers go first; otherwise their updates would still refresh the
  // pane.
  paneObservers_.clear();
  QPointer<CallsHistoryTabController> self(this);
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // Serves as an address to filter broadcasts by and is not dereferenced here.
  const void *sender = sidebarViewModel_.get();
  using Update = void (CallsHistoryTabController::*)();
  // Registers one observer that passes the update to the main thread, since widgets may be touched
  // only there. The notification's content is ignored: the update methods read the present state
  // from the model.
  auto onMain = [&centre, sender, self, this](const NotificationName &name, Update update) {
    paneObservers_.push_back(centre.addObserver(name, sender, [self, update](const Notification &) {
      runOnMainForOwner(self, [update](CallsHistoryTabController &tab) { (tab.*update)(); });
    }));
  };
  onMain(Broadcasts::presenceChanged(), &CallsHistoryTabController::updatePresence);
  onMain(Broadcasts::chatFavouriteStatusChanged().name(), &CallsHistoryTabController::updateFavourite);
  onMain(Broadcasts::duologueDetailsChanged(), &CallsHistoryTabController::updateContactOptions);
  // Comes after the observers, so a change that arrives while the pane is being filled still leads
  // to an update.
  reloadDetail();
}

void CallsHistoryTabController::reloadDetail() {
  if (!sidebarViewModel_) {
    logError("VIEW", "reloadDetail()", "Sidebar view model doesn't exist");
    return;
  }
  const DuologueDetailSidebarViewModel &vm = *sidebarViewModel_;
  person_->show();
  contactTitle_->setText(l10n::callerName(QString::fromStdString(vm.chatTitle())));
  contactAvatar_->setAvatar(vm.avatar());
  contactMute_->setChecked(vm.isMuted());
  // The mark shows only while the conversation is muted.
  contactMute_->setIcon(vm.isMuted() ? QIcon(AvatarView::asset(QStringLiteral("contactMuted"))) : QIcon());
  contactMute_->setHidden(!vm.imCapable());
  // These three are also the observers' targets, so the first fill and later changes take the same
  // path.
  updateFavourite();
  updatePresence();
  updateContactOptions();
  voiceBtn_->setEnabled(true);
  // Video is turned off when the avatar's type is pstnNumber; a person without an avatar keeps it.
  videoBtn_->setEnabled(!(vm.avatar() && vm.avatar()->type() == pstnNumber));
  // imCapable() settles both buttons: if true, message is enabled and shown and history is not; if
  // false, the other way round.
  messageBtn_->setEnabled(vm.imCapable());
  messageBtn_->setHidden(!vm.imCapable());
  historyBtn_->setEnabled(!vm.imCapable());
  historyBtn_->setHidden(vm.imCapable());
}

void CallsHistoryTabController::updateFavourite() {
  if (!sidebarViewModel_) return;
  starName_ = sidebarViewModel_->isFavourite() ? QStringLiteral("starWhite-filled") : QStringLiteral("starWhite-unfilled");
  favouritesImage_->setPixmap(AvatarView::asset(starName_));
}

void CallsHistoryTabController::updatePresence() {
  // Starts at 0, which shows no badge, and is replaced only when every link down to the other
  // person's presence is there. Setting it in either case clears the badge of the person before.
  std::optional<uint32_t> presence = 0u;
  if (sidebarViewModel_ && sidebarViewModel_->chatModel && sidebarViewModel_->chatModel->detail &&
      sidebarViewModel_->chatModel->detail->other && sidebarViewModel_->chatModel->detail->other->imPresence)
    presence = sidebarViewModel_->chatModel->detail->other->imPresence;
  contactAvatar_->setPresence(presence);
}

void CallsHistoryTabController::updateContactOptions() {
  if (!sidebarViewModel_) return;
  // The stack view is given the new numbers first and then told to rebuild its rows from them.
  contactOptions_->numbers = sidebarViewModel_->contactOptions();
  contactOptions_->reloadOptions();
}

void CallsHistoryTabController::favouritesPressed() {
  if (!sidebarViewModel_) {
    logError("VIEW", "favouritesPressed()", "Sidebar view model doesn't exist");
    return;
  }
  // The star follows the core's next detail, not this press.
  if (sidebarViewModel_->isFavourite()) {
    // The command carries its own copy of the id, so it still applies to this person if another is
    // chosen before it is sent.
    RemoveFavouriteCommand command(sidebarViewModel_->convid);
    worker_ ? worker_->async([command] { command.send(); }) : command.sendAsync(DispatchQos::defaultQos);
  } else {
    AddFavouriteCommand command(sidebarViewModel_->convid);
    worker_ ? worker_->async([command] { command.send(); }) : command.sendAsync(DispatchQos::defaultQos);
  }
}

void CallsHistoryTabController::messagePressed() {
  if (!sidebarViewModel_) return;
  // Copied out because the worker runs later, when the pane may already show someone else.
  const std::string convid = sidebarViewModel_->convid;
  DispatchQueue &queue = worker_ ? *worker_ : globalQueue(DispatchQos::defaultQos);
  // The order matters: the conversation is unhidden on the worker first, and the request to switch
  // to it is broadcast on the main thread after that send has returned.
  runOnWorkerThenMain(
      queue, [convid] { UnhideConversationCommand(convid).send(); },
      [convid] { broadcast(Broadcasts::switchToChatRequest(), ChatRequest{.convid = convid}); });
}

void CallsHistoryTabController::handleCallMethod(bool audioOnly) {
  // The call needs the other party's index from the conversation's detail, so until that detail is
  // there the press is logged and no call is made.
  if (!sidebarViewModel_ || !sidebarViewModel_->chatModel || !sidebarViewModel_->chatModel->detail ||
      !sidebarViewModel_->chatModel->detail->other) {
    logError("VIEW", "handleCallMethod(audioOnly:)", "Duologue sidebar call failed: Couldn't get peer index");
    return;
  }
  CallHelper::shared().initiateCall(sidebarViewModel_->convid, sidebarViewModel_->chatModel->detail->other->index,
                                    audioOnly);
}

void CallsHistoryTabController::contactOptionClicked(ContactOption *row) {
  // Stored before the menu opens: exec() blocks until the menu closes, and the chosen item's
  // handler reads the row from here.
  menuSender = row;
  // An option not marked either way counts as a number. An email address offers the email item
  // alone, a number the two call items.
  const bool email = row && row->data() && row->data()->isEmail.value_or(false);
  emailItem_->setVisible(email);
  videoItem_->setVisible(!email);
  voiceItem_->setVisible(!email);
  contactMenu_->exec(QCursor::pos());
}

void CallsHistoryTabController::videoCallViaOptionClicked() {
  // Rows without a number, such as one that holds just an address, place no call.
  if (menuSender && menuSender->data() && menuSender->data()->number)
    CallHelper::shared().initiateCall(*menuSender->data()->number, false);
}

void CallsHistoryTabController::voiceCallViaOptionClicked() {
  // The same as the video handler but with audioOnly set to true.
  if (menuSender && menuSender->data() && menuSender->data()->number)
    CallHelper::shared().initiateCall(*menuSender->data()->number, true);
}

void CallsHistoryTabController::emailClicked() {
  if (!menuSender || !menuSender->data()) return;
  const QString content = menuSender->data()->content;
  logInfo("VIEW", "emailClicked(_:)", "Emailing " + content.toStdString() + " from duologue sidebar");
  // Content that can't be made into a mailto URL opens nothing. The fully encoded form keeps
  // special characters percent-encoded in the string passed on.
  if (std::optional<QUrl> url = mailtoUrlFor(content)) (void)links_.openLink(url->toString(QUrl::FullyEncoded));
}

void CallsHistoryTabController::didAttach() {
  // Once per switch to this tab: the container calls this only for the
  // incoming tab.
  ClearCallsCountCommand command;
  // A given worker takes the command as it does for favourites; otherwise it goes to a shared
  // queue at userInitiated, a higher class than the default one used there.
  if (worker_)
    worker_->async([command] { command.send(); });
  else
    command.sendAsync(DispatchQos::userInitiated);
}
