/*
 * Folds each state document into the sign-in model and raises events for what differs.
 * Provisioning and set-up are gated by separate counters, so a part whose counter has not grown is
 * skipped. Values are stored before their event is raised, so a listener reads the new ones. When
 * the page leaves the signed-in range the model is reset first, and the rest of the same document
 * is then applied to the reset model.
 */
#include "phone/hollin/desktop/app/signin/ProvisioningModel.h"

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

std::string PastaPage::description(uint32_t page) {
  static const char *const names[] = {"STARTING", "DONE", "EMAIL", "GUEST_WARNING", "ACTIVATION_CODE",
                                      "USER_DETAIL", "PHONE_NUMBER", "ORG_DETAIL", "WELCOME", "CONFIRM_NEW_ORG",
                                      "CONFIRM_NEW_USER", "CONFIRM_GUEST", "INVITES", nullptr, "PERMISSIONS"};
  // The bounds test must come before the lookup, and the null entry at 13 must not reach the
  // string. So 2 gives "PROVISIONING_PASTA_PAGE_EMAIL", while 13 and 15 give "UNKNOWN".
  if (page >= sizeof names / sizeof names[0] || names[page] == nullptr) return "UNKNOWN";
  return std::string("PROVISIONING_PASTA_PAGE_") + names[page];
}

void ProvisioningModel::consumeState(const std::shared_ptr<const State> &state) {
  statesTaken++;
  lastState = state;
  if (provCounter < state->provisioning.counter) consumeProvisioning(state->provisioning);
  if (setupCounter < state->setup.counter) consumeSetup(state->setup);
}

void ProvisioningModel::consumeProvisioning(const State::Provisioning &p) {
  using P = ProvisioningProperties;
  const auto &pasta = p.pasta;
  if (signedIn && !isSignedInPage(pasta.page)) {
    signedIn = false;
    logWarning("PASTA", "consumeState", "Moved away from DONE/WELCOME/CONFIRM. Cleaning up.");
    cleanUp();
  }

  bool changed = false;
  // Copies a value only when it differs and remembers that something did, so that one `update`
  // covers all the fields below.
  auto take = [&changed](auto &mine, const auto &theirs) {
    if (mine == theirs) return;
    mine = theirs;
    changed = true;
  };
  take(organisation, p.organisation);
  take(username, p.username);
  take(usernameAutofill, p.usernameAutofill);
  take(phoneNumberRequired, pasta.phoneNumberRequired);
  const std::optional<std::string> first = oldName ? std::optional<std::string>(oldName->first) : std::nullopt;
  const std::optional<std::string> second = oldName ? std::optional<std::string>(oldName->second) : std::nullopt;
  if (first != pasta.oldFirstName || second != pasta.oldSecondName) {
    oldName = Name{pasta.oldFirstName.value_or(""), pasta.oldSecondName.value_or("")};
    changed = true;
  }
  take(oldPhoneNumber, pasta.oldPhoneNumber);
  take(oldOrgName, pasta.oldOrgName);
  if (changed) propertyChanged.raise(P::update);

  // Compared after a possible cleanUp, which puts lastProvisioning back to `starting`. Going from
  // done to email therefore raises signout and then pastaPage; going from done to starting raises
  // signout alone.
  if (pasta.page != lastProvisioning) {
    lastProvisioning = pasta.page;
    if (pasta.page >= PastaPage::welcome && pasta.page <= PastaPage::confirmGuest) {
      signedIn = true;
      logInfo("PASTA", "consumeState", "Sign in success.");
      propertyChanged.raise(P::pastaSplash);
    } else if (pasta.page == PastaPage::done) {
      signedIn = true;
      logInfo("PASTA", "consumeState", "Moving to PAGE_DONE");
      propertyChanged.raise(P::signInSuccess);
    } else if (pasta.page == PastaPage::incompatible) {
      logInfo("PASTA", "consumeState", "Moving to PAGE_INCOMPATIBLE");
      propertyChanged.raise(P::downloadFirmware);
    } else {
      propertyChanged.raise(P::pastaPage);
    }
  }

  if (pasta.networkStatus != lastNetworkStatus) {
    lastNetworkStatus = pasta.networkStatus;
    propertyChanged.raise(P::networkChanged);
  }

  // Each error is broadcast once per counter value. cleanUp leaves errorCounter alone, so taking
  // the same provisioning part again does not repeat it.
  if (pasta.userError.error != 0 && errorCounter < pasta.userError.counter) {
    broadcast(Broadcasts::pastaError(), ProvisioningError{pasta.userError.error});
    errorCounter = pasta.userError.counter;
  }
  provCounter = p.counter;
}

void ProvisioningModel::consumeSetup(const State::Setup &s) {
  using P = ProvisioningProperties;
  // `connected` is empty until the first set-up part arrives, so that one raises the event even
  // when the value is false.
  if (!connected || *connected != s.evsipConnected) {
    connected = s.evsipConnected;
    propertyChanged.raise(P::connectivity);
  }
  // A document without a progress value leaves the last percentage standing.
  if (s.upgradeProgress && *s.upgradeProgress != upgradeProgressPercent) {
    upgradeProgressPercent = *s.upgradeProgress;
    propertyChanged.raise(P::upgradeProgressChanged);
  }
  if (s.upgradeStatus != upgradeStatus || s.upgrade != upgrade) {
    upgradeStatus = s.upgradeStatus;
    upgrade = s.upgrade;
    propertyChanged.raise(P::upgradeAvailableChanged);
  }
  setupCounter = s.counter;
}

// Resets both counters so that the next parts are taken afresh. The caller has already cleared
// signedIn.
void ProvisioningModel::cleanUp() {
  provCounter = -1;
  setupCounter = -1;
  lastProvisioning = PastaPage::starting;
  oldName.reset();
  oldOrgName.reset();
  oldPhoneNumber.reset();
  initialised = false;
  propertyChanged.raise(ProvisioningProperties::signout);
}
