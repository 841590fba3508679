#pragma once
// Actions whose reply is read as a record. A send blocks its thread until
// the core answers; every failure (no reply, a reply that is no JSON
// object, an error reply, a reply the record refuses) gives nothing after
// at most one log line, and is not retried.

#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

class EcapiRequestBase : public EcapiAction {
 public:
  // The caller's tag, sent as "request_tag"; a fresh default tag without.
  std::optional<std::string> givenTag;
  std::string tag() const override { return givenTag ? *givenTag : defaultRequestTag(); }

  // The reply body as it came, uninterpreted; nothing after a transport
  // failure (logged) or when neither body nor failure came.
  std::optional<std::string> getRawResponse() const;
  // The reply read in place, its root the object, unless it is none or an
  // error reply (both "error_code" and "error_message", logged with a dump
  // of the reply).
  std::optional<JsonDocument> replyDocument() const;

 protected:
  // The reply as text for the message page: nothing for a body that is
  // not UTF-8; U+2028 and U+2029 become the two characters \n, so the text
  // can stand in script; all else byte for byte. Error replies included.
  std::optional<std::string> getRawResponseString() const;
};

template <class Response>
class EcapiRequest : public EcapiRequestBase {
 public:
  using ResponseType = Response;
  std::optional<Response> send() const {
    std::optional<JsonDocument> reply = replyDocument();
    if (!reply) return std::nullopt;
    std::string why;
    std::optional<Response> record = Response::decode(reply->root().object(), &why);
    if (!record && !why.empty())
      logWarning("STATE", "send()", "Undecodable reply to " + action() + " request: " + clipForLog(why));
    return record;
  }
};

// The text of an error reply's line: "ERROR: Got invalid response to ..."
// with the code, the message and a dump of the reply of at most 64 KiB.
std::string errorReplyMessage(const std::string &action, const JsonObjectView &reply);

// U+2028 and U+2029 of UTF-8 text as the two characters \n; none for text
// that is not UTF-8.
std::optional<std::string> scriptSafeReplyText(std::string body);
