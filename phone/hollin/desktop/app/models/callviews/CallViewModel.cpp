/*
 * Stands for one call on screen: it holds the call's latest record, tells the windows when to
 * redraw, and turns the user's actions into commands. Records come in through update(), which also
 * links or unlinks the call's chat. Actions check the record's permissions and participants where
 * needed and then send through the switchboard's sender. They leave the record as it is; what they
 * bring about shows when the core reports a new one.
 */
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"

#include <functional>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionsViewModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

namespace {
constexpr const char *tag = "VIEWMODEL";

std::string idText(const std::optional<std::string> &convid) { return convid ? *convid : "nil"; }

// Falls back to a plain sender when the switchboard is gone, so that commands such as a hang-up
// still go out.
CallCommandSender &senderOf(const std::weak_ptr<SwitchboardViewModel> &switchboard) {
  static CallCommandSender plain;
  std::shared_ptr<SwitchboardViewModel> s = switchboard.lock();
  return s ? s->sender() : plain;
}
}  // namespace

// currentWindow reads the callInfo member because info has been moved from by then. This relies on
// callInfo being declared before currentWindow in the class, since members are initialised in that
// order.
CallViewModel::CallViewModel(std::shared_ptr<const CallInfo> info, std::shared_ptr<SwitchboardViewModel> owner)
    : switchboard(std::move(owner)),
      callInfo(std::move(info)),
      currentWindow(callInfo->state == CallState::ringing ? CallWindowType::incoming : CallWindowType::call) {}

// Derived from the call id alone, so it stays the same across updates of one call within a run.
int64_t CallViewModel::subId() const { return static_cast<int64_t>(std::hash<std::string>()(subName())); }

std::string CallViewModel::subName() const { return "CallViewModel#" + std::to_string(callInfo->id); }

void CallViewModel::update(std::shared_ptr<const CallInfo> c) {
  const std::string fn = "update(with:)";
  logInfo(tag, fn, "Call " + std::to_string(c->id) + ": " + callStateText(c->state));
  // Worked out again for every record, so an incoming call that is answered changes from the
  // incoming to the call window.
  currentWindow = c->state == CallState::ringing ? CallWindowType::incoming : CallWindowType::call;
  // The new record is in place before any window is told, so a window that reads callInfo while
  // redrawing sees the new state.
  callInfo = std::move(c);
  const CallInfo &info = *callInfo;
  switch (info.state) {
    case 3:
      if (incomingCallWindow) incomingCallWindow->viewNeedsReload();
      break;
    case 4:
    case 5:
      // Acts when a conversation id appears or goes away. Other states leave the chat alone, so an
      // ended call keeps the one it had.
      if (!associatedChat_ && info.associatedConvId) setAssociatedChat(info.associatedConvId);
      else if (associatedChat_ && !info.associatedConvId) setAssociatedChat(std::nullopt);
      break;
    case 6:
      logInfo(tag, fn,
              "Call " + std::to_string(info.id) + " ended: (" +
                  (info.endState ? std::to_string(*info.endState) : std::string("nil")) + ")");
      currentWindow = CallWindowType::call;
      break;
    case 1:
    case 2:
    case 7:
      break;
    default:
      // An unknown state is logged but not refused: it is stored below and the window is refreshed
      // like for any other change.
      logError(tag, fn, "Unknown call state " + callStateText(info.state));
  }
  // The same state again means that details changed, so the window reloads its view; a new state
  // asks for a full refresh. currentState is set first, so the window finds it up to date.
  if (info.state == currentState) {
    if (std::shared_ptr<CallWindowProtocol> w = callWindow.lock()) w->viewNeedsReload();
  } else {
    currentState = info.state;
    if (std::shared_ptr<CallWindowProtocol> w = callWindow.lock()) w->refresh();
  }
}

