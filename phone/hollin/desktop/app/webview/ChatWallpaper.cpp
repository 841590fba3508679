/*
 * Fetches the stored wallpaper choice from the core as text and turns it into a number, falling
 * back to 0.
 */
#include "phone/hollin/desktop/app/webview/ChatWallpaper.h"

#include <charconv>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

uint32_t ChatWallpaper::readSetting() {
  std::optional<std::string> reply = SettingsGet(ECAPI_SETTING_CHAT_WALLPAPER).send();
  if (!reply) {
    logInfo("VIEW", "getPreferredWallpaper()", "WALLPAPER: No stored key for ECAPI_SETTING_CHAT_WALLPAPER");
    return 0;
  }
  uint32_t value = 0;
  const char *end = reply->data() + reply->size();
  auto [ptr, ec] = std::from_chars(reply->data(), end, value);
  // The whole reply must be digits that fit 32 bits: "1" gives 1, while "1 " stops before the end
  // and "4294967296" overflows, so both give 0.
  if (reply->empty() || ec != std::errc() || ptr != end) {
    logError("VIEW", "getPreferredWallpaper()",
             "WALLPAPER: Couldn't parse " + clipForLog(*reply) + " from ECAPI_SETTING_CHAT_WALLPAPER as UInt32");
    return 0;
  }
  return value;
}
