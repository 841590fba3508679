#pragma once
// Devices, presence and do-not-disturb. The user interface's own settings
// go out as SettingsSet (EcapiCommand.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

// A device by the unique id of the state document's device lists.
template <class Self>
class SelectDeviceCommand : public EcapiCommandRecord<Self> {
 public:
  SelectDeviceCommand(std::string id, std::string action) : actionName(std::move(action)), id(std::move(id)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "id", id); }
  std::string actionName;
  std::string id;
};

class SelectMicrophoneCommand : public SelectDeviceCommand<SelectMicrophoneCommand> {
 public:
  explicit SelectMicrophoneCommand(std::string id, std::string action = "ds_microphone_select")
      : SelectDeviceCommand(std::move(id), std::move(action)) {}
};

class SelectSpeakerCommand : public SelectDeviceCommand<SelectSpeakerCommand> {
 public:
  explicit SelectSpeakerCommand(std::string id, std::string action = "ds_speaker_select")
      : SelectDeviceCommand(std::move(id), std::move(action)) {}
};

class SelectCameraCommand : public SelectDeviceCommand<SelectCameraCommand> {
 public:
  explicit SelectCameraCommand(std::string id, std::string action = "ds_camera_select")
      : SelectDeviceCommand(std::move(id), std::move(action)) {}
};

// Keeps the audio devices open while "open" is true.
class ForceAudioCommand : public EcapiCommandRecord<ForceAudioCommand> {
 public:
  explicit ForceAudioCommand(bool open, std::string action = "ds_force_audio_open")
      : actionName(std::move(action)), open(open) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "open", open); }
  std::string actionName;
  bool open;
};

class SetMicGainCommand : public EcapiCommandRecord<SetMicGainCommand> {
 public:
  explicit SetMicGainCommand(int64_t gain, std::string action = "ds_set_mic_gain")
      : actionName(std::move(action)), gain(gain) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "gain", gain); }
  std::string actionName;
  int64_t gain;
};

// PHONE_STATUS values the activity check sends.
enum : uint32_t { PHONE_STATUS_INACTIVE = 1, PHONE_STATUS_ACTIVE = 3 };

class SetStatusCommand : public EcapiCommandRecord<SetStatusCommand> {
 public:
  explicit SetStatusCommand(uint32_t status, std::string action = "set_status")
      : actionName(std::move(action)), status(status) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "status", status); }
  std::string actionName;
  uint32_t status;  // PHONE_STATUS
};

// Do-not-disturb until "end", whole seconds since 1970.
class DNDTimed : public EcapiCommandRecord<DNDTimed> {
 public:
  explicit DNDTimed(uint64_t end, std::string action = "dnd_timed") : actionName(std::move(action)), end(end) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "end", end); }
  // The record for a date later than now, its fraction of a second cut
  // off; none for a date not after now (nor before 1970).
  static std::optional<DNDTimed> until(std::chrono::system_clock::time_point date,
                                       std::chrono::system_clock::time_point now);
  std::string actionName;
  uint64_t end;
};

class DNDOff : public ActionOnlyCommand<DNDOff> {
 public:
  explicit DNDOff(std::string action = "dnd_off") : ActionOnlyCommand(std::move(action)) {}
};

// Uploads the core's logs, or those of an attached video device when there
// is one; the core's "debug_upload". No screen builds it.
class UploadLogsCommand : public ActionOnlyCommand<UploadLogsCommand> {
 public:
  explicit UploadLogsCommand(std::string action = "debug_upload") : ActionOnlyCommand(std::move(action)) {}
};
