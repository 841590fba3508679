#pragma once
// The user interface's root model fed by the state listener from a real
// core whose local API is on `port`, on a thread of its own; the test turns
// the main queue while it waits. The core of these tests is given its
// service directly: it counts as signed in from its first state on, while
// it shows the page of that state; another page after it, or its first
// state once it was asked to sign out, is taken by the provisioning
// model's own rules (the road of a sign-out).

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "tests/support/ui_pump.h"
#include "tests/support/wait.h"

class GivenServiceUntilSignOut : public ProvisioningModel {
 public:
  void consumeState(const std::shared_ptr<const State> &state) override {
    const uint32_t page = state->provisioning.pasta.page;
    if (!firstPage) firstPage = page;
    if (!leftFirstPage && page == *firstPage) {
      // Not signed in to the provisioning model's own rules, which would
      // take this page as a move away from a signed-in one.
      signedIn = false;
      ProvisioningModel::consumeState(state);
      signedIn = true;
      setCurrentAppWindow(AppWindow::main);
      return;
    }
    leftFirstPage = true;
    ProvisioningModel::consumeState(state);
  }
  // The core was asked to sign out. Given its service directly it shows
  // no sign-in page afterwards: its next state is taken as the move away
  // from the signed-in page, by the provisioning model's own rules.
  void signOutSent() {
    leftFirstPage = true;
    provCounter = -1;
  }

 private:
  std::optional<uint32_t> firstPage;
  bool leftFirstPage = false;
};

class UiRootOnCore {
 public:
  explicit UiRootOnCore(std::shared_ptr<MainModel> model = std::make_shared<MainModel>())
      : root(std::move(model)), provisioning(std::make_shared<GivenServiceUntilSignOut>()) {
    root->provisioningModel = provisioning;
  }
  ~UiRootOnCore() { stop(); }
  void start() {
    listener = std::make_unique<StateListener>(root, EcapiHttpHandler::shared());
    thread = std::thread([this] { listener->listen(); });
  }
  // Ends the listener; the core (when given) is told to end first so that a
  // poll in flight is answered at once.
  void stop(pid_t core = -1) {
    if (!listener) return;
    if (core > 0) kill(core, SIGTERM);
    listener->stop();
    thread.join();
    listener.reset();
    QCoreApplication::processEvents();
  }
  // Signed in, and the core's signalling connection to its service is up.
  // Signed in alone is not enough for a test that calls: the core counts as
  // signed in from its first state, which on a loaded machine comes before
  // the connection, and a dial then fails at the core ("PBX communication
  // failure."), as it does for a user who dials while the main window still
  // waits for the network.
  bool connected() const { return root->applicationModel() && root->provisioningModel->connected.value_or(false); }
  template <class Condition>
  static bool turn(Condition done, std::chrono::seconds limit) {
    return ui_pump(done, limit);
  }
  std::shared_ptr<MainModel> root;
  std::shared_ptr<GivenServiceUntilSignOut> provisioning;
  std::unique_ptr<StateListener> listener;
  std::thread thread;
};
