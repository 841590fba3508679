#include "phone/hollin/desktop/app/shell/ModelAlerts.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>

#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"

int runDeviceWarning(const DeviceWarning &warning) {
  return runModalAlert(warning.message, warning.informative,
                       {{warning.buttons[0]}, {warning.buttons[1]}, {warning.buttons[2], warning.settingsShown}});
}

int runUploadErrorAlert(const UploadErrorAlert &alert) {
  return runModalAlert(alert.title, alert.text, {{alert.buttons[0]}, {alert.buttons[1]}, {alert.buttons[2]}});
}

bool runPermissionAlert(const PermissionAlert &alert) {
  QMessageBox box(QMessageBox::Warning, alert.title, alert.text);
  const QIcon icon = alert.iconName.isEmpty() ? QIcon() : namedIcon(alert.iconName);
  if (!icon.isNull()) box.setIconPixmap(icon.pixmap(64, 64));
  QPushButton *one = box.addButton(alert.first, QMessageBox::AcceptRole);
  box.addButton(alert.second, QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == one;
}
