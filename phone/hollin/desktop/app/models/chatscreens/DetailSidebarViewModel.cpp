#include "phone/hollin/desktop/app/models/chatscreens/DetailSidebarViewModel.h"

namespace {
constexpr uint32_t conversationMuted = 1u << 3;
}

DetailSidebarViewModel::DetailSidebarViewModel(std::shared_ptr<MembersModel> m,
                                               const std::shared_ptr<ChatModel> &chat)
    : model(std::move(m)), chatModel(chat) {}

void DetailSidebarViewModel::modelChanged(MembersModel::MembersProperties property) {
  heardMembers.push_back(property);
}

void DetailSidebarViewModel::chatModelChanged(ChatModel::ChatProperties property) {
  heardChat.push_back(property);
  std::shared_ptr<ChatModel> chat = chatModel.lock();
  if (!chat || !chat->detail) return;
  if (property == ChatModel::ChatProperties::Title) title = chat->detail->title;
  if (property == ChatModel::ChatProperties::Flags) muted = (chat->detail->flags & conversationMuted) != 0;
}
