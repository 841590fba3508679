// The endpoint's lights. A desktop has no LED back end: every entry is
// disabled, so switching one fails and the brightness is only kept.
#include "phone/common/controller/controller_leds.h"

#include "base/qzc/debug/debug.h"
#include "phone/common/controller/controller.h"
#include "phone/common/controller/small/controller_small.h"

namespace {

struct led {
  uint32_t id;
  const char *name;
  bool enabled;
};

led leds[] = {
    {0, "backlight brightness", false}, {1, "handsfree led", false}, {2, "headset led", false},
    {3, "audio mute led", false},       {4, "video mute led", false}, {5, "volume led", false},
    {6, "home led", false},             {7, "message led", false},    {8, "keypad led", false},
    {9, "new call led", false},         {10, "end call led", false},  {11, "speed dial 1", false},
    {12, "speed dial 2", false},        {13, "speed dial 3", false},  {14, "speed dial 4", false},
    {15, "speed dial 5", false},        {16, "scheduled conference", false},
};

uint32_t brightness = 0;

// Without a back end nothing can be switched.
bool backend_set(const led &, uint32_t) { return false; }

}  // namespace

void controller_leds_create() {}

bool controller_leds_toggle(uint32_t id, bool on) {
  for (const led &l : leds) {
    if (l.id != id) continue;
    if (!l.enabled) return false;
    bool ok = backend_set(l, on ? 1 : 0);
    if (!ok) QZ_WARN(DEBUG_PHONE, "-> Failed to turn %s %s", on ? "on" : "off", l.name);
    return ok;
  }
  return false;
}

void controller_leds_set_backlight_brightness(uint32_t percent) {
  if (percent == brightness) return;
  brightness = percent;
  if (!leds[0].enabled) return;
  uint32_t level = (percent * percent / 100 + 27) | 0x80;
  if (!backend_set(leds[0], level))
    QZ_WARN(DEBUG_PHONE, "-> Failed to set brightness of %s (brightness=%i)", leds[0].name, static_cast<int>(percent));
}

int32_t controller_leds_get_brightness(bool flag) { return flag ? -1 : static_cast<int32_t>(brightness); }

int64_t controller_leds_get_next_update_time() { return 0; }
