#pragma once
// How the call view models send their commands: blocking on the calling
// queue, or from the user-initiated global queue with the reply dropped.
// Tests give one that keeps what it was given instead.

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"

class CallCommandSender {
 public:
  virtual ~CallCommandSender() = default;
  virtual void send(const EcapiCommand &command) { command.send(); }
  virtual void sendAsync(const EcapiCommand &command) { command.sendAsync(DispatchQos::userInitiated); }
};
