/*
 * Maps a layout number to its log word; 0 or 7, which have none, give their digits.
 */
#include "phone/hollin/desktop/app/ecapi/commands/VideoLayoutName.h"

std::string videoLayoutDescription(uint32_t layout) {
  switch (layout) {
    case 1: return "self";
    case 2: return "video";
    case 3: return "local";
    case 4: return "shared";
    default: return std::to_string(layout);
  }
}
