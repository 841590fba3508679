/*
 * Answers requests for the microphone and camera, and words the alerts that explain a refusal.
 * getPermission goes by the virtual permissionStatus, so a subclass with another status reaches
 * the refusal paths, while the class itself takes the granted one. Both alerts pass through
 * firstButtonChosen to the runner, and the button chosen affects only what is logged.
 */
#include "phone/hollin/desktop/app/signin/QZPermissions.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {
void answerSettings(bool first, const char *function) {
  // The desktop has no privacy page for devices: nothing is opened.
  logInfo("QZPERMISSIONS", function,
          first ? "User clicked to open system preferences" : "User denied to open system preferences");
}
}  // namespace

QZPermissions::QZPermissions(PermissionAlertRunner runner) : runner_(std::move(runner)) {}

// The result is never null: without an object given, a new one with no runner is made.
std::shared_ptr<QZPermissions> permissionsOrDesktop(std::shared_ptr<QZPermissions> given) {
  return given ? std::move(given) : std::make_shared<QZPermissions>();
}

bool QZPermissions::firstButtonChosen(const PermissionAlert &alert) const {
  if (runner_) return runner_(alert);
  logError("QZPERMISSIONS", "firstButtonChosen", "No one shows the alert; taking its second button");
  return false;
}

const char *QZPermissions::rawValue(MediaType type) { return type == MediaType::audio ? "audio" : "video"; }

std::string QZPermissions::permissionStatus(MediaType) { return "allow"; }

void QZPermissions::getPermission(MediaType type, std::function<void(bool)> then) {
  std::string status = permissionStatus(type);
  // `then` is dropped uncalled here, so a caller must not depend on getting an answer.
  if (status == "restrict") return;
  if (status == "deny") {
    // The alert comes first: `then` hears false only after the runner has returned.
    showSysPrefAlert(type);
    if (then) then(false);
    return;
  }
  logInfo("QZPERMISSIONS", "getPermission(for:then:)",
          std::string("Asked for ") + rawValue(type) + " permission, but already granted");
  if (then) then(true);
}

// Does not consult permissionStatus. `then` must hold a function, since it is not tested here as
// in getPermission and calling an empty std::function throws.
void QZPermissions::canInitiateCall(std::function<void(bool)> then) { then(true); }

void QZPermissions::showSysPrefAlert(MediaType type) {
  bool audio = type == MediaType::audio;
  logInfo("QZPERMISSIONS", "showSysPrefAlert(for:)",
          audio ? "Showing audio permission alert" : "Showing video permission alert");
  // The device picks the title, text and icon; the two buttons are the same for both.
  bool first = firstButtonChosen(
      {l10n::localized(audio ? "macos_permissions_mic_warning_title" : "macos_permissions_camera_warning_title"),
       l10n::localized(audio ? "macos_permissions_mic_warning_message" : "macos_permissions_camera_warning_message"),
       audio ? "privacy-microphoneservices" : "privacy-cameraservices",
       l10n::localized("macos_permissions_settings_button"), l10n::localized("macos_permissions_deny_button")});
  answerSettings(first, "showSysPrefAlert(for:)");
}

void QZPermissions::showCallRejectedAlert(const std::string &from) {
  logInfo("QZPERMISSIONS", "showCallRejectedAlert(from:)", "Showing call rejected alert");
  bool first = firstButtonChosen({l10n::localizedFormat("macos_permissions_call_reject_title",
                                                        {QString::fromStdString(from)}),
                                  l10n::localized("macos_permissions_call_reject_message"), QString(),
                                  l10n::localized("dialog_continue"), l10n::localized("dialog_ignore")});
  answerSettings(first, "showCallRejectedAlert(from:)");
}
