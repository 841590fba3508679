#pragma once
// What asks to see a conversation: a fixed identity, a name for the log,
// and the call made once the conversation it asked for is ready.

#include <cstdint>
#include <string>

class SubscriptionDelegate {
 public:
  virtual ~SubscriptionDelegate() = default;
  virtual int64_t subId() const = 0;
  virtual std::string subName() const = 0;
  virtual void subscriptionCompleted(const std::string &convid) = 0;
};
