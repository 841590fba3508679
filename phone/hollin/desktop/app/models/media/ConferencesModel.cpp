/*
 * Replaces the whole meeting list for each newer part and raises the change even when the list is
 * the same.
 */
#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"

#include "phone/hollin/desktop/app/logger/Logger.h"

void ConferencesModel::consumeState(const State::ScheduledConferences &conferences) {
  if (counter >= conferences.counter) return;
  knownConferences = conferences.list;
  propertyChanged.raise(ConferenceProperties::Conferences);
  logInfo("MODEL", "consumeState",
          "Conferences state updating: " + std::to_string(knownConferences.size()) + " conferences");
  // Handlers of the raise above run while the old counter is still in place.
  counter = conferences.counter;
  initialised = true;
}

void ConferencesModel::reset() {
  knownConferences.clear();
  propertyChanged.raise(ConferenceProperties::Conferences);
}
