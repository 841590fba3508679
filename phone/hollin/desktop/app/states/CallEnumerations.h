#pragma once
// The values of the core's call enumerations that the interface acts on.
// Records keep the core's raw numbers (a value the interface does not know
// is carried, not refused); code compares them with these names.

#include <cstdint>

// ECAPI_CALL_STATE of a call or a participant.
namespace CallState {
constexpr uint32_t dialling = 1, waitingForFarEnd = 2, ringing = 3, inCall = 4, held = 5, ended = 6,
                   settingUp = 7;
}

// ECAPI_CALL_CLASSIFICATION.
namespace CallClassification {
constexpr uint32_t ordinary = 0, conference = 1, addingToConference = 2, transferring = 3, townHall = 4;
}

// ECAPI_RECORDING_STATE.
namespace RecordingState {
constexpr uint32_t notPossible = 0, possible = 1, recording = 2;
}

// CALL_FEATURE_AVAILABILITY, of video and of screen content.
namespace FeatureAvailability {
constexpr uint32_t unknown = 0, notAvailable = 1, available = 2, enabled = 3, likely = 4, hidden = 5, enabling = 6;
}

// A participant's conference state.
namespace ConferenceState {
constexpr uint32_t null = 0, none = 1, conference = 2, muted = 3, left = 4, transfer = 5;
}

// SCHEDULED_CONF_STATE, of a meeting and of its notification.
enum ScheduledConferenceState : uint32_t {
  SCHEDULED_CONF_NORMAL = 1,
  SCHEDULED_CONF_SOON = 2,
  SCHEDULED_CONF_NOW = 3,
  SCHEDULED_CONF_NOW_QUIET = 4,
  SCHEDULED_CONF_ENDED = 5,
};
