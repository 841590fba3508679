#pragma once
// The conversation header's view model: its title, subtitle and avatar
// follow the conversation model's events. Least form: the header screen
// and its texts come with the screens.

#include <memory>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

class TopbarViewModel {
 public:
  explicit TopbarViewModel(std::shared_ptr<ChatModel> model);
  virtual ~TopbarViewModel() = default;
  virtual void modelChanged(ChatModel::ChatProperties property);

  std::shared_ptr<ChatModel> model;
  std::string title;
  std::vector<ChatModel::ChatProperties> heard;
};

class GroupTopbarViewModel : public TopbarViewModel {
 public:
  using TopbarViewModel::TopbarViewModel;
};

class DuologueTopbarViewModel : public TopbarViewModel {
 public:
  using TopbarViewModel::TopbarViewModel;
  // The partner's presence line; rendered once at creation and on change.
  void renderStatusText();
  bool statusRendered = false;
};
