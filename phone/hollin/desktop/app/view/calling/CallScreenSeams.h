#pragma once
// What the call screens are given by whoever makes them: the program gives
// the desktop's display-awake service and the shell's permissions, tests
// their own recorder, clock and search.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/DisplayAwake.h"
#include "phone/hollin/desktop/app/view/calling/VideoGl.h"

class LocalPreview;

// The add-participant panel's search for callable entries; none: no answer.
using AudioLevels = std::function<void(int32_t levels[3])>;
using CallableSearch = std::function<std::optional<std::vector<SearchResults::Result>>(const std::string &text)>;

struct CallScreenSeams {
  DisplayAwake displayAwake;
  // Milliseconds of a monotonic clock, for the call's time; empty: the
  // process's own.
  std::function<int64_t()> clock;
  // Empty: the core's "search_callable".
  CallableSearch searchCallable;
  // What the add-participant results' invite tip opens; none: nothing.
  std::function<void()> inviteSheet;
  // The engine's three audio levels, which the microphone meter reads;
  // empty: the engine's own.
  AudioLevels audioLevels;
  // The local preview the incoming-call windows share, which outlives
  // them; none: the engine's.
  LocalPreview *preview = nullptr;
  // Where the call chat's links open; the desktop unless given.
  UrlOpener links;
  // Asked for the camera and the microphone; none: the desktop's.
  std::shared_ptr<QZPermissions> permissions;
  // What the video layers may draw with.
  VideoGl videoGl = VideoGl::hardware;
};
