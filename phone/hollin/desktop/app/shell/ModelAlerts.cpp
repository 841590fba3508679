#include "phone/hollin/desktop/app/shell/ModelAlerts.h"

#include "phone/hollin/desktop/app/helpers/ModalAlert.h"

int runDeviceWarning(const DeviceWarning &warning) {
  return runModalAlert(warning.message, warning.informative,
                       {{warning.buttons[0]}, {warning.buttons[1]}, {warning.buttons[2], warning.settingsShown}});
}

int runUploadErrorAlert(const UploadErrorAlert &alert) {
  return runModalAlert(alert.title, alert.text, {{alert.buttons[0]}, {alert.buttons[1]}, {alert.buttons[2]}});
}
