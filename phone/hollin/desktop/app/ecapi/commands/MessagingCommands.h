/*
 * Defines the records that act on conversations and the rule that paces typing reports. Records
 * needing only a conversation are stamped out by a macro, while those with a further value declare
 * their own fields and toDict(). Commands on an existing member share a template that supplies the
 * dictionary. TypingIndicator sits above the records: it is told of each text change, reads its
 * clock and hands a SetTypingCommand to the callback it was given. It sends nothing itself, and
 * its only changing state is the time of the last typing report.
 */
#pragma once
// Conversations: following, sending, properties, membership, groups,
// favourites and typing. "convid" is the core's 64-bit number as text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

// The closing semicolon is part of the macro, so its uses carry none. The action text becomes a
// default argument, which a caller may still replace.
#define QZ_CONVID_COMMAND(Name, actionText)                                                              \
  class Name : public ConvidCommand<Name> {                                                             \
   public:                                                                                              \
    explicit Name(std::string convid, std::string action = actionText)                                  \
        : ConvidCommand(std::move(convid), std::move(action)) {}                                        \
  };

// For example, SubscribeCommand("12") passes "12" and "im_subscribe" to ConvidCommand. A new
// command that needs only a conversation takes one more line here, before the #undef.
QZ_CONVID_COMMAND(SubscribeCommand, "im_subscribe")
QZ_CONVID_COMMAND(UnsubscribeCommand, "im_unsubscribe")
QZ_CONVID_COMMAND(FetchOlderMessagesCommand, "im_messages_older")
QZ_CONVID_COMMAND(MakeChatPrivateCommand, "im_make_private")
QZ_CONVID_COMMAND(MakeChatPublicCommand, "im_make_public")
QZ_CONVID_COMMAND(CommitConversationCommand, "im_commit_conversation")
QZ_CONVID_COMMAND(JoinGroupCommand, "im_join_conversation")
QZ_CONVID_COMMAND(LeaveGroupCommand, "im_leave_conversation")
QZ_CONVID_COMMAND(AddFavouriteCommand, "im_add_favourite")
QZ_CONVID_COMMAND(RemoveFavouriteCommand, "im_remove_favourite")
QZ_CONVID_COMMAND(UnhideConversationCommand, "im_unhide_conversation")
QZ_CONVID_COMMAND(HideConversationCommand, "im_hide_conversation")
QZ_CONVID_COMMAND(MeetNowCommand, "im_meet_now")

#undef QZ_CONVID_COMMAND

