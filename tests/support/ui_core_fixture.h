#pragma once
// The real core signed in to the stand-in service, its local API on a free
// loopback port that the user interface's transport is pointed at: for
// tests of the user interface's sends against the core.

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"

class UiCoreFixture : public SignallingFixture {
 protected:
  // The service's own options, for a test that needs more of it.
  virtual std::vector<std::string> serviceArgs() const { return {}; }
  // Runs before the service and the core start: for a test that writes
  // their files (a fixture, a stored state).
  virtual void beforeStart() {}

  void SetUp() override {
    SignallingFixture::SetUp();
    beforeStart();
    if (HasFatalFailure()) return;
    service = start_service(serviceArgs());
    port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &ports) { return core = start_core(service.address, service, {"--control-ports", ports}); },
        [&](pid_t pid) { return alive(pid); });
    ready = port != 0;
    ASSERT_TRUE(ready) << out();
    EcapiHttpHandler::shared().setPort(port);
  }
  Service service;
  pid_t core = -1;
  int port = 0;
  bool ready = false;
};
