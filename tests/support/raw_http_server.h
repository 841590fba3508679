#pragma once
// A loopback HTTP peer on its own thread for tests of HTTP clients: it
// answers each request it reads with the next scripted reply, records what
// it read per connection, and can close a connection instead of answering.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct raw_http_server {
  // One scripted step: the reply to the next request, or a close without one.
  struct step {
    std::string reply;
    bool close_instead = false;
    bool close_after = false;
    bool held = false;  // wait for release() before replying
  };
  std::vector<step> script;
  std::mutex lock;
  std::vector<std::vector<std::string>> connections;  // requests read, per connection
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> releases{0};
  std::thread thread;
  size_t next = 0;

  // ipv6: listen on ::1 instead of 127.0.0.1.
  explicit raw_http_server(std::vector<step> steps, bool ipv6 = false) : script(std::move(steps)) {
    listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (ipv6) {
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
    } else {
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t n = ipv6 ? sizeof(*a6) : sizeof(*a4);
    if (bind(listener, reinterpret_cast<sockaddr *>(&ss), n) != 0 || listen(listener, 8) != 0) return;
    getsockname(listener, reinterpret_cast<sockaddr *>(&ss), &n);
    port = ntohs(ipv6 ? a6->sin6_port : a4->sin_port);
    thread = std::thread([this] { run(); });
  }
  ~raw_http_server() {
    stop = true;
    if (thread.joinable()) thread.join();
    close(listener);
  }
  // Lets one held reply go out; tests hold a reply to look at the client
  // while a request is surely unanswered.
  void release() { releases++; }
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard<std::mutex> g(lock);
    return connections;
  }

  static size_t request_end(const std::string &buf) {
    size_t h = buf.find("\r\n\r\n");
    if (h == std::string::npos) return std::string::npos;
    size_t length = 0, at = buf.find("Content-Length: ");
    if (at != std::string::npos && at < h) length = std::stoul(buf.substr(at + 16));
    return buf.size() >= h + 4 + length ? h + 4 + length : std::string::npos;
  }

  void run() {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> g(lock);
        connections.emplace_back();
      }
      serve(c);
      close(c);
    }
  }

  void serve(int c) {
    std::string buf;
    while (!stop) {
      size_t end;
      while ((end = request_end(buf)) == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (stop) return;
        if (poll(&p, 1, 50) <= 0) continue;
        char tmp[65536];
        ssize_t n = read(c, tmp, sizeof(tmp));
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> g(lock);
        connections.back().push_back(buf.substr(0, end));
      }
      buf.erase(0, end);
      if (next >= script.size()) return;
      step s = script[next++];
      if (s.close_instead) return;
      if (s.held) {
        for (int waited = 0; !stop && releases.load() == 0 && waited < 10000; waited += 10)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (releases.load() > 0) releases--;
      }
      for (size_t sent = 0; sent < s.reply.size();) {
        ssize_t n = write(c, s.reply.data() + sent, s.reply.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      if (s.close_after) return;
    }
  }
};
