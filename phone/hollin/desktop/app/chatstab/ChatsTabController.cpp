/*
 * Builds the chats tab, a splitter of search and list, conversation pane and detail sidebar, and
 * keeps them on one conversation. The list's view model announces a choice, loadChat looks up that
 * conversation's view models and hands each part its own, then binds it. The same tab serves the
 * favourites: install's hooks swap the list view model and bind again. Requests to open a chat
 * from elsewhere go through switchToChat, which may first have to ask for a conversation id on a
 * worker; a shared generation counter discards answers that newer requests have overtaken.
 */
#include "phone/hollin/desktop/app/chatstab/ChatsTabController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/chatstab/OngoingMeetingController.h"
#include "phone/hollin/desktop/app/detailsidebars/DuologueDetailSidebarController.h"
#include "phone/hollin/desktop/app/detailsidebars/GroupDetailSidebarController.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

namespace {
// The list's side of the split: files dragged over it go to the
// conversation pane's drop target, as over the pane itself.
class ListColumn : public DragRelaying<QWidget> {
 public:
  // Qt delivers no drag events to a widget that does not accept drops, so there would be nothing
  // to relay.
  explicit ListColumn(DragView *target) : target_(target) { setAcceptDrops(true); }

 protected:
  DraggingDestination *dragDestination() override { return target_; }

 private:
  QPointer<DragView> target_;
};

const QString duologueId = QStringLiteral("duologue"), groupId = QStringLiteral("group");

}  // namespace

ChatsTabController::ChatsTabController(QWidget *parent, DispatchQueue *worker, MenuPopup sidebarMenus,
                                       UrlOpener links, std::function<void()> inviteSheet)
    : QWidget(parent), worker_(worker ? worker : &globalQueue(DispatchQos::userInitiated)) {
  setObjectName("ChatsTabController");
  duologueSidebar_ = new DuologueDetailSidebarController(sidebarMenus, links);
  groupSidebar_ = new GroupDetailSidebarController(nullptr, nullptr, sidebarMenus);

  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setObjectName("mainSplitView");
  split_->setChildrenCollapsible(false);

  // Made before the list column, which takes it as drop target; the splitter becomes its parent
  // further down.
  chatContainer_ = new DragView;
  chatContainer_->setObjectName("chatContainerView");
  auto *listColumn = new ListColumn(chatContainer_);
  listColumn->setObjectName("listColumn");
  auto *listLayout = new QVBoxLayout(listColumn);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  OmnisearchSeams search;
  search.links = links;
  search.inviteSheet = std::move(inviteSheet);
  omnisearch_ = new OmnisearchViewController(listColumn, std::move(search));
  chatList_ = new ChatListController(listColumn);
  listLayout->addWidget(omnisearch_);
  listLayout->addWidget(chatList_, 1);
  omnisearch_->delegate = this;
  omnisearch_->subscriptionsViewModel = [this] {
    return mainViewController ? mainViewController->subscriptionsViewModel : std::shared_ptr<SubscriptionsViewModel>();
  };

  auto *pane = new QVBoxLayout(chatContainer_);
  pane->setContentsMargins(0, 0, 0, 0);
  pane->setSpacing(0);
  topbar_ = new TopbarController(chatContainer_);
  topbar_->chatsTabController = this;
  meetingBar_ = new OngoingMeetingController(chatContainer_);
  webView_ = new WebViewContentController(QStringLiteral("MainChat"), chatContainer_, links);
  webView_->setDragHandler(chatContainer_);
  entry_ = new MessageEntryContainer(chatContainer_);
  pane->addWidget(topbar_);
  pane->addWidget(meetingBar_);
  pane->addWidget(webView_, 1);
  pane->addWidget(entry_);
  webView_->setVisibleState(isAttached_);

  sidebars_ = new QZMultiViewContainer;
  sidebars_->setObjectName("detailSidebarContainer");
  sidebars_->setMinimumWidth(260);
  sidebars_->addViewController(duologueId, duologueSidebar_);
  sidebars_->addViewController(groupId, groupSidebar_);

  // The order fixes the handle numbers: handle(1), used below, is the divider between the list and
  // the conversation.
  split_->addWidget(listColumn);
  split_->addWidget(chatContainer_);
  split_->addWidget(sidebars_);
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  split_->setStretchFactor(2, 0);
  split_->setSizes({300, 600, 280});
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(split_);

  QPointer<ChatsTabController> self(this);
  switchObserver_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::switchToChatRequest(), nullptr, [self](const ChatRequest &request) {
        if (self) self->switchToChat(request);
      });
  entry_->dragHandler = chatContainer_;
  sidebars_->setHidden(detailSidebarIsHidden_);
}

