#pragma once
// Access to the microphone and camera. The desktop grants it to every
// program, so the status is "allow" and a call start goes on at once;
// tests put a permissions object of their own in its place to reach the
// other answers.

#include <functional>
#include <memory>
#include <string>

class QZPermissions {
 public:
  enum class MediaType { audio, video };
  virtual ~QZPermissions() = default;

  static QZPermissions &shared();
  // Tests only; null gives the ordinary one back.
  static void replaceShared(std::shared_ptr<QZPermissions> permissions);

  // "allow", "deny", "restrict" or "none".
  virtual std::string permissionStatus(MediaType type);
  // Calls back (on any thread) with true when access is granted, with the
  // user's answer when asked; not at all when denied or restricted.
  virtual void canInitiateCall(std::function<void(bool)> then);
};