class SendMessageCommand : public EcapiCommandRecord<SendMessageCommand> {
 public:
  // Conversation first, then message: both are strings, so the compiler won't notice a swapped
  // pair.
  SendMessageCommand(std::string convid, std::string message, std::string action = "im_send_message")
      : actionName(std::move(action)), convid(std::move(convid)), message(std::move(message)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  std::string message;
};

// The three property records share "im_set_properties", one key each.
class SetChatTitleCommand : public EcapiCommandRecord<SetChatTitleCommand> {
 public:
  // Sets the title alone. Changing the description as well takes a second command, since each
  // property record writes a single property key.
  SetChatTitleCommand(std::string convid, std::string title, std::string action = "im_set_properties")
      : actionName(std::move(action)), convid(std::move(convid)), title(std::move(title)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  std::string title;
};

class SetChatDescriptionCommand : public EcapiCommandRecord<SetChatDescriptionCommand> {
 public:
  SetChatDescriptionCommand(std::string convid, std::string description, std::string action = "im_set_properties")
      : actionName(std::move(action)), convid(std::move(convid)), description(std::move(description)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  std::string description;
};

class SetMuteStatusCommand : public EcapiCommandRecord<SetMuteStatusCommand> {
 public:
  // The action matches the title and description records, so the "mute" key is what marks this as
  // a mute change. False is written too, which is how a mute is lifted.
  SetMuteStatusCommand(std::string convid, bool mute, std::string action = "im_set_properties")
      : actionName(std::move(action)), convid(std::move(convid)), mute(mute) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  bool mute;
};

class SetReadIndexCommand : public EcapiCommandRecord<SetReadIndexCommand> {
 public:
  // Also uses "im_set_properties", but fixes it here: unlike the other property records, this one
  // offers no action parameter.
  SetReadIndexCommand(std::string convid, uint64_t readIndex)
      : actionName("im_set_properties"), convid(std::move(convid)), readIndex(readIndex) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  // Unsigned 64-bit and written as a number, whereas the conversation id travels as text.
  uint64_t readIndex;
};

class AddMemberCommand : public EcapiCommandRecord<AddMemberCommand> {
 public:
  // Names the new member by user uid, while removing, promoting and demoting name one by list
  // index. The two are not interchangeable.
  AddMemberCommand(std::string convid, std::string userUid, std::string action = "im_add_member")
      : actionName(std::move(action)), convid(std::move(convid)), userUid(std::move(userUid)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string convid;
  std::string userUid;
};

// A member by its index in the conversation's member list, under "member".
template <class Self>
class MemberIndexCommand : public EcapiCommandRecord<Self> {
 public:
  // The action has no default here, because each derived record must supply its own.
  MemberIndexCommand(std::string convid, int64_t memberIndex, std::string action)
      : actionName(std::move(action)), convid(std::move(convid)), memberIndex(memberIndex) {}
  const std::string &action() const override { return actionName; }
  // Shared by the three member records, so they differ only in action. RemoveMemberCommand("12",
  // 3) gives "im_remove_member" with "convid" "12" and "member" 3.
  JsonBuilder toDict() const override {
    JsonBuilder dict = actionDict(actionName, "convid", convid);
    dict.set("member", memberIndex);
    return dict;
  }
  std::string actionName;
  std::string convid;
  // A position, not an identity: it has meaning only against the member list it was taken from,
  // and it goes out as given.
  int64_t memberIndex;
};

class RemoveMemberCommand : public MemberIndexCommand<RemoveMemberCommand> {
 public:
  RemoveMemberCommand(std::string convid, int64_t memberIndex, std::string action = "im_remove_member")
      : MemberIndexCommand(std::move(convid), memberIndex, std::move(action)) {}
};

class PromoteMemberCommand : public MemberIndexCommand<PromoteMemberCommand> {
 public:
  PromoteMemberCommand(std::string convid, int64_t memberIndex, std::string action = "im_promote_member")
      : MemberIndexCommand(std::move(convid), memberIndex, std::move(action)) {}
};

class DemoteMemberCommand : public MemberIndexCommand<DemoteMemberCommand> {
 public:
  DemoteMemberCommand(std::string convid, int64_t memberIndex, std::string action = "im_demote_member")
      : MemberIndexCommand(std::move(convid), memberIndex, std::move(action)) {}
};

// "typing" true names its conversation; false names none and clears
// typing everywhere.
class SetTypingCommand : public EcapiCommandRecord<SetTypingCommand> {
 public:
  // The flag and the conversation are independent arguments, and nothing here enforces their
  // pairing. TypingIndicator keeps it by passing a conversation with true and nullopt with false.
  SetTypingCommand(bool isTyping, std::optional<std::string> convid, std::string action = "im_set_typing")
      : actionName(std::move(action)), isTyping(isTyping), convid(std::move(convid)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  bool isTyping;
  // When empty, toDict() leaves the "convid" key out altogether instead of writing an empty one.
  std::optional<std::string> convid;
};

class ClearCallsCountCommand : public ActionOnlyCommand<ClearCallsCountCommand> {
 public:
  explicit ClearCallsCountCommand(std::string action = "im_search_clear_calls_count")
      : ActionOnlyCommand(std::move(action)) {}
};

// The message entry's typing rule: while it holds text, at most one
// "typing": true every 5 seconds; when it empties, "typing": false at once,
// after which the next keystroke sends again.
class TypingIndicator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // send: what goes out (the entry's view model sends it); clock: now.
  TypingIndicator(std::function<void(const SetTypingCommand &)> send, Clock clock);
  // The entry's text changed.
  void textChanged(const std::string &convid, bool empty);

 private:
  // Called directly from textChanged with a temporary record, so a receiver that needs the command
  // later must copy it.
  std::function<void(const SetTypingCommand &)> send_;
  // Passed in, so the five-second rule can be run against any source of time. It is read only when
  // the entry holds text.
  Clock clock_;
  // The epoch stands for no report since the entry was last empty; any other value is when typing
  // true last went out.
  std::chrono::system_clock::time_point lastSent_{};
};
