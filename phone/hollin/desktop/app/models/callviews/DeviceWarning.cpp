/*
 * Picks the one alert to show before a call starts, or nothing when the call may go ahead. An
 * audio error from 1 to 4 comes first, and the cameras are counted only when there is none, so a
 * missing microphone hides a missing camera.
 */
#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"

std::optional<DeviceWarning> DeviceWarning::forDevices(uint32_t audioError, size_t cameras) {
  DeviceWarning w;
  switch (audioError) {
    case 1:
      w.message = l10n::localized("av_error_noMicrophone_title");
      w.informative = l10n::localized("av_error_noMicrophone_text");
      break;
    case 2:
      w.message = l10n::localized("av_error_noSpeaker_title");
      w.informative = l10n::localized("av_error_noSpeaker_text");
      break;
    case 3:
      w.message = l10n::localized("av_error_brokenMicrophone_title");
      w.informative = l10n::localized("av_error_brokenMicrophone_text");
      w.settingsShown = true;
      break;
    case 4:
      w.message = l10n::localized("av_error_brokenSpeaker_title");
      w.informative = l10n::localized("av_error_brokenSpeaker_text");
      w.settingsShown = true;
      break;
    // Takes 0 and unknown codes alike: error 9 with one camera gives no warning, with no camera it
    // gives the camera alert.
    default:
      if (cameras > 0) return std::nullopt;
      w.message = l10n::localized("av_error_noCamera_title");
      w.informative = l10n::localized("av_error_noCamera_text");
  }
  // The order of the texts must match Response, whose values count up from 1000 by button index.
  w.buttons[0] = l10n::localized("dialog_cancel");
  w.buttons[1] = l10n::localized("dialog_ignore");
  w.buttons[2] = l10n::localized("dialog_openAvSettings_button");
  return w;
}
