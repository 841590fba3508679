#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"

namespace {

JsonObject convidDict(const std::string &action, const std::string &convid, const char *key, JsonValue value) {
  JsonObject dict = actionDict(action, "convid", convid);
  dict.set(key, std::move(value));
  return dict;
}

constexpr auto typingInterval = std::chrono::seconds(5);

}  // namespace

JsonObject SendMessageCommand::toDict() const { return convidDict(actionName, convid, "message", message); }
JsonObject SetChatTitleCommand::toDict() const { return convidDict(actionName, convid, "title", title); }
JsonObject SetChatDescriptionCommand::toDict() const {
  return convidDict(actionName, convid, "description", description);
}
JsonObject SetMuteStatusCommand::toDict() const { return convidDict(actionName, convid, "mute", mute); }
JsonObject SetReadIndexCommand::toDict() const { return convidDict(actionName, convid, "read_index", readIndex); }
JsonObject AddMemberCommand::toDict() const { return convidDict(actionName, convid, "user_uid", userUid); }

JsonObject SetTypingCommand::toDict() const {
  JsonObject dict = actionDict(actionName, "typing", isTyping);
  if (convid) dict.set("convid", *convid);
  return dict;
}

TypingIndicator::TypingIndicator(std::function<void(const SetTypingCommand &)> send, Clock clock)
    : send_(std::move(send)), clock_(std::move(clock)) {}

void TypingIndicator::textChanged(const std::string &convid, bool empty) {
  if (empty) {
    send_(SetTypingCommand(false, std::nullopt));
    lastSent_ = {};
    return;
  }
  auto now = clock_();
  if (lastSent_ != std::chrono::system_clock::time_point{} && now - lastSent_ < typingInterval) return;
  lastSent_ = now;
  send_(SetTypingCommand(true, convid));
}
