#pragma once
// A permissions object whose answers a test sets: a status for each
// device, the call start's answer, and the settings alerts it was asked to
// show, recorded instead of shown. Set what it answers before the screen
// asks; the statuses may then be read from any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/signin/QZPermissions.h"

class ScriptedPermissions : public QZPermissions {
 public:
  // "allow", "deny", "restrict" or "none".
  explicit ScriptedPermissions(std::string audio = "allow", std::string video = "allow")
      : audio(std::move(audio)), video(std::move(video)) {}

  std::string permissionStatus(MediaType type) override { return type == MediaType::audio ? audio : video; }
  void canInitiateCall(std::function<void(bool)> then) override {
    if (callAnswer) then(*callAnswer);
  }
  void showSysPrefAlert(MediaType type) override { alerts.push_back(type); }

  std::string audio, video;
  // None: the call start is never answered.
  std::optional<bool> callAnswer = true;
  std::vector<MediaType> alerts;
};