ChatsTabController::~ChatsTabController() {
  listObservers_.clear();
  switchObserver_.reset();
}

ChatsTabController *ChatsTabController::install(ViewController &window, MenuPopup sidebarMenus, UrlOpener links,
                                               std::function<void()> inviteSheet) {
  auto *tab = new ChatsTabController(nullptr, nullptr, std::move(sidebarMenus), std::move(links),
                                     std::move(inviteSheet));
  tab->mainViewController = &window;
  QPointer<ChatsTabController> weak(tab);
  QPointer<ViewController> owner(&window);
  // The hooks are stored in the window and may be called after the tab is gone, hence the weak
  // pointers.
  auto bindList = [weak, owner](ViewController::Tab shown) {
    if (!weak || !owner || !owner->applicationViewModel) return;
    const std::shared_ptr<ApplicationViewModel> &app = owner->applicationViewModel;
    weak->viewModel = shown == ViewController::Tab::favourites ? app->favouritesListViewModel : app->chatListViewModel;
    weak->bindViewModel();
  };
  ViewController::TabHooks hooks;
  hooks.linked = [bindList] { bindList(ViewController::Tab::chats); };
  hooks.listTabShown = bindList;
  hooks.listTabReselected = [weak](ViewController::Tab tab) {
    if (weak && tab != ViewController::Tab::calls) weak->scrollChatListToTop();
  };
  hooks.signedOut = [weak] {
    if (weak) weak->clearupForSignout();
  };
  window.tabHooks.push_back(std::move(hooks));
  window.setTabPage(ViewController::Tab::chats, tab);
  return tab;
}

QWidget *ChatsTabController::omnisearchResultsContainer() { return chatList_; }

bool ChatsTabController::paneDividerEnabled() const {
  QSplitterHandle *handle = split_->handle(1);
  return handle && handle->isEnabled();
}

void ChatsTabController::bindViewModel() {
  listObservers_.clear();
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm) return;
  QPointer<ChatsTabController> self(this);
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // Observed before the list is bound below, because that binding reloads and announces the
  // current chat, and a chatChanged sent then would otherwise be missed.
  listObservers_.push_back(centre.addObserver(Broadcasts::chatChanged(), vm.get(), [self](const ChatChoice &choice) {
    if (self) self->loadChat(choice.convid);
  }));
  listObservers_.push_back(centre.addObserver(Broadcasts::newChatStubs(), vm.get(), [self](const Notification &) {
    if (self) self->updateChatPaneVisibility();
  }));
  // The list reads this during its reload, to tell whether the user is signed in and to report the
  // chats as loaded, so it is set before the bind.
  chatList_->mainViewController = mainViewController;
  topbar_->mainViewController = mainViewController;
  chatList_->viewModel = vm;
  chatList_->bindViewModel();
  updateChatPaneVisibility();
}

void ChatsTabController::updateChatPaneVisibility() {
  std::shared_ptr<ChatListViewModel> vm = viewModel.lock();
  if (!vm) return;
  const bool empty = vm->chatList.empty();
  chatContainer_->setHidden(empty);
  sidebars_->setHidden(empty ? true : detailSidebarIsHidden_);
  detailSidebarIsHidden_ = sidebars_->isHidden();
  if (QSplitterHandle *handle = split_->handle(1)) handle->setEnabled(!empty);
  // Runs at each reload, so the web view is told only when the pane really appears or goes, and
  // here it counts as visible only while the tab is attached.
  if (empty != chatPaneIsHidden_) {
    webView_->setVisibleState(!empty && isAttached_);
    chatPaneIsHidden_ = empty;
  }
}

void ChatsTabController::didAttach() {
  isAttached_ = true;
  webView_->setVisibleState(true);
  sidebars_->setHidden(detailSidebarIsHidden_);
}

void ChatsTabController::willDetach() {
  isAttached_ = false;
  webView_->setVisibleState(false);
}

