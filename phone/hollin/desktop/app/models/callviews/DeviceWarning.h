#pragma once
// The alert of the call-start gate for a missing or broken device: three
// buttons (cancel, ignore, the audio and video settings), the third shown
// only where the settings can mend the fault. The screen's edge runs it
// modally; the answer is 1000 plus the index of the clicked button.

#include <QString>
#include <functional>
#include <optional>

struct DeviceWarning {
  QString message;
  QString informative;
  QString buttons[3];
  bool settingsShown = false;

  enum Response { cancel = 1000, ignore = 1001, settings = 1002 };

  // The warning for an audio error and camera count; nothing when the call
  // may go ahead without asking.
  static std::optional<DeviceWarning> forDevices(uint32_t audioError, size_t cameras);
};

// Shows the warning and waits for the user's answer. Main queue.
using DeviceWarningRunner = std::function<int(const DeviceWarning &)>;
