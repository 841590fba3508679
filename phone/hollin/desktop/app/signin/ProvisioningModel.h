#pragma once
// The user interface's copy of the core's sign-in and set-up progress. The
// root model hands it every state document first; it keeps what the
// sign-in screens show, decides from the page whether the user is signed
// in, and raises one change event per kind of change. Main queue only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "phone/hollin/desktop/app/models/events/Event.h"
#include "phone/hollin/desktop/app/states/State.h"

// The core's provisioning_pasta_page values.
namespace PastaPage {
enum : uint32_t {
  starting = 0, done = 1, email = 2, guestWarning = 3, activationCode = 4, userDetail = 5, phoneNumber = 6,
  orgDetail = 7, welcome = 8, confirmNewOrg = 9, confirmNewUser = 10, confirmGuest = 11, invites = 12,
  incompatible = 13, permissions = 14
};
// "PROVISIONING_PASTA_PAGE_<NAME>", "UNKNOWN" for 13 and unknown values.
std::string description(uint32_t page);
}  // namespace PastaPage

class ProvisioningModel {
 public:
  enum class ProvisioningProperties {
    connectivity, downloadFirmware, upgradeProgressChanged, upgradeAvailableChanged, signInSuccess, pastaSplash,
    pastaPage, update, networkChanged, signout
  };
  struct Name {
    std::string first, second;
    bool operator==(const Name &) const = default;
  };

  Event<ProvisioningProperties> propertyChanged;
  bool initialised = false;
  std::optional<bool> connected;
  bool signedIn = false;
  std::optional<std::string> username, usernameAutofill, organisation;
  uint32_t lastProvisioning = PastaPage::starting;
  uint32_t lastNetworkStatus = 0;
  bool phoneNumberRequired = false;
  std::optional<Name> oldName;
  std::optional<std::string> oldPhoneNumber, oldOrgName;
  int64_t upgradeProgressPercent = 0;
  uint32_t upgrade = 0;
  uint32_t upgradeStatus = 0;
  int64_t provCounter = -1, setupCounter = -1, errorCounter = -1;

  // Documents taken, and the last one: for tests and diagnostics.
  size_t statesTaken = 0;
  std::shared_ptr<const State> lastState;

  virtual ~ProvisioningModel() = default;
  // Tests whose core is signed in to the service without the sign-in
  // pages (a core given its service directly) put their own rule here.
  virtual void consumeState(const std::shared_ptr<const State> &state);
  static bool isSignedInPage(uint32_t page) { return page == PastaPage::done || (page >= 8 && page <= 11); }

 private:
  void consumeProvisioning(const State::Provisioning &p);
  void consumeSetup(const State::Setup &s);
  void cleanUp();
};
