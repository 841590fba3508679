#pragma once
// The core's recent notifications newer than a change sequence: new chat
// messages, scheduled meetings and attachment transfers. Kinds the user
// interface does not show are left out of the list.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

// ECAPI_NOTIFICATION_TYPE values read here.
enum : uint32_t {
  ECAPI_NOTIFICATION_TYPE_IM = 60,
  ECAPI_NOTIFICATION_TYPE_CONFERENCE = 90,
  ECAPI_NOTIFICATION_TYPE_ATTACHMENT = 9003,
};

struct EcapiNotifications {
  struct ImNotification {
    struct Conversation {
      std::string id;  // decimal
      uint32_t type = 0;  // IM_CONVERSATION_TYPE
      std::string title;  // as the core wrote it
      int64_t unreadMessages = 0;
      static std::optional<Conversation> decode(const JsonObjectView &json, std::string *why);
    };
    struct Message {
      struct StringPayload {
        int64_t origin = 0;
        std::string content;
      };
      using AttachmentPayload = AttachmentNames;
      uint64_t index = 0;
      uint32_t type = 0;  // IM_MESSAGE_TYPE
      int64_t timeStamp = 0;
      std::optional<StringPayload> stringPayload;          // types 0 and 14
      std::optional<AttachmentPayload> attachmentPayload;  // type 14
      std::shared_ptr<const IMMessagePayload> intersticePayload;  // other types
      static std::optional<Message> decode(const JsonObjectView &json, std::string *why);
    };
    static constexpr uint32_t type = ECAPI_NOTIFICATION_TYPE_IM;
    Conversation conversation;
    std::map<int64_t, std::string> memberList;
    std::optional<int64_t> selfIndex;
    Message message;
    static std::optional<ImNotification> decode(const JsonObjectView &json, std::string *why);
  };

  struct ConferenceNotification {
    static constexpr uint32_t type = ECAPI_NOTIFICATION_TYPE_CONFERENCE;
    int64_t id = 0;
    std::string label;
    int64_t startTime = 0, endTime = 0;
    uint32_t state = 0;  // SCHEDULED_CONF_STATE
    static std::optional<ConferenceNotification> decode(const JsonObjectView &json, std::string *why);
  };

  struct AttachmentNotification {
    struct Message {
      struct Metadata {
        std::optional<uint64_t> fileSize;
        static std::optional<Metadata> decode(const JsonObjectView &json, std::string *why);
      };
      uint32_t index = 0;
      uint32_t state = 0;  // ECAPI_IM_ATTACHMENT_STATE
      Metadata metadata;
      std::optional<uint64_t> progress;
      std::optional<uint64_t> maxFileSize;
      static std::optional<Message> decode(const JsonObjectView &json, std::string *why);
    };
    static constexpr uint32_t type = ECAPI_NOTIFICATION_TYPE_ATTACHMENT;
    Message message;
    ImNotification::Conversation conversation;
    static std::optional<AttachmentNotification> decode(const JsonObjectView &json, std::string *why);
  };

  using Notification = std::variant<ImNotification, ConferenceNotification, AttachmentNotification>;

  int64_t changeSeq = 0;  // the core's latest notification sequence
  std::vector<Notification> results;

  // None without "change_seq" or an array of objects "results". A chat
  // notification without a message (the core sends such) is passed over;
  // another element of a shown kind that does not read is dropped with a
  // log line; the rest keep the reply's order.
  static std::optional<EcapiNotifications> decode(const JsonObjectView &json, std::string *why);
  // The notification of one element; none for a kind not shown, or (with
  // *why) one that does not read.
  static std::optional<Notification> notification(const JsonObjectView &json, std::string *why);
};

uint32_t notificationType(const EcapiNotifications::Notification &notification);
