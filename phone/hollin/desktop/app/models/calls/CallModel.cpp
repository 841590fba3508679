/*
 * Keeps the screens' copy of the core's call list. Making a model first sees to it that the video
 * engine has been started, and ends the process if that failed. After that, a newer calls part
 * replaces the whole list with fresh records, raises updated, and then sets the active call, which
 * raises its own event when the id differs.
 */
#include "phone/hollin/desktop/app/models/calls/CallModel.h"

#include <cstdlib>
#include <mutex>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/media/softphone_video/softphone_video.h"

namespace {

bool startEngineOnce(const CallModel::VideoEngineStart &start) {
  // The engine lives for the process; later models find it running.
  static std::once_flag once;
  static bool started = false;
  // A later model's start function is not run; that model gets the first run's result.
  std::call_once(once, [&] { started = start(); });
  return started;
}

}  // namespace

CallModel::CallModel() : CallModel([] { return softphone_video_create(2048, 2048); }) {}

CallModel::CallModel(const VideoEngineStart &start) {
  if (startEngineOnce(start)) {
    logInfo("VIDEO", "init()", "softphone_video_create success");
    return;
  }
  logError("VIDEO", "init()", "FATAL ERROR: softphone_video_create failed");
  // abort() runs no destructors or exit handlers, so the log is flushed by hand first.
  Logger::shared().flush();
  abort();
}

void CallModel::setActiveCallId(std::optional<uint32_t> id) {
  if (id == activeCallId_) return;
  activeCallId_ = id;
  propertyChanged.raise(CallProperties::activeCallChanged);
}

void CallModel::consumeState(const State::Calls &state) {
  // counter starts at -1, so a first part numbered 0 is taken. An equal or lower number is dropped
  // whole, its active call included.
  if (counter >= state.counter) return;
  counter = state.counter;
  logInfo("MODEL", "consumeState",
          "Call state " + std::to_string(state.counter) + ": " + std::to_string(state.list.size()) + " calls in state");
  std::vector<std::shared_ptr<const CallInfo>> built;
  built.reserve(state.list.size());
  for (const State::Calls::Call &call : state.list) built.push_back(std::make_shared<const CallInfo>(call));
  calls = std::move(built);
  // The switchboard takes the new list before it hears of a new active call.
  propertyChanged.raise(CallProperties::updated);
  setActiveCallId(state.activeCall);
  initialised = true;
}
