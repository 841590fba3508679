#pragma once
// A call command sender for UI tests: keeps each command's JSON instead of
// sending it, blocking or not, so a test can read what went out.

#include <mutex>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/models/callviews/CallCommandSender.h"

class KeptCommands : public CallCommandSender {
 public:
  void send(const EcapiCommand &c) override { keep(c); }
  void sendAsync(const EcapiCommand &c) override { keep(c); }
  void startCall(const EcapiCommand &c, CallRefusalHandler) override { keep(c); }
  // Hands over what was kept and forgets it.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> l(lock_);
    std::vector<std::string> out;
    out.swap(list_);
    return out;
  }

 private:
  void keep(const EcapiCommand &c) {
    std::lock_guard<std::mutex> l(lock_);
    list_.push_back(dataToJson(c.toDict()).value_or("?"));
  }
  std::mutex lock_;
  std::vector<std::string> list_;
};
