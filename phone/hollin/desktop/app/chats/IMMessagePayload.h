#pragma once
// What a chat message carries besides its sender and time: text, an
// attachment's caption, a call record, or the subject of an event in the
// conversation. Shared by the records that hold it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/JsonView.h"

class IMMessagePayload {
 public:
  explicit IMMessagePayload(uint32_t type) : type(type) {}
  virtual ~IMMessagePayload() = default;
  const uint32_t type;  // IM_MESSAGE_TYPE

  // The payload of a message of that type; none without a payload object
  // (a false view). Type 7 is a call record, 0 and 14 text, every other
  // type an event.
  static std::shared_ptr<const IMMessagePayload> parse(JsonObjectView payload, uint32_t type);
};

// The media type and file name of an attachment message, from its
// payload's "metadata"; empty texts for what is missing.
struct AttachmentNames {
  std::string mimeType, fileName;
  static AttachmentNames fromPayload(JsonObjectView payload);
};

class StringPayload : public IMMessagePayload {
 public:
  StringPayload(uint32_t type, std::optional<std::string> string) : IMMessagePayload(type), string(std::move(string)) {}
  const std::optional<std::string> string;
};

class MessageInterstitial : public IMMessagePayload {
 public:
  MessageInterstitial(uint32_t type, std::optional<int64_t> object, std::optional<int64_t> subject,
                      std::optional<std::string> title)
      : IMMessagePayload(type), object(object), subject(subject), title(std::move(title)) {}
  const std::optional<int64_t> object;   // member index
  const std::optional<int64_t> subject;  // member index
  const std::optional<std::string> title;
};

class CallInterstitial : public IMMessagePayload {
 public:
  struct RedirectInfo {
    std::optional<uint32_t> reason;
    std::optional<std::string> displayName, displayNumber;
    bool targetGiven = false;  // "original_target" was an object
  };
  explicit CallInterstitial(uint32_t type) : IMMessagePayload(type) {}
  std::optional<int64_t> duration;
  uint32_t outcome = 0;  // IM_CALL_OUTCOME
  int64_t subjectIndex = 0;
  std::optional<int64_t> objectIndex;
  uint32_t mediaUsed = 0;  // RECENT_CALL_MEDIA_STATUS
  std::optional<std::string> objectNumber, subjectNumber;
  RedirectInfo redirectInfo;
};
