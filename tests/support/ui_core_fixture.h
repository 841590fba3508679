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

  void SetUp() override {
    SignallingFixture::SetUp();
    service = start_service(serviceArgs());
    // A port taken meanwhile by another test: try another.
    for (int attempt = 0; attempt < 5 && !ready; attempt++) {
      port = free_tcp_port();
      std::string ports = std::to_string(port) + "," + std::to_string(free_tcp_port());
      core = start_core(service.address, service, {"--control-ports", ports});
      ready = wait_api_answers("http://127.0.0.1:" + std::to_string(port), [&] { return alive(core); });
    }
    ASSERT_TRUE(ready) << out();
    EcapiHttpHandler::shared().setPort(port);
  }
  Service service;
  pid_t core = -1;
  int port = 0;
  bool ready = false;
};
