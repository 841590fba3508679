#pragma once
// Creating, changing, cancelling and retrying scheduled meetings. The
// settings travel nested under "settings" as the meeting records encode
// them; cancel names a whole series or one occurrence by its action's
// suffix. (Reading a meeting's details is a request: GetConferenceDetails.)

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"

class ConferenceCreate : public EcapiCommandRecord<ConferenceCreate> {
 public:
  explicit ConferenceCreate(ConferenceSettings props, std::string action = "conference_create")
      : actionName(std::move(action)), props(std::move(props)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  ConferenceSettings props;
};

class ConferenceUpdateSeries : public EcapiCommandRecord<ConferenceUpdateSeries> {
 public:
  ConferenceUpdateSeries(std::string id, ConferenceSettings props, std::string action = "conference_update_series")
      : actionName(std::move(action)), id(std::move(id)), props(std::move(props)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string id;
  ConferenceSettings props;
};

class ConferenceUpdateOccurrence : public EcapiCommandRecord<ConferenceUpdateOccurrence> {
 public:
  ConferenceUpdateOccurrence(std::string id, ConferenceOverride props, uint32_t occurId,
                             std::string action = "conference_update_occurrence")
      : actionName(std::move(action)), id(std::move(id)), props(std::move(props)), occurId(occurId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string id;
  ConferenceOverride props;
  uint32_t occurId;
};

// The record keeps its action; the dictionary carries it with "_series" or
// "_occurrence".
class ConferenceCancel : public EcapiCommandRecord<ConferenceCancel> {
 public:
  ConferenceCancel(std::string id, std::optional<uint32_t> occurId, std::string action = "conference_cancel")
      : actionName(std::move(action)), id(std::move(id)), occurId(occurId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string id;
  std::optional<uint32_t> occurId;
};

class ConferenceRetry : public EcapiCommandRecord<ConferenceRetry> {
 public:
  explicit ConferenceRetry(uint32_t retryId, std::string action = "conference_retry")
      : actionName(std::move(action)), retryId(retryId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "retry_id", retryId); }
  std::string actionName;
  uint32_t retryId;
};

// A reply's "retry_id" when it is an unsigned 32-bit integer.
std::optional<uint32_t> retryIdOf(const std::optional<JsonDocument> &reply);

// The meeting editor's confirm after its create or update reply: while a
// reply holds a retry id and the user answers the not-connected dialog
// with retry (askRetry true), sends ConferenceRetry with it and reads the
// next. Returns how many retries went out.
int retryWhileAsked(std::optional<JsonDocument> reply, const std::function<bool()> &askRetry);
