// The call view's panes beside the call content (chat, participants),
// the add-participant slide-over and the consultation view over the
// content. The panes start hidden at every new call and the toolbar's
// toggles open them; a divider is hidden and cannot be dragged while a
// pane beside it is hidden.
#include <QSplitter>
#include <algorithm>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/view/calling/AddParticipant.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/ChatSidebarViewController.h"
#include "phone/hollin/desktop/app/view/calling/ConsultationViewController.h"
#include "phone/hollin/desktop/app/view/calling/ParticipantsSidebar.h"
#include "phone/hollin/desktop/app/view/calling/TownHall.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

namespace {
constexpr const char *tag = "VIEW";
// A bit tested in the chat's permittedActions by loadChat(): 0x201 has it, 0x1ff does not.
constexpr uint32_t sendMessagePermitted = 0x200;
// Used when the sidebar is hidden and there is no width to match.
constexpr int slideoverWidth = 320;
constexpr int sidebarWidth = 300;

// A pane shown beside another gets its share: a splitter gives a child
// that was hidden when it was first laid out no room of its own.
void makeRoom(QSplitter *split, int index, int wanted) {
  QList<int> sizes = split->sizes();
  // A pane that already has half of what it wants is left alone, so a width chosen by dragging
  // survives. With sizes 1000 and 0 and 300 wanted, the result is 700 and 300; with only 400 in
  // total, the cap of one half gives 200 each.
  if (sizes.size() != 2 || sizes[index] >= wanted / 2) return;
  const int total = sizes[0] + sizes[1];
  sizes[index] = std::min(wanted, total / 2);
  sizes[1 - index] = total - sizes[index];
  split->setSizes(sizes);
}
const QString standardId = QStringLiteral("standard"), townHallId = QStringLiteral("townHall");

// From `top` down, over the host's whole width and the rest of its height.
void placeBelow(QWidget *view, QWidget *host, int top) {
  // In a host of 1280 by 720 with top at 60, the view gets 1280 by 660.
  view->setGeometry(0, top, host->width(), host->height() - top);
}

// Keeps `view` out to the host's edges each time the host's size changes:
// a geometry taken once goes stale when the window's resize lands after
// it, as a window manager's answer can.
class FollowHostSize : public QObject {
 public:
  // Made a child of the view, so it is deleted with the view and nobody needs to keep a pointer to
  // it.
  FollowHostSize(QWidget *view, QWidget *host) : QObject(view), view_(view), host_(host) {
    host_->installEventFilter(this);
  }
  bool eventFilter(QObject *, QEvent *event) override {
    // The view's present y is kept and only its width and height follow, so whoever moves the top
    // bar stays in charge of the top edge. Qt sends the resize event after the host has its new
    // size, so the host can be asked directly.
    if (event->type() == QEvent::Resize) placeBelow(view_, host_, view_->y());
    // False lets the host handle the event itself as well.
    return false;
  }

 private:
  QWidget *view_, *host_;
};
}  // namespace

// Called once from the constructor, after main_ and the clock exist. It builds the content beside
// a vertical splitter with chat above participants, then hides the side panes, so the final
// applyDividers() starts with no divider showing.
void CallViewController::buildSidebars() {
  mainSplitView = new QSplitter(Qt::Horizontal, this);
  mainSplitView->setObjectName("mainSplitView");
  sidebarSplitView = new QSplitter(Qt::Vertical, mainSplitView);
  sidebarSplitView->setObjectName("sidebarSplitView");
  chatContainer = new QWidget(sidebarSplitView);
  chatContainer->setObjectName("chatContainer");
  participantsContainer = new QZMultiViewContainer(sidebarSplitView);
  participantsContainer->setObjectName("participantsContainer");
  // The order of these two calls fixes the indexes: the content is 0 and the sidebar 1. The
  // stretch factors, makeRoom() and dividerHidden() all count on it.
  mainSplitView->addWidget(main_);
  mainSplitView->addWidget(sidebarSplitView);
  // When the window grows or shrinks, the content takes up the difference and the sidebar keeps
  // its width.
  mainSplitView->setStretchFactor(0, 1);
  mainSplitView->setStretchFactor(1, 0);
  // Dragging cannot squeeze a pane to nothing, so a pane disappears by being hidden, which is what
  // dividerHidden() looks at.
  mainSplitView->setChildrenCollapsible(false);
  sidebarSplitView->setChildrenCollapsible(false);
  sidebarSplitView->addWidget(chatContainer);
  sidebarSplitView->addWidget(participantsContainer);

  chatSidebar = new ChatSidebarViewController(chatContainer, seams_.links);
  chatSidebar->callViewController = this;
  auto *chatLayout = new QVBoxLayout(chatContainer);
  chatLayout->setContentsMargins(0, 0, 0, 0);
  chatLayout->addWidget(chatSidebar);
  participantsSidebar = new ParticipantsSidebarViewController;
  townHallSidebar = new TownHallParticipantsViewController;
  participantsSidebar->callViewController = this;
  townHallSidebar->callViewController = this;
  participantsContainer->addViewController(standardId, participantsSidebar);
  participantsContainer->addViewController(townHallId, townHallSidebar);
  participantsContainer->setViewController(standardId);
  // Created without a parent, so it is not part of the window until presented; the destructor
  // covers the case where it never is.
  addParticipantsSlideover = new AddParticipantSidebarController(seams_.searchCallable, nullptr, seams_.inviteSheet);
  addParticipantsSlideover->dismiss = [this] { dismissAddParticipantSlideover(); };
  consultationController = new ConsultationViewController(clock(), seams_.videoGl, this);
  consultationController->hide();
  new FollowHostSize(consultationController, this);
  // The bar can slide while a consultation is up, and the resize filter does not notice that
  // because the window's size stays the same.
  connect(main_, &CallMainContentController::topBarMoved, this, [this] {
    if (isInConsultation) placeConsultationView();
  });
  chatContainer->hide();
  participantsContainer->hide();
  sidebarSplitView->hide();
  applyDividers();
}

