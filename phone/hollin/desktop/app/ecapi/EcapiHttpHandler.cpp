#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "phone/action/action_own_client.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/CoreIdentity.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// One easy handle per thread keeps its connection to the core open between
// requests; handles are never shared between threads.
struct ThreadHandle {
  CURL *curl = nullptr;
  curl_slist *headers = nullptr;     // a POST's
  curl_slist *getHeaders = nullptr;  // a GET's: none without a token
  ThreadHandle() {
    curl = curl_easy_init();
    headers = curl_slist_append(headers, "Content-Type: application/json; charset=utf-8");
    // No "Expect: 100-continue" pause before larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    const std::string &token = EcapiHttpHandler::shared().tokenHeader();
    if (!token.empty()) {
      headers = curl_slist_append(headers, token.c_str());
      getHeaders = curl_slist_append(getHeaders, token.c_str());
    }
  }
  ~ThreadHandle() {
    curl_slist_free_all(getHeaders);
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

struct Sink {
  std::string data;
  bool tooLarge = false;
};

size_t collect(char *bytes, size_t size, size_t count, void *user) {
  Sink *sink = static_cast<Sink *>(user);
  size_t n = size * count;
  if (sink->data.size() + n > EcapiHttpHandler::maxReplyBytes) {
    sink->tooLarge = true;
    return 0;
  }
  sink->data.append(bytes, n);
  return n;
}

}  // namespace

EcapiHttpHandler &EcapiHttpHandler::shared() {
  static EcapiHttpHandler *handler = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new EcapiHttpHandler;
  }();
  return *handler;
}

void EcapiHttpHandler::takeClientToken() {
  const char *given = getenv(action_own_client_variable);
  if (given && strlen(given) == action_own_client_token_chars)
    tokenHeader_ = std::string(action_own_client_header) + ": " + given;
  unsetenv(action_own_client_variable);
  logInfo("HTTP", "takeClientToken()", std::string("The supervisor's token: ") + (tokenHeader_.empty() ? "empty" : "set"));
}

void EcapiHttpHandler::setPort(int port) {
  port_ = port;
  coreVerified_ = false;
}

std::string EcapiHttpHandler::actionUrl() const { return domain() + ":" + std::to_string(port()) + "/action"; }

std::optional<std::string> EcapiHttpHandler::actionCommand(std::string_view action, std::string_view body) {
  static constexpr const char *fn = "actionCommand(action:body:)";
  bool refused = false;
  HttpResult r = transfer(actionUrl(), &body, action, fn, &refused);
  if (r.error && !refused) logError("HTTP", fn, std::string(action) + ": error (" + *r.error + ")");
  return r.data;
}

HttpResult EcapiHttpHandler::post(std::string_view body, std::string_view action) {
  bool refused = false;
  return transfer(actionUrl(), &body, action, "post(body:)", &refused);
}

HttpResult EcapiHttpHandler::get(std::string_view path) {
  bool refused = false;
  return transfer(domain() + ":" + std::to_string(port()) + "/" + std::string(path), nullptr, path, "get(path:)",
                  &refused, true);
}

HttpResult EcapiHttpHandler::transfer(const std::string &url, const std::string_view *body, std::string_view action,
                                      const char *function, bool *refused, bool quiet) {
  HttpResult result;
  // The screens must not wait for the core: their sends belong on queues.
  if (MainQueue::isMainThread())
    logWarning("HTTP", function, std::string(action) + ": sent on the main thread, which waits for the reply");
  if (!coreVerified_) {
    CoreListener who = coreListener(port());
    if (who != CoreListener::ours) {
      *refused = true;
      result.error = who == CoreListener::none ? "core unavailable: nothing listens on 127.0.0.1:" + std::to_string(port())
                                               : "core unavailable: another user's program listens on 127.0.0.1:" +
                                                     std::to_string(port());
      if (!quiet) logError("HTTP", function, std::string(action) + ": " + *result.error + ", nothing sent");
      return result;
    }
    coreVerified_ = true;
  }
  thread_local ThreadHandle handle;
  CURL *c = handle.curl;
  if (c == nullptr) {
    result.error = "cannot create an HTTP handle";
    return result;
  }
  Sink sink;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Never a proxy, whatever the environment names, and never elsewhere.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, postTimeoutMs);
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, postTimeoutMs);
  } else {
    if (handle.getHeaders != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle.getHeaders);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // The long-poll waits as long as the core holds it.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
  }
  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    coreVerified_ = false;
    if (sink.tooLarge)
      result.error = "reply larger than " + std::to_string(maxReplyBytes >> 20) + " MiB";
    else
      result.error = std::string(curl_easy_strerror(code)) + (detail[0] ? std::string(" (") + detail + ")" : "");
    return result;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  result.status = status;
  result.data = std::move(sink.data);
  return result;
}
