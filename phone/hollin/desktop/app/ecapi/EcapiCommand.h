#pragma once
// Commands: actions whose outcome reaches the screens through the core's
// state, sent blocking (send, thowingSend) or from a global queue
// (sendAsync). A send blocks its thread until the core answers.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/ecapi/EcapiError.h"

class EcapiCommand : public EcapiAction {
 public:
  // The reply read in place, error replies included: its root an object;
  // nothing when the body could not be made, no reply came, or the reply
  // is not a JSON object.
  std::optional<JsonDocument> send() const;
  // Returns on success; throws EcapiError: genericError with an error
  // reply, noResponse without a reply, unknownResponse for a reply that is
  // not UTF-8 text.
  void thowingSend() const;
  // Sends a copy of the record from the global queue of that quality of
  // service; the outcome shows only in the log.
  void sendAsync(DispatchQos qos) const;
  virtual std::unique_ptr<EcapiCommand> clone() const = 0;
  // The core answers a dial that made a call record with that record's
  // id alone, a bare number: for these commands that is a success.
  virtual bool repliesWithCallId() const { return false; }
};

// Gives a record its copy for sendAsync.
template <class Self>
class EcapiCommandRecord : public EcapiCommand {
 public:
  std::unique_ptr<EcapiCommand> clone() const override {
    return std::make_unique<Self>(static_cast<const Self &>(*this));
  }
};

// Any action with its arguments, for actions without a record of their own.
class ActionCommand : public EcapiCommandRecord<ActionCommand> {
 public:
  ActionCommand(std::string action, JsonBuilder arguments = {})
      : actionName(std::move(action)), arguments(std::move(arguments)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  JsonBuilder arguments;
};

// Stores a user-interface setting in the core ("settings_set"): a flag or
// a number.
class SettingsSet : public EcapiCommandRecord<SettingsSet> {
 public:
  using Value = std::variant<bool, int64_t>;
  SettingsSet(uint32_t key, Value value, std::string action = "settings_set")
      : actionName(std::move(action)), key(key), value(value) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t key;
  Value value;
};
