#pragma once
// The user interface's copy of the core's call list: one call record per
// call of each newer calls part, and the call the core calls active.
// Making the model starts the process's video engine, once.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/calls/CallInfo.h"
#include "phone/hollin/desktop/app/models/events/Event.h"

class CallModel {
 public:
  enum class CallProperties { updated = 0, activeCallChanged = 1 };
  // What starts the video engine; true when it runs.
  using VideoEngineStart = std::function<bool()>;

  // Starts the engine of the process (the first model only); a failure to
  // start it ends the process, as there is no call without video.
  CallModel();
  // Tests start an engine of their own.
  explicit CallModel(const VideoEngineStart &start);

  Event<CallProperties> propertyChanged;
  bool initialised = false;
  int64_t counter = -1;
  std::vector<std::shared_ptr<const CallInfo>> calls;

  const std::optional<uint32_t> &activeCallId() const { return activeCallId_; }
  void setActiveCallId(std::optional<uint32_t> id);

  void consumeState(const State::Calls &state);

 private:
  std::optional<uint32_t> activeCallId_;
};
