#pragma once
// The sign-in flow's model as the root model feeds it: it takes every state
// document, keeps count of them, and tells whether the user is signed in
// from the provisioning page (done, or one of the pages after it). Leaving
// those pages raises signout.

#include <cstdint>
#include <memory>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

class ProvisioningModel {
 public:
  enum class ProvisioningProperties { signout };
  Event<ProvisioningProperties> propertyChanged;
  bool signedIn = false;
  size_t statesTaken = 0;
  std::shared_ptr<const State> lastState;

  virtual ~ProvisioningModel() = default;
  // Tests whose core is signed in to the service without the sign-in
  // pages (a core given its service directly) put their own rule here.
  virtual void consumeState(const std::shared_ptr<const State> &state);
  static bool isSignedInPage(uint32_t page) { return page == 1 || (page >= 8 && page <= 11); }
};
