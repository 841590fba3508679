/*
 * Picks which of four child widgets a conversation's strip shows and swaps them in a single
 * layout. Setting a view model subscribes to two of its broadcasts and reloads; a broadcast from
 * it reloads again. A reload reads the state at once but leaves the swap to the main queue, where
 * show() also passes the view model on to the child. Drags take a separate path: they go to
 * dragHandler, and are ignored while that is unset or gone.
 */
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentMessageController.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/messageentry/EntryBanners.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

MessageEntryContainer::MessageEntryContainer(QWidget *parent)
    : DragRelaying<QWidget>(parent),
      attachments_(new AttachmentMessageController(this)),
      message_(new MessageEntryController({}, this)),
      rejoin_(new RejoinGroupController(this)),
      disabled_(new MessageDisabledController(this)) {
  setObjectName("messageEntryContainer");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Qt shows child widgets together with their parent unless they were hidden explicitly. None is
  // in the layout yet; show() adds the chosen one.
  for (QWidget *child : std::initializer_list<QWidget *>{attachments_, message_, rejoin_, disabled_}) child->hide();
  attachments_->messageEntryContainer = this;
  message_->messageEntryContainer = this;
  setAcceptDrops(true);
}

MessageEntryContainer::~MessageEntryContainer() = default;

void MessageEntryContainer::setViewModel(const std::shared_ptr<MessageEntryViewModel> &viewModel) {
  // Stored first, because both calls below read it back through viewModel().
  viewModel_ = viewModel;
  bindViewModel();
  reload();
}

void MessageEntryContainer::bindViewModel() {
  // Dropping the tokens ends the subscriptions to the previous view model, also when there is no
  // new one to bind.
  observers_.clear();
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  if (!vm) return;
  QPointer<MessageEntryContainer> self(this);
  auto again = [self](const Notification &) {
    if (self) self->reload();
  };
  NotificationCenter &centre = NotificationCenter::defaultCenter();
  // The sender given here limits the callback to this view model's broadcasts; other conversations
  // post under the same names.
  observers_.push_back(centre.addObserver(Broadcasts::attachmentOpened().name(), vm.get(), again));
  observers_.push_back(centre.addObserver(Broadcasts::shouldShowMessageEntryChanged().name(), vm.get(), again));
}

void MessageEntryContainer::reload() {
  std::shared_ptr<MessageEntryViewModel> vm = viewModel();
  // Without a view model there is nothing to show.
  QWidget *chosen = nullptr;
  if (vm) {
    switch (vm->state) {
      case MessageEntryState::visible:
        chosen = vm->attachment() ? static_cast<QWidget *>(attachments_) : message_;
        break;
      case MessageEntryState::hidden:
        break;
      case MessageEntryState::disabled:
      case MessageEntryState::leftPrivateGroup:
        chosen = disabled_;
        break;
      case MessageEntryState::leftPublicGroup:
        chosen = rejoin_;
        break;
    }
  }
  QPointer<QWidget> target(chosen);
  // A null target can mean two things by the time the queued call runs: collapse was chosen, or
  // the chosen child has been destroyed. This flag tells them apart.
  const bool none = chosen == nullptr;
  runOnMainForOwner(QPointer<MessageEntryContainer>(this), [target, none](MessageEntryContainer &self) {
    if (!none && !target) return;
    self.show(target);
  });
}

void MessageEntryContainer::show(QWidget *controller) {
  if (!controller) {
    if (current_) current_->hide();
    current_ = nullptr;
    collapsed_ = true;
    // The strip collapses by its maximum height and is not hidden itself; the branch below must
    // lift the limit before a child can be seen again.
    setMaximumHeight(0);
    return;
  }
  collapsed_ = false;
  setMaximumHeight(QWIDGETSIZE_MAX);
  if (controller != current_) {
    if (current_) {
      layout()->removeWidget(current_);
      current_->hide();
    }
    current_ = controller;
    layout()->addWidget(controller);
    controller->show();
  }
  // Done even when the child stays the same, so that a reload refills the entry from the saved
  // text and a new conversation reaches a child already on show.
  if (auto *box = dynamic_cast<MessageBoxController *>(controller)) box->setViewModel(viewModel());
}

DraggingDestination *MessageEntryContainer::handler() const { return dragHandler.data(); }

Qt::DropAction MessageEntryContainer::draggingEntered(QDropEvent *event) {
  return handler() ? handler()->draggingEntered(event) : Qt::IgnoreAction;
}
Qt::DropAction MessageEntryContainer::draggingUpdated(QDropEvent *event) {
  return handler() ? handler()->draggingUpdated(event) : Qt::IgnoreAction;
}
void MessageEntryContainer::draggingExited() {
  if (handler()) handler()->draggingExited();
}
bool MessageEntryContainer::performDragOperation(QDropEvent *event) {
  return handler() && handler()->performDragOperation(event);
}

