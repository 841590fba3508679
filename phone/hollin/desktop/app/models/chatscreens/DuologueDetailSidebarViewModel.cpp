/*
 * Keeps the partner's contact rows, the favourite mark and the permission to write in step with
 * the conversation's detail. The constructor takes a first reading of all three; afterwards
 * chatModelChanged refreshes just the piece its property names. Toggling the favourite runs the
 * other way: it sends a command and leaves the local mark alone until a Flags change brings the
 * new bit.
 */
#include "phone/hollin/desktop/app/models/chatscreens/DuologueDetailSidebarViewModel.h"

#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

DuologueDetailSidebarViewModel::DuologueDetailSidebarViewModel(std::shared_ptr<MembersModel> m,
                                                               std::shared_ptr<ChatModel> chat,
                                                               std::shared_ptr<DetailSidebarCalls> calls)
    : DetailSidebarViewModel(std::move(m), std::move(chat), std::move(calls)) {
  // The chat argument has been moved into the base by now, so the detail is read through
  // chatModel.
  const std::optional<IMDetail> &detail = chatModel->detail;
  isFavourite_ = detail && (detail->flags & conversationFavourite) != 0;
  reloadContactOptions();
  imCapable_ = detail && (detail->permittedActions & maySendMessage) != 0;
}

void DuologueDetailSidebarViewModel::chatModelChanged(ChatModel::ChatProperties property) {
  DetailSidebarViewModel::chatModelChanged(property);
  const std::optional<IMDetail> &detail = chatModel->detail;
  switch (property) {
    case ChatModel::ChatProperties::Flags: {
      if (!detail) break;
      bool favourite = (detail->flags & conversationFavourite) != 0;
      // Flags holds other bits too; a change in one of those must not be told as a favourite
      // change.
      if (favourite == isFavourite_) break;
      isFavourite_ = favourite;
      broadcastFrom(this, Broadcasts::chatFavouriteStatusChanged(), FavouriteChange{});
      break;
    }
    case ChatModel::ChatProperties::Presence:
      broadcastFrom(this, Broadcasts::presenceChanged());
      break;
    case ChatModel::ChatProperties::PermittedActions:
      // Without a detail the last known permission stays.
      if (detail) imCapable_ = (detail->permittedActions & maySendMessage) != 0;
      break;
    case ChatModel::ChatProperties::DuologuePartnerDetails:
      reloadContactOptions();
      break;
    default:
      break;
  }
}

void DuologueDetailSidebarViewModel::reloadContactOptions() {
  // Cleared first, so a missing detail or partner leaves no rows of an earlier one; the broadcast
  // below goes out either way.
  contactOptions_.clear();
  const std::optional<IMDetail> &detail = chatModel->detail;
  if (detail && detail->other) {
    const IMDetail::Other &other = *detail->other;
    contactOptions_ = contactOptionRecords(other.email, other.numbers, other.avatar);
  }
  broadcastFrom(this, Broadcasts::duologueDetailsChanged());
}

void DuologueDetailSidebarViewModel::toggleFavourite() {
  if (isFavourite_) send(RemoveFavouriteCommand(convid));
  else send(AddFavouriteCommand(convid));
}
