#pragma once
// The member list of one subscribed conversation, kept current by asking
// the core only for the members changed since the last fetch. Members are
// merged by their index and never removed; observers read which positions
// the last merge changed.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/replies/IMDetail.h"

class ChatModel;

// What one detail's member fetch brought, made on the conversation queue.
struct MembersFetch {
  bool asked = false;  // false: the detail's sequence was not newer
  bool failed = false;
  int64_t changeSeq = 0;  // the detail's
  std::vector<IMMembers::IMMember> members;
};

class MembersModel {
 public:
  enum class MembersProperties { Initialised = 0, Members = 1, ActiveMemberCount = 2 };
  static constexpr size_t corePage = 20;  // what the core answers without "count"
  // A core that ignores "start" must not keep the fetch paging for ever.
  static constexpr size_t maxMembers = 10000;

  MembersModel(std::string convid, const std::shared_ptr<ChatModel> &chat);

  Event<MembersProperties> propertyChanged;
  std::vector<IMMembers::IMMember> members;
  std::vector<int64_t> changedIndexes;
  bool initialised = false;
  const std::string convid;
  int64_t changeSeq = -1;

  int64_t activeMemberCount() const { return activeMemberCount_; }
  void setActiveMemberCount(int64_t count);
  std::shared_ptr<ChatModel> chat() const { return chat_.lock(); }

  // Conversation queue: fetches the members changed since the last fetch
  // when the detail's sequence is newer than the last one asked for.
  MembersFetch fetch(const IMDetail &detail);
  // Main queue: merges what fetch() brought and raises the changes.
  void consumeFetch(const MembersFetch &fetched);

 private:
  int64_t activeMemberCount_ = 0;
  // The sequence the last fetch asked with; the conversation queue's own.
  int64_t fetchedSeq_ = -1;
  // The owning chat model, which may go first when a view model keeps
  // this one: held weakly.
  std::weak_ptr<ChatModel> chat_;
};
