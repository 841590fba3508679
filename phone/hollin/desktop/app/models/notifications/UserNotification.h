#pragma once
// A notification as the main window hands it to the desktop, and the user
// information it carries back when the user acts on it.

#include <cstdint>
#include <optional>
#include <string>

struct UserNotification {
  std::string title;
  std::string informativeText;
  bool hasReplyButton = false;
  bool playsSound = false;
  // Meeting notifications: only the key's presence counts.
  bool isConference = false;
  std::optional<std::string> convid;
  std::optional<uint64_t> msgid;
};
