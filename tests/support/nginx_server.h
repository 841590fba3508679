#pragma once
// nginx on loopback for tests and benchmarks of HTTP clients: its own prefix,
// configuration and ports in a temporary folder, plain and TLS (with the
// test CA's server certificate), stopped with the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_process.h"

// A port nobody listens on just now.
inline uint16_t free_port() { return static_cast<uint16_t>(free_tcp_port()); }

inline bool accepts(uint16_t port, const char *address = "127.0.0.1") {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Files under www are served from /; under www/gz with gzip (and so in
// chunks); under www/unzip from their .gz files, unpacked on the fly (and so
// in chunks); /teapot answers 420. It listens on 127.0.0.1 unless given
// another local address.
struct nginx_server {
  temp_dir dir{"qznginx"};
  uint16_t port = 0, tls_port = 0;
  std::unique_ptr<test_process> process;
  bool ok = false;
  std::string www;

  explicit nginx_server(const test_pki &pki, const std::string &address = "127.0.0.1", bool log_access = false) {
    if (dir.path.empty()) return;
    chmod(dir.path.c_str(), 0755);
    www = dir.path + "/www";
    mkdir(www.c_str(), 0755);
    mkdir((www + "/gz").c_str(), 0755);
    mkdir((www + "/unzip").c_str(), 0755);
    mkdir((dir.path + "/tmp").c_str(), 0755);
    port = free_port();
    tls_port = free_port();
    std::string p = dir.path;
    write_file(p + "/nginx.conf",
               (getuid() == 0 ? "user root;\n" : "") + std::string("worker_processes 1;\n") + "error_log " + p +
                   "/error.log;\npid " + p + "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n" +
                   (log_access ? "  access_log " + p + "/access.log;\n" : std::string("  access_log off;\n")) +
                   "  client_body_temp_path " + p + "/tmp;\n  proxy_temp_path " + p +
                   "/tmp;\n  fastcgi_temp_path " + p + "/tmp;\n  uwsgi_temp_path " + p + "/tmp;\n  scgi_temp_path " +
                   p + "/tmp;\n  default_type text/plain;\n  server {\n    listen " + address + ":" + std::to_string(port) +
                   ";\n    listen " + address + ":" + std::to_string(tls_port) + " ssl;\n    ssl_certificate " +
                   pki.server_cert + ";\n    ssl_certificate_key " + pki.server_key + ";\n    root " + www +
                   ";\n    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n" +
                   "    location /unzip/ { gzip_static always; gunzip on; }\n" +
                   "    location = /teapot { return 420; }\n  }\n}\n");
    process = std::make_unique<test_process>(
        std::vector<std::string>{"nginx", "-p", p, "-c", p + "/nginx.conf", "-g", "daemon off;"});
    ok = wait_until([&] { return accepts(port, address.c_str()) && accepts(tls_port, address.c_str()); },
                    test_wait_limit, std::chrono::milliseconds(50));
    if (!ok) {
      process->pump(0);
      fprintf(stderr, "nginx took no connection on ports %d and %d: %s\n", port, tls_port, process->output.c_str());
    }
  }
};

