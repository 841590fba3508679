/*
 * Builds the messaging dictionaries and limits how often typing is reported. Most records go
 * through one helper that pairs the conversation with a single further key. TypingIndicator
 * decides when a SetTypingCommand goes out.
 */
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"

namespace {

// A template so that text, flags and numbers each reach set() in their own type, not as text.
template <class Value>
JsonBuilder convidDict(const std::string &action, const std::string &convid, const char *key, const Value &value) {
  JsonBuilder dict = actionDict(action, "convid", convid);
  dict.set(key, value);
  return dict;
}

constexpr auto typingInterval = std::chrono::seconds(5);

}  // namespace

JsonBuilder SendMessageCommand::toDict() const { return convidDict(actionName, convid, "message", message); }
JsonBuilder SetChatTitleCommand::toDict() const { return convidDict(actionName, convid, "title", title); }
JsonBuilder SetChatDescriptionCommand::toDict() const {
  return convidDict(actionName, convid, "description", description);
}
JsonBuilder SetMuteStatusCommand::toDict() const { return convidDict(actionName, convid, "mute", mute); }
JsonBuilder SetReadIndexCommand::toDict() const { return convidDict(actionName, convid, "read_index", readIndex); }
JsonBuilder AddMemberCommand::toDict() const { return convidDict(actionName, convid, "user_uid", userUid); }

JsonBuilder SetTypingCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "typing", isTyping);
  if (convid) dict.set("convid", *convid);
  return dict;
}

TypingIndicator::TypingIndicator(std::function<void(const SetTypingCommand &)> send, Clock clock)
    : send_(std::move(send)), clock_(std::move(clock)) {}

void TypingIndicator::textChanged(const std::string &convid, bool empty) {
  if (empty) {
    send_(SetTypingCommand(false, std::nullopt));
    // Back to the epoch, which textChanged reads as nothing sent, so the next text isn't held
    // back.
    lastSent_ = {};
    return;
  }
  auto now = clock_();
  // With sends starting at 0 s, a change at 3 s is dropped and one at 5 s goes out.
  if (lastSent_ != std::chrono::system_clock::time_point{} && now - lastSent_ < typingInterval) return;
  lastSent_ = now;
  send_(SetTypingCommand(true, convid));
}
