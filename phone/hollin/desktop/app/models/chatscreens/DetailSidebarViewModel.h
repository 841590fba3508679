#pragma once
// The conversation's detail sidebar view model: members from the members
// model, title, avatar and mute state from the conversation model. Least
// form: the sidebar screens come with the screens.

#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

class DetailSidebarViewModel {
 public:
  DetailSidebarViewModel(std::shared_ptr<MembersModel> model, const std::shared_ptr<ChatModel> &chatModel);
  virtual ~DetailSidebarViewModel() = default;
  virtual void modelChanged(MembersModel::MembersProperties property);
  virtual void chatModelChanged(ChatModel::ChatProperties property);

  std::shared_ptr<MembersModel> model;
  // The members model's conversation, which owns it: held weakly.
  std::weak_ptr<ChatModel> chatModel;
  std::string title;
  bool muted = false;
  std::vector<MembersModel::MembersProperties> heardMembers;
  std::vector<ChatModel::ChatProperties> heardChat;
};

class GroupDetailSidebarViewModel : public DetailSidebarViewModel {
 public:
  using DetailSidebarViewModel::DetailSidebarViewModel;
};

class DuologueDetailSidebarViewModel : public DetailSidebarViewModel {
 public:
  using DetailSidebarViewModel::DetailSidebarViewModel;
};
