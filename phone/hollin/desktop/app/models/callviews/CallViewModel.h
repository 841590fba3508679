#pragma once
// One ordinary call while it is in the core's call list: which window it
// needs, its consultation call, the link to its chat while connected, and
// the operations of the call screens, each checked against what the core
// permits on the call.

#include <memory>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/models/calls/CallInfo.h"
#include "phone/hollin/desktop/app/models/chatviews/SubscriptionDelegate.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"

class EcapiCommand;
class SwitchboardViewModel;

class CallViewModel : public SubscriptionDelegate, public std::enable_shared_from_this<CallViewModel> {
 public:
  enum class CallWindowType { none = 0, incoming = 1, call = 2 };
  enum class ConsultationType { transfer = 0, add = 1 };

  CallViewModel(std::shared_ptr<const CallInfo> callInfo, std::shared_ptr<SwitchboardViewModel> switchboard);

  bool initialised = true;
  // Weak: the switchboard holds every call view model.
  std::weak_ptr<SwitchboardViewModel> switchboard;
  // Weak: the switchboard owns the window and lends it to the call that
  // owns it; the window holds that call's view model.
  std::weak_ptr<CallWindowProtocol> callWindow;
  std::shared_ptr<WindowProtocol> incomingCallWindow;
  std::shared_ptr<const CallInfo> callInfo;
  std::shared_ptr<const CallInfo> consultationCallInfo;
  CallWindowType currentWindow;
  std::optional<ConsultationType> consultationType;
  // Whom the user picked for the consultation: its screen names them until
  // the service does.
  std::string consultationPicked;
  bool callToolbarsAreLocked = false;
  uint32_t currentState = 0;
  bool showChatButton = false;

  void update(std::shared_ptr<const CallInfo> c);
  bool isConnected() const { return callInfo->state == CallState::inCall || callInfo->state == CallState::held; }
  const std::optional<std::string> &associatedChat() const { return associatedChat_; }
  void setAssociatedChat(std::optional<std::string> convid);
  void tearDown();

  int64_t subId() const override;
  std::string subName() const override;
  void subscriptionCompleted(const std::string &convid) override;

  void initiateConsultationCall(const EcapiCommand &command, std::string picked = {});
  void addConsultationToMainCall();
  void hangupAllCalls();
  void kickParticipant(uint32_t participantId);
  void toggleMuteForParticipant(uint32_t participantId);
  void togglePresenterForParticipant(uint32_t participantId);
  void dialKeyPressed(const std::string &key);

 private:
  std::optional<std::string> associatedChat_;
};
