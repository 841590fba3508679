/*
 * Turns the members model and the chat detail into what a group's sidebar shows, and the user's
 * actions into commands. The constructor body fills the fields directly; later changes pass
 * through setters that post broadcasts. modelChanged either patches members_ at the changed
 * positions or rebuilds it, and setMembers then derives sortedMembers_, so both lists hold the
 * same people. The actions send commands without touching local state, which moves only when a
 * model reports a change.
 */
#include "phone/hollin/desktop/app/models/chatscreens/GroupDetailSidebarViewModel.h"

#include <QString>
#include <algorithm>

#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

// Works out the sort key once per entry, so that sorting compares ready keys. A name spelt with
// U+0065 U+0301 composes to U+00E9 and so gets the same key as one spelt with U+00E9 directly.
GroupDetailSidebarViewModel::Member GroupDetailSidebarViewModel::Member::from(const IMMembers::IMMember &m) {
  Member out;
  out.name = m.name;
  out.index = m.index;
  out.userUid = m.userUid;
  out.isAdmin = (m.flags & memberAdmin) != 0;
  out.isSelf = (m.flags & memberSelf) != 0;
  out.avatar = Avatar::orIdentity(m.avatar, m.userUid, m.name);
  out.presence = m.imPresence;
  // Canonically equivalent names must compare equal, and UTF-16 order is
  // not code point order above the basic plane: compare composed code points.
  const QList<uint> points = QString::fromStdString(m.name).normalized(QString::NormalizationForm_C).toUcs4();
  out.sortKey.assign(points.begin(), points.end());
  return out;
}

// Gives std::sort the strict order it needs: two members with equal rank and key go in neither
// order. An administrator "Zoe" precedes a plain member "Adam"; among equals in rank "Zoe"
// precedes "adam", since U+005A is below U+0061.
bool GroupDetailSidebarViewModel::memberSortOrder(const Member &a, const Member &b) {
  if (a.isAdmin != b.isAdmin) return a.isAdmin;
  return a.sortKey < b.sortKey;
}

GroupDetailSidebarViewModel::GroupDetailSidebarViewModel(std::shared_ptr<MembersModel> m,
                                                         std::shared_ptr<ChatModel> chat,
                                                         std::shared_ptr<DetailSidebarCalls> calls)
    : DetailSidebarViewModel(std::move(m), std::move(chat), std::move(calls)) {
  if (chatModel->detail) {
    isPublic_ = (chatModel->detail->flags & conversationPublic) != 0;
    chatDescription_ = chatModel->detail->description;
  }
  for (const IMMembers::IMMember &member : model->members)
    if (member.flags & memberActive) members_.push_back(Member::from(member));
  sortedMembers_ = members_;
  std::sort(sortedMembers_.begin(), sortedMembers_.end(), memberSortOrder);
  // The first entry marked as self decides; with no such entry both fields keep their false
  // defaults.
  for (const IMMembers::IMMember &member : model->members) {
    if (!(member.flags & memberSelf)) continue;
    isActive_ = (member.flags & memberActive) != 0;
    // The admin bit counts only together with the active bit: flags 6 show the controls, flags 2
    // do not.
    adminControlsVisible_ = isActive_ && (member.flags & memberAdmin) != 0;
    break;
  }
}

void GroupDetailSidebarViewModel::chatModelChanged(ChatModel::ChatProperties property) {
  DetailSidebarViewModel::chatModelChanged(property);
  const std::optional<IMDetail> &detail = chatModel->detail;
  if (!detail) return;
  if (property == ChatModel::ChatProperties::Flags) setIsPublic((detail->flags & conversationPublic) != 0);
  if (property == ChatModel::ChatProperties::Description) setChatDescription(detail->description);
}

// Rights are set before activity, so when the activity broadcast is posted adminControlsVisible_
// already agrees with it.
void GroupDetailSidebarViewModel::takeSelf(uint32_t flags) {
  if (flags & memberActive) {
    setAdminControlsVisible((flags & memberAdmin) != 0);
    setIsActive(true);
  } else {
    setAdminControlsVisible(false);
    setIsActive(false);
  }
}

