#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"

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
  return runModalAlert(warning.message, warning.informative,
                       {{warning.buttons[0]}, {warning.buttons[1]}, {warning.buttons[2], warning.settingsShown}});
}
