#pragma once
// The user interface's only channel to the core: plain HTTP to its local
// API on 127.0.0.1, through libcurl with a handle per thread. Every call
// blocks its thread until the reply or a failure: POSTs end after 30 s
// without a reply, the GET (the state long-poll) has no client time-out.
// Nothing is sent until the port's listener is seen to be this user's.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

struct HttpResult {
  std::optional<std::string> data;  // the body as received, whatever the status
  std::optional<long> status;       // the HTTP status when a response came
  std::optional<std::string> error;  // the transport failure's description
};

class EcapiHttpHandler {
 public:
  static constexpr int defaultPort = 23456;
  static constexpr long postTimeoutMs = 30000;
  static constexpr size_t maxReplyBytes = 16u << 20;

  static EcapiHttpHandler &shared();

  void setPort(int port);
  // Takes the secret the supervisor gave us out of the environment, so that
  // no program we start inherits it, and sends it with every request: the
  // core then keeps our state poll's place against other local clients.
  // Call before any request, on the main thread before others start.
  void takeClientToken();
  int port() const { return port_.load(); }
  std::string domain() const { return "http://127.0.0.1"; }
  std::string actionUrl() const;

  // POSTs the body to the action URL; the reply body, or nothing after a
  // transport failure (logged with the action's name).
  std::optional<std::string> actionCommand(std::string_view action, std::string_view body);
  // The same POST, nothing logged but the refusal of a foreign listener;
  // `action` names the sender in that line and in the main-thread warning.
  HttpResult post(std::string_view body, std::string_view action = "");
  // GETs domain:port/path (path: fixed text and decimal numbers). Nothing
  // is logged: the long-poll retries every second while the core is away,
  // and logs the error it gets itself.
  HttpResult get(std::string_view path);

  // What each thread's handle sends with every request ("" when none).
  const std::string &tokenHeader() const { return tokenHeader_; }

 private:
  EcapiHttpHandler() = default;
  HttpResult transfer(const std::string &url, const std::string_view *body, std::string_view action,
                      const char *function, bool *refused, bool quiet = false);
  std::atomic<int> port_{defaultPort};
  // The header line with the secret, or empty; set once before any request.
  std::string tokenHeader_;
  // Set once the listener was seen to be ours; cleared by a failed transfer.
  std::atomic<bool> coreVerified_{false};
};