void GroupDetailSidebarViewModel::modelChanged(MembersModel::MembersProperties property) {
  if (property != MembersModel::MembersProperties::Members) return;
  const std::vector<IMMembers::IMMember> &all = model->members;
  // An empty list of changed positions means the whole list is read again below.
  if (!model->changedIndexes.empty()) {
    std::vector<Member> working = members_;
    for (int64_t position : model->changedIndexes) {
      if (position < 0 || static_cast<size_t>(position) >= all.size()) continue;
      const IMMembers::IMMember &entry = all[static_cast<size_t>(position)];
      // A position in the model is no position in members_, which leaves inactive entries out.
      // With an inactive entry first, the model's position 1 is place 0 here, so the match goes by
      // member index.
      auto found = std::find_if(working.begin(), working.end(),
                                [&](const Member &m) { return m.index == entry.index; });
      if (entry.flags & memberSelf) takeSelf(entry.flags);
      if (entry.flags & memberActive) {
        // A known member keeps its place and a new one goes to the end, so members_ may be ordered
        // differently from a full rebuild.
        if (found != working.end()) *found = Member::from(entry);
        else working.push_back(Member::from(entry));
      } else if (found != working.end()) {
        // Erasing invalidates iterators, which is why found is looked up afresh for each position.
        working.erase(found);
      }
    }
    // Swapped in once after the loop, so a batch of changes gives a single chatMembersChanged.
    setMembers(std::move(working));
    return;
  }
  std::vector<Member> rebuilt;
  for (const IMMembers::IMMember &entry : all) {
    if (entry.flags & memberSelf) takeSelf(entry.flags);
    if (entry.flags & memberActive) rebuilt.push_back(Member::from(entry));
  }
  setMembers(std::move(rebuilt));
}

void GroupDetailSidebarViewModel::setMembers(std::vector<Member> members) {
  members_ = std::move(members);
  sortedMembers_ = members_;
  std::sort(sortedMembers_.begin(), sortedMembers_.end(), memberSortOrder);
  post(Broadcasts::chatMembersChanged());
}

void GroupDetailSidebarViewModel::addMember(const std::string &userUid) { send(AddMemberCommand(convid, userUid)); }

void GroupDetailSidebarViewModel::removeMember(const Member &member) {
  if (member.isSelf) return;
  send(RemoveMemberCommand(convid, member.index));
}

// The direction comes from the Member passed in, which is a snapshot and may be older than the
// model.
void GroupDetailSidebarViewModel::toggleAdmin(const Member &member) {
  if (member.isSelf) return;
  if (member.isAdmin) send(DemoteMemberCommand(convid, member.index));
  else send(PromoteMemberCommand(convid, member.index));
}

// Each part is sent only if it differs from what is held. An empty title is ignored, while an
// empty description is sent when the present one is not empty.
void GroupDetailSidebarViewModel::setTitleAndDescription(const std::string &title, const std::string &description) {
  if (!title.empty() && title != chatTitle()) send(SetChatTitleCommand(convid, title));
  if (description != chatDescription_) send(SetChatDescriptionCommand(convid, description));
}

void GroupDetailSidebarViewModel::leaveGroup() { send(LeaveGroupCommand(convid)); }

// Searches the model's full list, inactive entries included, because the call needs the member
// index beside the uid. The first match ends the search, with or without a call starter.
void GroupDetailSidebarViewModel::callByUserUid(const std::string &userUid, bool audioOnly) {
  for (const IMMembers::IMMember &member : model->members) {
    if (member.userUid != userUid) continue;
    if (const std::shared_ptr<DetailSidebarCalls> &starter = calls())
      starter->callMember(convid, member.index, userUid, audioOnly);
    else
      logError("VIEW", "callByUserUid(_:audioOnly:)", "No call starter for member " + userUid);
    return;
  }
  logError("VIEW", "callByUserUid(_:audioOnly:)", "Failed to find member to call");
}

void GroupDetailSidebarViewModel::setAdminControlsVisible(bool value) {
  if (value == adminControlsVisible_) return;
  adminControlsVisible_ = value;
  post(Broadcasts::chatAdminStatusChanged());
}

// Unlike its neighbours this posts even when the text is unchanged.
void GroupDetailSidebarViewModel::setChatDescription(std::string value) {
  chatDescription_ = std::move(value);
  post(Broadcasts::detailSidebarDescriptionChanged());
}

void GroupDetailSidebarViewModel::setIsPublic(bool value) {
  if (value == isPublic_) return;
  isPublic_ = value;
  post(Broadcasts::chatPrivacyChanged());
}

void GroupDetailSidebarViewModel::setIsActive(bool value) {
  if (value == isActive_) return;
  isActive_ = value;
  post(Broadcasts::detailSidebarActivityChanged());
}
