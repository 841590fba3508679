#pragma once
// The argument shapes that many records share: the record types differ in
// their action name only, so each is one of these with its own default.

#include <cstdint>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"

// A dictionary of the action alone, or with one more key.
JsonBuilder actionDict(const std::string &action);
template <class Value>
JsonBuilder actionDict(const std::string &action, const char *key, const Value &value) {
  JsonBuilder dict = actionDict(action);
  dict.set(key, value);
  return dict;
}

// Nothing but the action.
template <class Self>
class ActionOnlyCommand : public EcapiCommandRecord<Self> {
 public:
  explicit ActionOnlyCommand(std::string action) : actionName(std::move(action)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName); }
  std::string actionName;
};

// One call: "callid".
template <class Self>
class CallIdCommand : public EcapiCommandRecord<Self> {
 public:
  CallIdCommand(uint32_t callId, std::string action) : actionName(std::move(action)), callId(callId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override {
    JsonBuilder dict = actionDict(actionName);
    dict.set("callid", callId);
    return dict;
  }
  std::string actionName;
  uint32_t callId;
};

// One participant of a call: "callid", "partid".
template <class Self>
class ParticipantCommand : public EcapiCommandRecord<Self> {
 public:
  ParticipantCommand(uint32_t callId, uint32_t partId, std::string action)
      : actionName(std::move(action)), callId(callId), partId(partId) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override {
    JsonBuilder dict = actionDict(actionName);
    dict.set("callid", callId);
    dict.set("partid", partId);
    return dict;
  }
  std::string actionName;
  uint32_t callId;
  uint32_t partId;
};

// One conversation: "convid" (the core's 64-bit number as text).
template <class Self>
class ConvidCommand : public EcapiCommandRecord<Self> {
 public:
  ConvidCommand(std::string convid, std::string action) : actionName(std::move(action)), convid(std::move(convid)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override {
    JsonBuilder dict = actionDict(actionName);
    dict.set("convid", convid);
    return dict;
  }
  std::string actionName;
  std::string convid;
};