void CallViewModel::setAssociatedChat(std::optional<std::string> convid) {
  if (convid == associatedChat_) return;
  logInfo(tag, "associatedChat",
          "Call " + std::to_string(callInfo->id) + " convid: " + idText(associatedChat_) + " -> " + idText(convid));
  // Set before subscribing, so that the chat is already known if the subscription completes at
  // once.
  associatedChat_ = std::move(convid);
  std::shared_ptr<SwitchboardViewModel> s = switchboard.lock();
  std::shared_ptr<SubscriptionsViewModel> subscriptions = s ? s->subscriptionsViewModel.lock() : nullptr;
  if (associatedChat_) {
    // The chat button is not shown yet; that waits for subscriptionCompleted().
    if (subscriptions) subscriptions->subscribe(*associatedChat_, shared_from_this());
  } else {
    if (subscriptions) subscriptions->unsubscribe(shared_from_this());
    // Remembered before it is cleared, so the view reloads just when a visible button disappears.
    const bool wasShown = showChatButton;
    showChatButton = false;
    if (std::shared_ptr<CallWindowProtocol> w = callWindow.lock(); wasShown && w) w->viewNeedsReload();
  }
  // Called both for a new chat and for a removed one, so the window also drops a chat that is
  // gone.
  if (std::shared_ptr<CallWindowProtocol> w = callWindow.lock()) w->loadChat();
}

// Needs a living shared owner because of shared_from_this(), so it cannot be left to the
// destructor. The window kind becomes none before the incoming window reloads, which lets that
// window see that the call is over.
void CallViewModel::tearDown() {
  currentWindow = CallWindowType::none;
  if (std::shared_ptr<SwitchboardViewModel> s = switchboard.lock())
    if (std::shared_ptr<SubscriptionsViewModel> subscriptions = s->subscriptionsViewModel.lock())
      subscriptions->unsubscribe(shared_from_this());
  if (incomingCallWindow) incomingCallWindow->viewNeedsReload();
}

void CallViewModel::subscriptionCompleted(const std::string &) {
  // The reload is needed for the button's first appearance alone, while the chat is loaded on
  // every completion.
  const bool wasShown = showChatButton;
  showChatButton = true;
  std::shared_ptr<CallWindowProtocol> w = callWindow.lock();
  if (!wasShown && w) w->viewNeedsReload();
  if (w) w->loadChat();
}

// consultationType must be set beforehand, as it decides between a transfer and adding a person;
// without it nothing is stored or sent. The given command is the one for the second call, and is
// held until that call is known.
void CallViewModel::initiateConsultationCall(const EcapiCommand &command, std::string picked) {
  const std::string fn = "initiateConsultationCall(with:)";
  logInfo(tag, fn, "Attempting to start consultation call");
  if (!consultationType) {
    logError(tag, fn, "Error starting consultation, type not set");
    return;
  }
  consultationPicked = std::move(picked);
  // The command waits for the consultation call before its opening request
  // leaves, so a quick core cannot report the call before anyone waits. The
  // request goes from a worker, bounded by the client's request time-out:
  // the screen goes on, and the view opens when the core reports the call.
  if (std::shared_ptr<SwitchboardViewModel> s = switchboard.lock())
    s->sendWhenConsultationCallKnown(callInfo->id, command);
  CallCommandSender &sender = senderOf(switchboard);
  // For adding, a call that is already a conference takes another participant, while a plain call
  // must first become a conference.
  if (*consultationType == ConsultationType::transfer) sender.sendAsync(StartTransferCommand(callInfo->id));
  else if (callInfo->isConference) sender.sendAsync(AddParticipantCommand(callInfo->id));
  else sender.sendAsync(CreateConferenceCommand(callInfo->id));
}

// Ends what initiateConsultationCall() began. It needs both the type and the consultation call's
// record, and the commands carry the consultation call's id, not the main call's.
void CallViewModel::addConsultationToMainCall() {
  const std::string fn = "addConsultationToMainCall()";
  logError(tag, fn, "Attempting to complete consultation call");
  if (!consultationCallInfo) {
    logError(tag, fn, "Error completing consultation, consultation id unknown");
    return;
  }
  if (!consultationType) {
    logError(tag, fn, "Error completing consultation, type not set");
    return;
  }
  CallCommandSender &sender = senderOf(switchboard);
  if (*consultationType == ConsultationType::add) sender.sendAsync(AddToConferenceCommand(consultationCallInfo->id));
  else sender.sendAsync(CompleteTransferCommand(consultationCallInfo->id));
}

