#pragma once
// A chat message as the message page hands it back, the pages of changed
// avatars, and the id under which the user's feedback was uploaded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/chats/IMMessagePayload.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

struct IMMessages {
  struct IMMessage {
    int64_t index = 0;
    std::optional<int64_t> origin;  // the sender's member index
    int64_t timestamp = 0;          // seconds since 1970
    uint32_t type = 0;              // IM_MESSAGE_TYPE
    std::optional<int64_t> sequenceNumber;
    std::optional<std::string> stringPayload;  // text messages only
    std::shared_ptr<const IMMessagePayload> intersticePayload;  // every other type
    static std::optional<IMMessage> decode(const JsonObjectView &json, std::string *why);
  };
  std::vector<IMMessage> results;
};

struct IMAvatars {
  struct Avatar {
    std::string target;  // "UID-<user uid>" or "ImConvId-<conversation id>"
    uint32_t type = 0;   // CONTACT_AVATAR_TYPE: 0 default, 1 uploaded
    // The uploaded picture in the core's store, as text: whoever opens it
    // checks that it lies inside that store.
    std::optional<std::string> path;
    static std::optional<Avatar> decode(const JsonObjectView &json, std::string *why);
  };
  std::vector<Avatar> results;
  // None unless "results" is an array of objects that all read.
  static std::optional<IMAvatars> decode(const JsonObjectView &json, std::string *why);
};

struct SendFeedbackResponse {
  std::string ocrID;  // empty when the core sent no text
  static std::optional<SendFeedbackResponse> decode(const JsonObjectView &json, std::string *why);
};
