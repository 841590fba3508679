#pragma once
// A conversation as the chat screen shows it: its detail (the user's own
// membership, the partner of a two-party chat, a linked meeting, who is
// typing, which messages the core holds) and its member rows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/models/Avatar.h"

struct IMDetail {
  // Indexes from start up to, not including, end.
  struct MessageRange {
    uint64_t start = 0, end = 0;
    bool operator==(const MessageRange &) const = default;
  };
  struct SelfSection {
    // The core leaves it out for a member entry without a user id.
    std::optional<std::string> userUid;
    int64_t readIndex = 0;
  };
  struct Other {
    struct Name {
      std::string full, first, last;
    };
    uint32_t index = 0;
    uint32_t changeSeq = 0;
    uint32_t readIndex = 0;
    std::optional<std::string> userUid;
    Name name;
    std::shared_ptr<Avatar> avatar;  // none when the core sent none usable
    uint32_t flags = 0;              // IM_MEMBER_FLAGS
    std::optional<uint32_t> imPresence;
    std::optional<int64_t> lastActiveIm;
    std::vector<UserNumber> numbers;
    std::optional<std::string> email;
    std::optional<std::string> displayAddress;
    std::optional<uint64_t> dndEndTime;
    // None when the value is absent or no object, or does not read (*why).
    static std::optional<Other> decode(JsonView json, std::string *why);
  };
  struct Conference {
    uint32_t id = 0;
    std::string dn;  // the number to dial for the meeting
  };

  std::string id;  // the conversation id in decimal
  uint32_t type = 0;  // IM_CONVERSATION_TYPE
  std::string title;
  std::optional<MessageRange> messageRange;
  bool messagesDirty = false;
  int64_t lastActivity = 0;
  uint32_t flags = 0;  // IM_CONVERSATION_FLAGS
  // The user's own flags and membership; absent when the user has no
  // member entry (a public group seen from outside).
  std::optional<uint32_t> memberFlags;
  uint32_t permittedActions = 0;  // IM_PERMITTED_ACTIONS
  int64_t changeSeq = 0;
  int64_t aggregateDeliveredIndex = 0;
  int64_t aggregateReadIndex = 0;
  int64_t memberCount = 0;
  std::shared_ptr<Avatar> avatar;
  std::string description;
  std::optional<SelfSection> selfSection;
  std::optional<Other> other;
  std::optional<Conference> conference;
  std::vector<int64_t> typing;  // member indexes, in the core's order

  static std::optional<IMDetail> decode(const JsonObjectView &json, std::string *why);
};

struct IMMembers {
  struct IMMember {
    int64_t index = 0;
    std::string userUid;  // empty when the member has none
    std::optional<std::string> email;
    std::string name;
    uint32_t flags = 0;  // IM_MEMBER_FLAGS
    int64_t changeSeq = 0;
    std::shared_ptr<Avatar> avatar;
    std::optional<uint32_t> imPresence;
    std::vector<UserNumber> numbers;
    static std::optional<IMMember> decode(const JsonObjectView &json, std::string *why);
  };
  std::vector<IMMember> results;
  // Always a record: empty when "results" is missing or holds anything but
  // objects; a row that does not read is dropped with a log line.
  static std::optional<IMMembers> decode(const JsonObjectView &json, std::string *why);
};

// A new avatar of no kind: colour 0, no initials, no target.
std::shared_ptr<Avatar> blankAvatar();
// The avatar a conversation's header and panes draw: the detail's, or for
// a person the service gave no colour or initials, those of the other
// member's uid (else of the conversation) and of the title
// (Avatar::orIdentity); without a detail yet, the conversation's colour.
std::shared_ptr<Avatar> shownAvatar(const std::string &convid, const std::optional<IMDetail> &detail);
