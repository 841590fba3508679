#pragma once
// The view-model side of one subscribed conversation: once the
// conversation model has its detail and members, it builds the header,
// detail-sidebar and message-entry view models (group or one-to-one forms)
// and tells the subscriptions view model the conversation is ready.

#include <memory>
#include <string>

#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/MessageEntryViewModel.h"
#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

class SubscriptionsViewModel;

// Where the conversation's header and sidebars start calls, given by the
// program (view models do not reach the call screens); none: logged and
// dropped.
struct ChatCallStarters {
  std::shared_ptr<TopbarCalls> topbar;
  std::shared_ptr<DetailSidebarCalls> sidebar;
};

class ChatViewModel : public std::enable_shared_from_this<ChatViewModel> {
 public:
  // The message entry's typing rule reads the clock given; empty: the
  // system's.
  ChatViewModel(std::shared_ptr<ChatModel> model, const std::shared_ptr<SubscriptionsViewModel> &owner,
                ChatCallStarters calls = {}, MessageEntryViewModel::Clock clock = {});

  void modelChanged(ChatModel::ChatProperties property);

  std::shared_ptr<ChatModel> model;
  const std::string convid;
  bool initialised = false;
  bool sidebarVisible = false;
  std::shared_ptr<TopbarViewModel> topbarViewModel;
  std::shared_ptr<DetailSidebarViewModel> detailSidebarViewModel;
  std::shared_ptr<MessageEntryViewModel> messageEntryViewModel;
  // The owner keeps this one: held weakly, so the two never keep each
  // other alive.
  std::weak_ptr<SubscriptionsViewModel> subscriptionsViewModel;

 private:
  ChatCallStarters calls_;
  MessageEntryViewModel::Clock clock_;
};
