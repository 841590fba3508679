#include "phone/hollin/desktop/app/models/chatscreens/MessageEntryViewModel.h"

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {
constexpr uint32_t sendAttachments = 1u << 20;
}

MessageEntryViewModel::MessageEntryViewModel(std::shared_ptr<ChatModel> m)
    : model(std::move(m)), convid(model->convid) {}

void MessageEntryViewModel::modelChanged(ChatModel::ChatProperties property) {
  if (property != ChatModel::ChatProperties::Initialised && property != ChatModel::ChatProperties::PermittedActions)
    return;
  if (!model->detail) return;
  state = model->detail->permittedActions;
  broadcastFrom(this, Broadcasts::shouldShowMessageEntryChanged(), {{"convid", convid}});
  attachmentsEnabled = (model->detail->permittedActions & sendAttachments) != 0;
  broadcastFrom(this, Broadcasts::showHideAttachments(), {{"convid", convid}});
}
