#pragma once
// Throwaway keys and certificates minted at run time with the openssl tool:
// a trusted CA with a server certificate for localhost and 127.0.0.1, and a
// foreign CA with a certificate for the same names.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/file_bytes.h"

struct test_pki {
  temp_dir tmp{"qzpki"};
  std::string dir;
  std::string ca, server_cert, server_key, foreign_cert, foreign_key;
  bool ok = false;

  static std::vector<uint8_t> slurp(const std::string &file) {
    return file_bytes(file);
  }

  bool mint_ca(const std::string &name, const std::string &subject) {
    return test_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-subj", subject,
                     "-days", "2"});
  }

  bool mint_leaf(const std::string &name, const std::string &ca_name, const std::vector<std::string> &key,
                 const std::string &names = "DNS:localhost,IP:127.0.0.1") {
    std::vector<std::string> args = {"openssl", "req", "-x509", "-new"};
    args.insert(args.end(), key.begin(), key.end());
    std::vector<std::string> rest = {"-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                                     "-subj", "/CN=localhost", "-addext",
                                     "subjectAltName=" + names, "-CA", dir + "/" + ca_name + ".pem",
                                     "-CAkey", dir + "/" + ca_name + ".key", "-days", "2"};
    args.insert(args.end(), rest.begin(), rest.end());
    return test_run(args);
  }

  test_pki() {
    if (tmp.path.empty()) return;
    dir = tmp.path;
    ok = mint_ca("ca", "/CN=Quorvane Test CA") && mint_ca("foreign", "/CN=Foreign Test CA") &&
         mint_leaf("server", "ca", {"-newkey", "rsa:2048"}) &&
         mint_leaf("stranger", "foreign", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    ca = dir + "/ca.pem";
    server_cert = dir + "/server.pem";
    server_key = dir + "/server.key";
    foreign_cert = dir + "/stranger.pem";
    foreign_key = dir + "/stranger.key";
  }

  // Makes our CA the only one the system context trusts; call before its first use.
  void trust_only_our_ca() const {
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
};
