#pragma once
// The message entry's view model: whether the entry shows and whether
// attachments may be sent, from the conversation's detail. Least form:
// the entry screen and its state come with the screens.

#include <memory>
#include <string>

#include "phone/hollin/desktop/app/models/chats/ChatModel.h"

class MessageEntryViewModel {
 public:
  explicit MessageEntryViewModel(std::shared_ptr<ChatModel> model);
  void modelChanged(ChatModel::ChatProperties property);

  std::shared_ptr<ChatModel> model;
  const std::string convid;
  uint32_t state = 0;  // the detail's permitted actions the entry was set up from
  bool attachmentsEnabled = false;
};
