#include "phone/hollin/desktop/app/view/calling/DisplayAwake.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

DisplayAwake &DisplayAwake::installed() {
  static DisplayAwake hook;
  return hook;
}

void DisplayAwake::preventSleep(QObject *sender, const std::string &reason) {
  if (installed().prevent) installed().prevent(sender, reason);
  else logWarning("VIEW", "preventDisplaySleep", "No display-awake service for: " + reason);
}

void DisplayAwake::allowSleep(QObject *sender) {
  if (installed().allow) installed().allow(sender);
}