void ChatsTabController::loadChat(const std::string &convid) {
  if (!mainViewController || !mainViewController->subscriptionsViewModel) return;
  const auto &chats = mainViewController->subscriptionsViewModel->chatViewModels;
  auto found = chats.find(convid);
  // A conversation without a view model leaves the shown one in place, and since currentConvId_ is
  // not set either, a later announcement can still load it.
  if (found == chats.end() || !found->second) return;
  // Rebinding and showing the list can announce the same chat again; stopping here avoids loading
  // it a second time.
  if (currentConvId_ == convid) return;
  std::shared_ptr<ChatViewModel> chat = found->second;
  currentConvId_ = convid;
  logInfo("VIEW", "loadChat", "Loading chat " + convid);
  // Starts the script if need be before a conversation is chosen in it.
  if (!webView_->initialised()) webView_->reloadScript();
  webView_->selectChat(QString::fromStdString(convid));
  // Assigned first, then bound, as with the parts below; binding first would work on the previous
  // conversation's model.
  topbar_->viewModel = chat->topbarViewModel;
  topbar_->bindViewModel();
  // Null for a conversation that is not a group; the bar is bound all the same, so that it lets go
  // of the previous group.
  meetingBar_->viewModel = std::dynamic_pointer_cast<GroupTopbarViewModel>(chat->topbarViewModel);
  meetingBar_->bindViewModel();
  chatContainer_->viewModel = chat;
  entry_->setViewModel(chat->messageEntryViewModel);
  if (auto duologue = std::dynamic_pointer_cast<DuologueDetailSidebarViewModel>(chat->detailSidebarViewModel)) {
    duologueSidebar_->viewModel = duologue;
    sidebars_->setViewController(duologueId);
    duologueSidebar_->bindViewModel();
  } else if (auto group = std::dynamic_pointer_cast<GroupDetailSidebarViewModel>(chat->detailSidebarViewModel)) {
    groupSidebar_->viewModel = group;
    sidebars_->setViewController(groupId);
    groupSidebar_->bindViewModel();
  } else {
    logError("VIEW", "loadChat", "Unexpected type for detail sidebar view model!");
  }
  if (mainViewController->applicationViewModel && !mainViewController->applicationViewModel->chatContentLoaded())
    mainViewController->applicationViewModel->setChatContentLoaded(true);
}

void ChatsTabController::selectAndShow(const std::string &convid) {
  // The tab comes forward first: from the favourites tab that binds the
  // chats list, which alone selects on request, so the conversation opens
  // from there too.
  if (mainViewController) mainViewController->switchTo(ViewController::Tab::chats);
  chatList_->selectChat(QString::fromStdString(convid), true);
}

void ChatsTabController::switchToChat(const ChatRequest &request) {
  if (request.convid) {
    // A direct switch counts as a request too. If a lookup holds number 4, this makes the counter
    // 5, and the late answer no longer switches away from the chat chosen since.
    switchGeneration_->fetch_add(1);
    selectAndShow(*request.convid);
    return;
  }
  const std::optional<std::string> &uid = request.uid;
  if (!uid) {
    logError("VIEW", "switchToChat", "Failed to switch chats.");
    return;
  }
  // The core may take a while to make the conversation: it is asked on a
  // worker, and only the newest request's answer switches.
  const uint64_t generation = switchGeneration_->fetch_add(1) + 1;
  // fetch_add gives the value before the step, so the number kept above is the one just stored:
  // from 4 it keeps 5. The answer gets its own share of the counter and compares the two.
  std::shared_ptr<std::atomic<uint64_t>> latest = switchGeneration_;
  // The worker's part captures a copy of the user id and nothing of the tab, which belongs to the
  // main thread; the answer runs with the tab handed back to it.
  runOnWorkerThenOwner(
      *worker_, this, [userUid = *uid] { return CreateDuologueRequest(userUid).send(); },
      [latest, generation, userUid = *uid](ChatsTabController &self, const std::optional<std::string> &convid) {
        // Checked before the result is looked at, so an overtaken request does not even log its
        // failure.
        if (latest->load() != generation) return;
        if (!convid || convid->empty()) {
          logError("VIEW", "switchToChat", "Failed to get conversation ID from userUid");
          return;
        }
        logInfo("VIEW", "switchToChat",
                "Resolved " + userUid + " to " + *convid + ". Attempting to transition chats...");
        self.selectAndShow(*convid);
      });
}

void ChatsTabController::toggleDetailSidebar() {
  // isHidden reports the sidebar's own state, even when the whole tab is in the background, where
  // isVisible would be false.
  const bool hidden = sidebars_->isHidden();
  // The choice is stored as well as applied, because didAttach and updateChatPaneVisibility set
  // the sidebar from it.
  detailSidebarIsHidden_ = !hidden;
  sidebars_->setHidden(!hidden);
}

void ChatsTabController::scrollChatListToTop() { chatList_->scrollToTop(); }

void ChatsTabController::clearupForSignout() {
  webView_->stopScript();
  // Lets the next sign-in report its chats list as loaded; setInitialised reports only on a change
  // from false.
  chatList_->setInitialised(false);
  // Otherwise loadChat would take the same conversation after a new sign-in for one already shown
  // and skip it.
  currentConvId_.reset();
  // Voids a lookup still under way, so its answer cannot open a chat after sign-out.
  switchGeneration_->fetch_add(1);
}
