#pragma once
// The pages of the core's searches: the directory and contact searches
// (SearchResults) and the chat and call lists (ImSearchResults). Each
// element becomes one of four records by its "result_type"; elements of
// other types are left out, so a page may hold fewer than it counts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"
#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/models/Avatar.h"

// CONTACT_TYPE values the records name.
enum : uint32_t {
  CONTACT_TYPE_GLOBAL = 1,
  CONTACT_TYPE_PERSONAL = 2,
  CONTACT_TYPE_RECENT = 3,
  CONTACT_TYPE_IM_CONVERSATION = 7,
  CONTACT_TYPE_DIALSTRING = 15,
};
// The SELF bit of IM_MEMBER_FLAGS.
constexpr uint32_t IM_MEMBER_FLAGS_SELF = 8;

struct SearchResults {
  // A person or room of the directory or of the personal contacts.
  struct Global {
    uint32_t resultType = CONTACT_TYPE_GLOBAL;  // also for a personal contact
    uint64_t id = 0;
    std::optional<std::string> userUid;
    std::string displayName;
    std::optional<std::string> email;
    std::string firstName, lastName;
    std::vector<UserNumber> numbers;
    std::shared_ptr<Avatar> avatar;
    std::optional<uint32_t> imPresence;  // ECAPI_IM_PRESENCE
    std::optional<std::string> duologueId;
    bool imCapable = false;
    static std::optional<Global> decode(const JsonObjectView &json, std::string *why);
  };

  struct Conversation {
    // The last message of a chat, for the preview line of a list.
    struct MessagePreview {
      struct Member {
        std::string fullName, firstName, lastName;
        uint32_t flags = 0;  // IM_MEMBER_FLAGS
        bool operator==(const Member &) const = default;
      };
      struct StringPayload {
        int64_t member = 0;
        std::string content;
      };
      using AttachmentPayload = AttachmentNames;
      // 0 also when the preview holds no usable message.
      std::optional<uint32_t> type;  // IM_MESSAGE_TYPE
      std::optional<StringPayload> stringPayload;  // text messages and attachments
      std::shared_ptr<const IMMessagePayload> interstitialPayload;  // every other type
      std::optional<AttachmentPayload> attachmentPayload;
      std::map<int64_t, Member> members;  // the named members, by index
      std::optional<int64_t> selfIndex;
      static std::optional<MessagePreview> decode(const JsonObjectView &json, std::string *why);
    };
    uint32_t resultType = CONTACT_TYPE_IM_CONVERSATION;
    uint64_t id = 0;
    std::string convid;  // the id in decimal, as the core writes it
    uint32_t flags = 0;        // IM_CONVERSATION_FLAGS
    uint32_t memberFlags = 0;  // IM_MEMBER_FLAGS
    std::string title;
    uint32_t type = 0;  // IM_CONVERSATION_TYPE
    int64_t unreadMessages = 0;
    int64_t lastActivity = 0;  // seconds since 1970
    std::shared_ptr<Avatar> avatar;
    std::optional<std::string> description;
    std::optional<MessagePreview> preview;
    std::optional<uint32_t> imPresence;
    std::optional<int64_t> memberCount;
    bool typing = false;
    int64_t typingCount = 0;
    std::optional<std::string> typingName, typingFirstName, typingLastName;
    static std::optional<Conversation> decode(const JsonObjectView &json, std::string *why);
  };

  // A number to dial.
  struct DialString {
    uint64_t id = 0;
    std::string convid;
    uint32_t resultType = CONTACT_TYPE_DIALSTRING;
    UserNumber number;
    std::shared_ptr<Avatar> avatar;
    static std::optional<DialString> decode(const JsonObjectView &json, std::string *why);
  };

  // An entry of the call history.
  struct Call {
    uint64_t count = 0;
    std::string displayName;
    int64_t duration = 0;
    uint64_t id = 0;
    uint64_t index = 0;  // the entry's place in the core's list
    UserNumber number;
    uint32_t outcome = 0;  // RECENT_CALL_OUTCOME
    uint32_t resultType = CONTACT_TYPE_RECENT;
    std::optional<uint64_t> searchSequence;
    int64_t time = 0;  // seconds since 1970
    std::optional<std::string> userUid;
    std::shared_ptr<Avatar> avatar;
    uint32_t mediaStatus = 0;  // RECENT_CALL_MEDIA_STATUS
    std::optional<std::string> duologueId;
    std::optional<uint32_t> imPresence;
    static std::optional<Call> decode(const JsonObjectView &json, std::string *why);
  };

  using Result = std::variant<Global, Conversation, DialString, Call>;

  int64_t totalEntries = 0;  // as the core counts them, over all pages
  std::vector<Result> results;

  // None without an integer "total_entries" or an array "results"; an
  // element that is not an object, or names no record, is passed over, and
  // one that does not read is dropped with a log line.
  static std::optional<SearchResults> decode(const JsonObjectView &json, std::string *why);
};

uint32_t resultType(const SearchResults::Result &result);
const std::shared_ptr<Avatar> &resultAvatar(const SearchResults::Result &result);

struct ImSearchResults {
  bool initialised = false;  // the core has loaded the list
  std::optional<int64_t> totalEntries;  // absent while the list is not loaded
  std::vector<SearchResults::Result> results;
  // None only without a truth value "initialised".
  static std::optional<ImSearchResults> decode(const JsonObjectView &json, std::string *why);
};