bool CallViewController::dividerHidden(const QSplitter *splitView, int index) const {
  if (index != 1) return false;  // Qt's handle 0 never shows; 1 is the first divider
  // isHidden() tells whether the pane itself was hidden, while isVisible() would also be false for
  // an open pane as long as the window is not on screen, as during construction.
  if (splitView == mainSplitView) return sidebarSplitView->isHidden();
  if (splitView == sidebarSplitView) return chatContainer->isHidden() || participantsContainer->isHidden();
  return false;
}

// Has to run after every change of a pane's hidden flag, since it reads those flags both to share
// out room and to set the handles.
void CallViewController::applyDividers() {
  if (!sidebarSplitView->isHidden()) {
    makeRoom(mainSplitView, 1, sidebarWidth);
    if (!chatContainer->isHidden() && !participantsContainer->isHidden()) {
      // Each pane is brought up to half the height only if it has less than a quarter: at a height
      // of 800, a pane of 150 is enlarged and one of 250 is left as it is.
      makeRoom(sidebarSplitView, 0, sidebarSplitView->height() / 2);
      makeRoom(sidebarSplitView, 1, sidebarSplitView->height() / 2);
    }
  }
  for (QSplitter *s : {mainSplitView, sidebarSplitView}) {
    const bool hidden = dividerHidden(s, 1);
    s->setHandleWidth(hidden ? 0 : 1);
    // QSplitter returns null for a handle it does not have.
    if (QSplitterHandle *h = s->handle(1)) {
      // A hidden divider is out of reach of the pointer too.
      h->setEnabled(!hidden);
      h->setVisible(!hidden);
    }
  }
}

void CallViewController::showParticipants(bool show) {
  participantsContainer->setHidden(!show);
  // The splitter goes away only when both panes are hidden, so the pane's own flag must be set
  // before this line.
  sidebarSplitView->setHidden(chatContainer->isHidden() && participantsContainer->isHidden());
  // showParticipantsSidebarFor() skips refreshing a hidden pane, so its content has to catch up
  // when it opens.
  if (show)
    if (auto *child = participantsContainer->currentViewController()) child->refreshContent();
  applyDividers();
  emit participantsToggled(show);
}

void CallViewController::showChat(bool show) {
  chatContainer->setHidden(!show);
  windowIsKey = window() && window()->isActiveWindow();
  // The chat counts as visible only while its pane is open in the active window; the page is told
  // just when that answer changes.
  const bool visible = show && windowIsKey;
  if (visible != associatedChatIsVisible) {
    associatedChatIsVisible = visible;
    if (chatSidebar->chatContentController) chatSidebar->chatContentController->setVisibleState(visible);
  }
  sidebarSplitView->setHidden(chatContainer->isHidden() && participantsContainer->isHidden());
  applyDividers();
  emit chatToggled(show);
}

// The main pane's toggles are switched off along with the panes so that the buttons match what is
// shown. Unlike showChat(false) and showParticipants(false), this emits neither signal itself.
void CallViewController::hideSidebars() {
  chatContainer->hide();
  participantsContainer->hide();
  sidebarSplitView->hide();
  main_->setChatToggle(false);
  main_->setParticipantsToggle(false);
  applyDividers();
}

void CallViewController::showParticipantsSidebarFor(bool townHall) {
  const QString id = townHall ? townHallId : standardId;
  // The pane is switched only when the kind differs, because refreshCallContent() comes here on
  // every update of a meeting. If the right one is already in place, it is refreshed, but only
  // while open.
  if (participantsContainer->currentId() != QZMultiViewContainer::key(id)) participantsContainer->setViewController(id);
  else if (!participantsContainer->isHidden())
    if (auto *child = participantsContainer->currentViewController()) child->refreshContent();
}

void CallViewController::showTransferSlideover() {
  // Set before the slide-over appears, since the same pane serves both transferring and adding,
  // and this field tells the two apart.
  if (viewModel_) viewModel_->consultationType = CallViewModel::ConsultationType::transfer;
  presentAddParticipantSlideover(sidebarSplitView->isHidden() ? slideoverWidth : sidebarSplitView->width());
  emit transferRequested();
}

