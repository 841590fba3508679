/*
 * Waits for a conversation model to report Initialised, then builds its header, detail sidebar and
 * message entry and connects them to the model's changes. The detail's type decides between group
 * and one-to-one forms, and a missing detail gives the one-to-one ones. Other properties are
 * ignored here, since the view models built take them directly. The owner is told last, when
 * everything is in place.
 */
#include "phone/hollin/desktop/app/models/chatviews/ChatViewModel.h"

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"

namespace {
constexpr uint32_t conversationGroup = 1;
}

ChatViewModel::ChatViewModel(std::shared_ptr<ChatModel> m, const std::shared_ptr<SubscriptionsViewModel> &owner,
                             ChatCallStarters calls, MessageEntryViewModel::Clock clock)
    : model(std::move(m)),
      convid(model->convid),
      subscriptionsViewModel(owner),
      calls_(std::move(calls)),
      clock_(std::move(clock)) {}

void ChatViewModel::modelChanged(ChatModel::ChatProperties property) {
  if (property != ChatModel::ChatProperties::Initialised) return;
  logInfo("VIEWMODEL", "modelChanged(property:)", "Creating view models for " + convid);
  if (model->detail && model->detail->type == conversationGroup) {
    topbarViewModel = std::make_shared<GroupTopbarViewModel>(model, calls_.topbar);
    detailSidebarViewModel = std::make_shared<GroupDetailSidebarViewModel>(model->membersModel, model, calls_.sidebar);
  } else {
    topbarViewModel = std::make_shared<DuologueTopbarViewModel>(model, calls_.topbar);
    detailSidebarViewModel =
        std::make_shared<DuologueDetailSidebarViewModel>(model->membersModel, model, calls_.sidebar);
  }
  model->propertyChanged.addHandler(topbarViewModel, &TopbarViewModel::modelChanged);
  model->membersModel->propertyChanged.addHandler(detailSidebarViewModel, &DetailSidebarViewModel::modelChanged);
  // The sidebar listens to two sources, the members model through modelChanged() and the chat
  // model through chatModelChanged(), while the header and the message entry follow the chat
  // model.
  model->propertyChanged.addHandler(detailSidebarViewModel, &DetailSidebarViewModel::chatModelChanged);
  messageEntryViewModel = std::make_shared<MessageEntryViewModel>(model, clock_);
  model->propertyChanged.addHandler(messageEntryViewModel, &MessageEntryViewModel::modelChanged);
  initialised = true;
  // The owner is held weakly and may be gone by now; then nobody is told. The view models and
  // initialised are set before this call, so the owner finds them complete.
  if (std::shared_ptr<SubscriptionsViewModel> owner = subscriptionsViewModel.lock())
    owner->chatViewModelLoaded(convid);
}
