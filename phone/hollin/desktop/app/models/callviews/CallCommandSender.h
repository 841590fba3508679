#pragma once
// How the call view models send their commands: blocking on the calling
// queue, or from the user-initiated global queue with the reply dropped or,
// for a call being started, looked at for the core's refusal.
// Tests give one that keeps what it was given instead.

#include <functional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"

// Given the core's own text of why it refused. Main queue.
using CallRefusalHandler = std::function<void(const std::string &)>;

class CallCommandSender {
 public:
  virtual ~CallCommandSender() = default;
  virtual void send(const EcapiCommand &command) { command.send(); }
  virtual void sendAsync(const EcapiCommand &command) { command.sendAsync(DispatchQos::userInitiated); }
  // A call start: nobody waits for it, but the user must hear of a refusal
  // (the service out of reach, say), since no call will show.
  virtual void startCall(const EcapiCommand &command, CallRefusalHandler refused);
};