void CallViewController::showAddParticipantSlideover() {
  if (viewModel_) viewModel_->consultationType = CallViewModel::ConsultationType::add;
  presentAddParticipantSlideover(sidebarSplitView->isHidden() ? slideoverWidth : sidebarSplitView->width());
}

void CallViewController::presentAddParticipantSlideover(int width) {
  // Takes away a slide-over that is still up, so each presentation starts with a parentless pane
  // and a fresh animator.
  dismissAddParticipantSlideover();
  addParticipantsSlideover->resize(width, addParticipantsSlideover->height());
  slideoverAnimator = new SlideInSidebarAnimator(false, false, this);
  slideoverAnimator->animatePresentation(addParticipantsSlideover, this);
  emit addParticipantRequested(width);
}

// May be called when nothing is presented: without a parent there is no animation, and without an
// animator nothing to delete.
void CallViewController::dismissAddParticipantSlideover() {
  if (addParticipantsSlideover->parentWidget() && slideoverAnimator)
    slideoverAnimator->animateDismissal(addParticipantsSlideover);
  // A new animator for every presentation.
  if (slideoverAnimator) slideoverAnimator->deleteLater();
  slideoverAnimator = nullptr;
}

void CallViewController::consultationChanged() {
  if (viewModel_ && viewModel_->consultationCallInfo) {
    // On the first change this opens the view and gives it its model, so it must precede
    // stateChanged(); on later ones it returns early and only the state is passed on.
    setInConsultation(true);
    consultationController->stateChanged();
  } else {
    setInConsultation(false);
  }
}

void CallViewController::setInConsultation(bool on) {
  // callChanged() and windowWillClose() ask for "off" whether or not a consultation is up; without
  // this test they would restart the video each time.
  if (on == isInConsultation) return;
  isInConsultation = on;
  if (on) {
    showConsultationView();
  } else {
    main_->restartVideo();
    consultationController->closeConsultationView();
  }
}

void CallViewController::showConsultationView() {
  dismissAddParticipantSlideover();
  hideSidebars();
  // The model is set before viewDidLoad() and the geometry before show(), so the view first
  // appears filled and in its place. pauseForConsultation() at the end is undone by restartVideo()
  // in setInConsultation().
  consultationController->viewModel = viewModel_;
  consultationController->viewDidLoad();
  placeConsultationView();
  consultationController->raise();
  consultationController->show();
  main_->pauseForConsultation();
}

void CallViewController::placeConsultationView() {
  // Below the content's top bar, over the rest of the window.
  placeBelow(consultationController, this, main_->topBarBottom() + 1);
}

// Follows the chain from call to switchboard to subscriptions to chat, and gives up at the first
// missing link. The chat pane is not touched until every check has passed, so a failure just
// withdraws the chat button.
void CallViewController::loadChat() {
  const std::string fn = "loadChat()";
  logInfo(tag, fn, "Attempting to load chat into call window.");
  auto fail = [this] {
    if (!viewModel_) return;
    const bool was = viewModel_->showChatButton;
    viewModel_->showChatButton = false;
    // The window is asked to reload only if the button was showing, so repeated failures cause one
    // reload, not one each time.
    if (std::shared_ptr<CallWindowProtocol> w = viewModel_->callWindow.lock(); was && w) w->viewNeedsReload();
  };
  if (!viewModel_ || !viewModel_->associatedChat()) {
    logError(tag, fn, "Associated conversation id was nil!");
    return fail();
  }
  const std::string convid = *viewModel_->associatedChat();
  // The links are weak pointers; holding the locked results keeps both objects alive while the
  // chat is looked up.
  std::shared_ptr<SwitchboardViewModel> board = viewModel_->switchboard.lock();
  std::shared_ptr<SubscriptionsViewModel> subscriptions = board ? board->subscriptionsViewModel.lock() : nullptr;
  std::shared_ptr<ChatViewModel> chat;
  if (subscriptions)
    if (auto found = subscriptions->chatViewModels.find(convid); found != subscriptions->chatViewModels.end())
      chat = found->second;
  if (!chat) {
    logError(tag, fn, "Couldn't find chatViewModel!");
    return fail();
  }
  if (!chat->model || !chat->model->detail || !(chat->model->detail->permittedActions & sendMessagePermitted)) {
    logInfo(tag, fn, "Chat doesn't allow messages to be sent. Hiding chat button.");
    return fail();
  }
  if (!chat->messageEntryViewModel) {
    logError(tag, fn, "No message entry view model!");
    return fail();
  }
  chatSidebar->dragView->viewModel = chat;
  chatSidebar->messageEntryContainer->setViewModel(chat->messageEntryViewModel);
  chatSidebar->setupChatWindow(QString::fromStdString(convid));
  // Shares ownership of the chat model, so it stays alive while this window is linked to it.
  linkedChatViewModel = chat;
}
