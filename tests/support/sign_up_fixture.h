#pragma once
// A new user's sign-up through the real core, for tests that run inside a
// private network namespace of their own: the stand-in configuration
// server (HTTPS on 127.0.0.1:443) signs up a new user who may create an
// organisation, and the tunnel server that organisation's settings name
// listens at 127.0.0.2:443, so the connection step after the sign-up does
// not fail and start over while the test reads the pages. The core has no
// stored sign-in, so it waits on the e-mail page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/config_server.h"
#include "tests/support/private_netns.h"
#include "tests/support/process_fixture.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_pki.h"

#ifndef QZ_SOURCE_DIR
#error "sign_up_fixture.h needs QZ_SOURCE_DIR"
#endif

class SignUpFixture : public ProcessFixture {
 protected:
  // A 128-byte sign-in token in the server's Base64 lines, as a JSON string.
  static std::string sign_up_token(int first_byte) {
    return python_output(
        "import base64, json, sys\n"
        "b = int(sys.argv[1])\n"
        "t = base64.b64encode(bytes(range(b, b + 128))).decode()\n"
        "print(json.dumps(''.join(t[i:i + 72] + '\\n' for i in range(0, len(t), 72))), end='')\n",
        {std::to_string(first_byte)});
  }

  // Routes through `device` (so the core counts the network as up), starts
  // the servers with `scenario` (the configuration server's JSON script) and
  // the core; the core's pid, or -1 after a failure.
  pid_t start_sign_up(const char *device, const char *address, const char *gateway, const std::string &scenario) {
    // Minted here, inside the namespace: the fixture is also made outside it.
    pki = std::make_unique<test_pki>();
    if (!private_netns::add_default_route(device, address, gateway) || !pki->ok) return -1;
    install("quorvane-c");
    server = std::make_unique<config_server>(QZ_SOURCE_DIR, pki->ca, pki->dir + "/ca.key", std::vector<std::string>{});
    EXPECT_EQ(server->port, 443) << server->process->output;
    if (server->port != 443) return -1;
    server->scenario(scenario);
    script(bin / "tunnel", "exec python3 " QZ_SOURCE_DIR "/tools/service/tunnel_server.py \"$@\"");
    start("tunnel", {"--host", "127.0.0.2", "--port", "443", "--connections", "8"});
    loopback_services = false;
    std::vector<std::string> args = service_options_without_pbx(&api_port);
    if (api_port == 0) return -1;
    args.insert(args.end(), {"--service-ca-file", pki->ca, "--default-config-server", "127.0.0.1", "--log-to-stderr",
                             "--debug", "ALL=3,PHONE=4"});
    return start("quorvane-c", args);
  }

  // The configuration server's record: each request's operation and the
  // checker's problems, one line each.
  std::string asked() const {
    return python_output(
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    r = json.loads(line)\n"
        "    if r.get('event') == 'request': print(r['operation'], r['problems'])\n",
        {server->dir.path + "/record.jsonl"});
  }

  std::unique_ptr<test_pki> pki;
  std::unique_ptr<config_server> server;
  int api_port = 0;
};
