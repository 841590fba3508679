/*
 * Fetches a conversation's changed members page by page and merges them into the list shown. The
 * work is split by queue: fetch() touches only fetchedSeq_ and its own result, while
 * consumeFetch() owns the list, the counts and changeSeq, so neither needs a lock. A changed
 * active count is passed on to the chat model.
 */
#include "phone/hollin/desktop/app/models/chats/MembersModel.h"

#include <set>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/chats/ChatModel.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

namespace {
// Tested as a bit: flags of 12 (8 + 4) count as active, flags of 8 do not.
constexpr uint32_t memberActive = 4;
}

MembersModel::MembersModel(std::string id, const std::shared_ptr<ChatModel> &chat)
    : convid(std::move(id)), chat_(chat) {}

void MembersModel::setActiveMemberCount(int64_t count) {
  if (count == activeMemberCount_) return;
  activeMemberCount_ = count;
  propertyChanged.raise(MembersProperties::ActiveMemberCount);
  if (std::shared_ptr<ChatModel> chat = chat_.lock()) chat->setActiveMemberCount(count);
}

MembersFetch MembersModel::fetch(const IMDetail &detail) {
  MembersFetch out;
  out.changeSeq = detail.changeSeq;
  if (fetchedSeq_ >= detail.changeSeq) return out;
  out.asked = true;
  const int64_t since = fetchedSeq_;
  // A failed fetch is not asked again for the same sequence.
  fetchedSeq_ = detail.changeSeq;
  std::set<int64_t> seen;
  for (;;) {
    // The number of members gathered so far is the next start: 45 members come as pages from 0, 20
    // and 40, and the last, with 5, ends the loop.
    std::optional<IMMembers> page =
        ImMembersRequest(convid, static_cast<int64_t>(out.members.size()), std::nullopt, since).send();
    if (!page) {
      out.failed = true;
      out.members.clear();
      return out;
    }
    size_t added = 0;
    for (IMMembers::IMMember &m : page->results) {
      // Pages may overlap; an index already taken is dropped, so the result holds it once.
      if (!seen.insert(m.index).second) continue;
      out.members.push_back(std::move(m));
      added++;
    }
    // Moving members out leaves the size of results as it was, so this still compares the full
    // page.
    if (page->results.size() < corePage) break;
    if (added == 0) {
      logWarning("MODEL", "consumeState",
                 "im_members page for " + convid + " brought no new member; stopping at " +
                     std::to_string(out.members.size()));
      break;
    }
    if (out.members.size() >= maxMembers) {
      logWarning("MODEL", "consumeState",
                 "Stopping im_members paging for " + convid + " at " + std::to_string(out.members.size()) + " members");
      break;
    }
  }
  return out;
}

void MembersModel::consumeFetch(const MembersFetch &fetched) {
  if (!fetched.asked || changeSeq >= fetched.changeSeq) return;
  if (fetched.failed) {
    logInfo("MODEL", "consumeState", "Failed to get IMMembers for " + convid);
    changeSeq = fetched.changeSeq;
    return;
  }
  if (fetched.members.empty()) {
    changeSeq = fetched.changeSeq;
    return;
  }
  if (!initialised) {
    members = fetched.members;
    propertyChanged.raise(MembersProperties::Members);
    // Set after the event, so a handler can tell the first full list from a later merge, where
    // changedIndexes applies.
    initialised = true;
  } else {
    // Holds positions, not member indexes: with members 1, 2, 5 stored, a changed 2 and a new 7
    // give positions 1 and 3.
    changedIndexes.clear();
    for (const IMMembers::IMMember &m : fetched.members) {
      size_t at = 0;
      while (at < members.size() && members[at].index != m.index) at++;
      if (at == members.size()) {
        members.push_back(m);
        changedIndexes.push_back(static_cast<int64_t>(at));
      } else if (members[at].name != m.name || members[at].flags != m.flags ||
                 members[at].imPresence != m.imPresence) {
        members[at] = m;
        changedIndexes.push_back(static_cast<int64_t>(at));
      }
    }
    if (!changedIndexes.empty()) propertyChanged.raise(MembersProperties::Members);
  }
  int64_t active = 0;
  for (const IMMembers::IMMember &m : members)
    if (m.flags & memberActive) active++;
  setActiveMemberCount(active);
  changeSeq = fetched.changeSeq;
}
