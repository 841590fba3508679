#include "phone/hollin/desktop/app/ecapi/commands/DeviceCommands.h"

std::optional<DNDTimed> DNDTimed::until(std::chrono::system_clock::time_point date,
                                        std::chrono::system_clock::time_point now) {
  if (date <= now) return std::nullopt;
  // Truncated toward zero; a date before 1970 would wrap, so it is refused.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
  if (date.time_since_epoch().count() < 0) return std::nullopt;
  return DNDTimed(static_cast<uint64_t>(seconds));
}
