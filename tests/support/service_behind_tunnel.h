#pragma once
// The stand-in service's signalling and upgrade roles behind the tunnel
// server's TUN bridge (tunnel_bridge_fixture.h), for whole-core sign-ins in
// the test's private network namespace: the core reaches the configuration
// server directly and everything after it through the tunnel, so its
// connection steps run to FINISHED. The service's CA signs every
// certificate the core checks. Base is the test's process fixture.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/tunnel_bridge_fixture.h"
#include "tests/support/upgrade_service.h"

template <class Base>
class ServiceBehindTunnel : public TunnelBridgeFixture<Base> {
 protected:
  // The tunnel server on BEHIND_TUNNEL:443 (where the configuration
  // server's replies send the core), then the service behind it with the
  // roles more adds. The service's folder, or empty when either did not
  // start (why says so).
  std::filesystem::path start_service_behind_tunnel(const std::string &link,
                                                    const std::vector<std::string> &more = {}) {
    if (this->start_tunnel_bridge(link, BEHIND_TUNNEL, 443) != 443) return {};
    std::filesystem::path folder = this->root / "service";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "upgrade.json")
        << "{\"replies\": [" << upgrade_json_text(upgrade_reply(upgrade_version_word(2, 20, 45), 136821, BEHIND_TUNNEL))
        << "]}";
    this->script(this->bin / "service", "exec python3 " QZ_SOURCE_DIR "/tools/service/service.py \"$@\"");
    std::vector<std::string> args = {"--address",       BEHIND_TUNNEL, "--folder", folder.string(),
                                     "--ready-file",    (folder / "ready.json").string(),
                                     "--time-interval", "1",           "--upgrade-port", "69",
                                     "--upgrade-scenario", (folder / "upgrade.json").string()};
    args.insert(args.end(), more.begin(), more.end());
    this->start("service", args);
    if (!this->wait_file(folder / "ready.json")) {
      this->why = "the service did not start";
      return {};
    }
    return service = folder;
  }

  // The core's options for that service: no given signalling address, no
  // fixed upgrade server (the service's is behind the tunnel) and no
  // loopback source address (the tunnel cannot carry it); the local API's
  // port goes to *api_port.
  std::vector<std::string> core_options_through_tunnel(int *api_port) {
    this->loopback_services = false;
    std::vector<std::string> args =
        options_without(this->service_options_without_pbx(api_port), {"--http-ip", "--bind-ip", "--stbc-ip"});
    args.insert(args.end(), {"--service-ca-file", (service / "ca.pem").string(), "--client-cert-file",
                             (service / "client.pem").string(), "--client-key-file",
                             (service / "client.key").string(), "--default-config-server", "127.0.0.1",
                             "--skip-upgrade", "--log-to-stderr", "--debug", "ALL=3,PHONE=4"});
    return args;
  }

  std::filesystem::path service;
};
