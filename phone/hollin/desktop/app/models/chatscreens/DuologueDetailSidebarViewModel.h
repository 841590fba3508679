#pragma once
// A one-to-one conversation's detail sidebar: besides the common top, the
// partner's contact options (a permanent meeting's id, or the e-mail
// address and the numbers), the favourite mark and whether messages may be
// sent. Its own broadcasts name no conversation.

#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/ContactOptionDataCell.h"
#include "phone/hollin/desktop/app/models/chatscreens/DetailSidebarViewModel.h"

class DuologueDetailSidebarViewModel : public DetailSidebarViewModel {
 public:
  static constexpr uint32_t conversationFavourite = 1u << 4;
  static constexpr uint32_t maySendMessage = 1u << 9;

  DuologueDetailSidebarViewModel(std::shared_ptr<MembersModel> model, std::shared_ptr<ChatModel> chatModel,
                                 std::shared_ptr<DetailSidebarCalls> calls = nullptr);

  void chatModelChanged(ChatModel::ChatProperties property) override;
  // Rebuilds the rows and broadcasts duologueDetailsChanged.
  void reloadContactOptions();
  // Asks the core to add or remove the favourite mark as it stands now;
  // the mark itself follows the core's next detail.
  void toggleFavourite();

  const std::vector<ContactOptionDataCell> &contactOptions() const { return contactOptions_; }
  bool imCapable() const { return imCapable_; }
  bool isFavourite() const { return isFavourite_; }

 private:
  std::vector<ContactOptionDataCell> contactOptions_;
  bool imCapable_ = false;
  bool isFavourite_ = false;
};
