#pragma once
// A notification as the main window hands it to the desktop, the user
// information it carries back when the user acts on it, and who is told.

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

// What the user did with a shown notification: a click, or a reply with
// its text. Main queue.
class UserNotificationDelegate {
 public:
  virtual ~UserNotificationDelegate() = default;
  virtual void didActivate(const UserNotification &notification, const std::optional<std::string> &reply) = 0;
};
