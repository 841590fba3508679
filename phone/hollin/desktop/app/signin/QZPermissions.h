#pragma once
// Access to the microphone and camera. The desktop grants it to every
// program, so the status is "allow" and every request is answered true at
// once. The shell makes one and hands it to the screens and the call gate
// that ask; tests give an object of their own the same way to reach the
// other answers. The alerts that explain a refusal are worded here and
// shown by the runner it is made with, so that no widget is reached from
// the models; on this desktop there is no settings page to open from them.

#include <QString>
#include <functional>
#include <memory>
#include <string>

// A warning with two buttons; its runner answers true for the first.
struct PermissionAlert {
  QString title;
  QString text;
  QString iconName;  // a named image; empty: the warning's own icon
  QString first;
  QString second;
};
using PermissionAlertRunner = std::function<bool(const PermissionAlert &)>;

class QZPermissions {
 public:
  enum class MediaType { audio, video };
  // `runner` shows the alerts (modally, on the main queue); without one an
  // alert is logged and answered with its second button.
  explicit QZPermissions(PermissionAlertRunner runner = {});
  virtual ~QZPermissions() = default;

  // "audio" or "video".
  static const char *rawValue(MediaType type);

  // "allow", "deny", "restrict" or "none". Any thread.
  virtual std::string permissionStatus(MediaType type);
  // Asks when the user has not been asked; a refusal shows the settings
  // alert and answers false; a restricted device gets no answer. Main
  // thread; the answer may come on another thread after a prompt.
  virtual void getPermission(MediaType type, std::function<void(bool)> then);
  // Calls back (on any thread) with true when access is granted, with the
  // user's answer when asked; not at all when denied or restricted.
  virtual void canInitiateCall(std::function<void(bool)> then);
  // Why the device is needed, with the way to the settings. Modal.
  virtual void showSysPrefAlert(MediaType type);
  // Why an incoming call was just rejected. Modal.
  virtual void showCallRejectedAlert(const std::string &from);

 private:
  bool firstButtonChosen(const PermissionAlert &alert) const;
  const PermissionAlertRunner runner_;
};

// The one given, or the desktop's (alerts logged) when none was.
std::shared_ptr<QZPermissions> permissionsOrDesktop(std::shared_ptr<QZPermissions> given);
