#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"

#include <QMessageBox>
#include <QPushButton>

#include "phone/hollin/desktop/app/helpers/L10n.h"

std::optional<DeviceWarning> DeviceWarning::forDevices(uint32_t audioError, size_t cameras) {
  const char *kind = nullptr;
  bool settings = false;
  switch (audioError) {
    case 1: kind = "noMicrophone"; break;
    case 2: kind = "noSpeaker"; break;
    case 3: kind = "brokenMicrophone"; settings = true; break;
    case 4: kind = "brokenSpeaker"; settings = true; break;
    default:
      if (cameras > 0) return std::nullopt;
      kind = "noCamera";
  }
  DeviceWarning w;
  w.message = l10n::localized(QStringLiteral("av_error_%1_title").arg(QLatin1String(kind)));
  w.informative = l10n::localized(QStringLiteral("av_error_%1_text").arg(QLatin1String(kind)));
  w.buttons[0] = l10n::localized(QStringLiteral("dialog_cancel"));
  w.buttons[1] = l10n::localized(QStringLiteral("dialog_ignore"));
  w.buttons[2] = l10n::localized(QStringLiteral("dialog_openAvSettings_button"));
  w.settingsShown = settings;
  return w;
}

int runDeviceWarning(const DeviceWarning &warning) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(warning.message);
  box.setInformativeText(warning.informative);
  QPushButton *buttons[3];
  const QMessageBox::ButtonRole roles[3] = {QMessageBox::RejectRole, QMessageBox::AcceptRole,
                                            QMessageBox::ActionRole};
  for (int i = 0; i < 3; i++) buttons[i] = box.addButton(warning.buttons[i], roles[i]);
  buttons[2]->setVisible(warning.settingsShown);
  box.setDefaultButton(buttons[0]);
  box.exec();
  for (int i = 0; i < 3; i++)
    if (box.clickedButton() == buttons[i]) return DeviceWarning::cancel + i;
  return DeviceWarning::cancel;
}
