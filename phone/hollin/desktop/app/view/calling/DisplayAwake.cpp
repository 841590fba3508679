/*
 * Passes each request on to its wired function; an unwired prevent logs a warning, an unwired
 * allow does nothing.
 */
#include "phone/hollin/desktop/app/view/calling/DisplayAwake.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

void DisplayAwake::preventSleep(QObject *sender, const std::string &reason) const {
  if (prevent) prevent(sender, reason);
  else logWarning("VIEW", "preventDisplaySleep", "No display-awake service for: " + reason);
}

void DisplayAwake::allowSleep(QObject *sender) const {
  if (allow) allow(sender);
}