// The consultation call goes first: with main call 7 and consultation call 8, hang-ups are handed
// over for 8 and then 7. Neither record is cleared here.
void CallViewModel::hangupAllCalls() {
  CallCommandSender &sender = senderOf(switchboard);
  if (consultationCallInfo) {
    logInfo(tag, "hangupAllCalls()", "Hanging up consultation call (" + std::to_string(consultationCallInfo->id) + ")");
    sender.sendAsync(HangupCommand(consultationCallInfo->id));
  }
  logInfo(tag, "hangupAllCalls()", "Hanging up main call (" + std::to_string(callInfo->id) + ")");
  sender.sendAsync(HangupCommand(callInfo->id));
}

void CallViewModel::kickParticipant(uint32_t p) {
  const std::string fn = "kickParticipant(withId:)";
  // The permissions are bits of one number: 0x180 holds 0x100 and 0x80, and so allows both kicking
  // and muting.
  if (!(callInfo->permittedActions & CallPermittedActions::kickParticipants)) {
    logError("VIEW", fn, "User is not permitted to kick participants!");
    return;
  }
  if (!callInfo->hasParticipant(p)) {
    logError("VIEW", fn, "Couldn't find participant " + std::to_string(p) + " for kick action!");
    return;
  }
  senderOf(switchboard).sendAsync(KickParticipantCommand(callInfo->id, p));
}

void CallViewModel::toggleMuteForParticipant(uint32_t p) {
  const std::string fn = "toggleMuteForParticipant(withId:)";
  if (!(callInfo->permittedActions & CallPermittedActions::muteParticipants)) {
    logError("VIEW", fn, "User is not permitted to mute participants!");
    return;
  }
  std::optional<CallInfo::Participant> participant = callInfo->participant(p);
  if (!participant) {
    logError(tag, fn, "Could not find participant with specified ID");
    return;
  }
  // The direction comes from the last record. Until an update brings the new mute state, a second
  // press sends the same command again.
  if (participant->audioMuted) senderOf(switchboard).sendAsync(UnmuteParticipantCommand(callInfo->id, p));
  else senderOf(switchboard).sendAsync(MuteParticipantCommand(callInfo->id, p));
}

void CallViewModel::togglePresenterForParticipant(uint32_t p) {
  const std::string fn = "togglePresenterForParticipant(withId:)";
  // Checked before the permission, as presenters are changed in town halls alone.
  if (!callInfo->isTownHall) {
    logError(tag, fn, "Invalid state: current call is not a town hall conference!");
    return;
  }
  if (!(callInfo->permittedActions & CallPermittedActions::makePresenters)) {
    logError(tag, fn, "User is not permitted to change presenter status!");
    return;
  }
  std::optional<CallInfo::Participant> participant = callInfo->participant(p);
  if (!participant) {
    logError(tag, fn, "Could not find participant with specified ID");
    return;
  }
  // Null stands for both a participant without a role and a role that presenterToggle() has no
  // command for; either way nothing is sent.
  std::unique_ptr<EcapiCommand> toggle =
      participant->role ? presenterToggle(callInfo->id, p, *participant->role) : nullptr;
  if (!toggle) {
    logError(tag, fn,
             "Participant did not have a role defined, or is not valid " + callRoleDescription(participant->role) + "!");
    return;
  }
  senderOf(switchboard).sendAsync(*toggle);
}

void CallViewModel::dialKeyPressed(const std::string &key) {
  // Takes exactly one of the twelve keypad keys; "", "12" and "A" are dropped silently.
  if (key.size() != 1 || std::string("0123456789*#").find(key[0]) == std::string::npos) return;
  // Digits typed in a call are often PINs: the log names no digit.
  logInfo(tag, "dialKeyPressed", "Dialing digit");
  // Sent blocking, unlike the other commands here, so one digit is handed over before the next key
  // press is handled.
  senderOf(switchboard).send(keypadCommand(key));
}
