// Classing a camera by its name and identifier.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "codecs/io/device/camera.h"

// The three text fields must sit at the same offsets in both structs; moving one of them in just
// one struct stops the build here.
static_assert(offsetof(camera_device_t, name) == offsetof(device_entry_t, name));
static_assert(offsetof(camera_device_t, model) == offsetof(device_entry_t, model));
static_assert(offsetof(camera_device_t, id) == offsetof(device_entry_t, id));

namespace {

const char *const camera_blacklist_table[] = {
    "CyberLink Webcam Filter",
    "CyberLink Webcam Splitter",
    "screen-capture-recorder",
};

bool begins(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool contains(const char *text, const char *part) { return strstr(text, part) != nullptr; }

}  // namespace

// The entry has to start the name, so "CyberLink Webcam Splitter 2" is caught and "A CyberLink
// Webcam Filter" is not.
bool camera_is_blacklisted(const char *name, const char *) {
  if (name == nullptr) return false;
  for (const char *entry : camera_blacklist_table)
    if (begins(name, entry)) return true;
  return false;
}

// Entries of kPrefixes must start the name, while those of kParts may stand anywhere in it: "My
// Built-in iSight" fails the first loop and passes the second. A null name counts as not
// integrated.
bool camera_is_integrated(const char *name, const char *) {
  if (name == nullptr) return false;
  static const char *const kPrefixes[] = {"Integrated", "Built-in", "Ingebouwde"};
  static const char *const kParts[] = {"FaceTime Camera (Built-in)",
                                       "FaceTime HD Camera (Built-in)", "Built-in iSight",
                                       "(Built-in)"};
  for (const char *p : kPrefixes)
    if (begins(name, p)) return true;
  for (const char *p : kParts)
    if (contains(name, p)) return true;
  return false;
}

bool camera_is_preferred(const char *name, const char *model) {
  static const char *const kNames[] = {"LifeCam Cinema",
                                       "LifeCam Studio",
                                       "Logitech C920",
                                       "Logitech C910",
                                       "Logicool HD Pro Webcam C910",
                                       "Logicool HD Pro Webcam C920"};
  if (name != nullptr)
    for (const char *p : kNames)
      if (contains(name, p)) return true;
  if (model == nullptr) return false;
  // 1133 and 2093 are 0x046d and 0x082d in decimal, the same pair that is looked for in hex below.
  if (contains(model, "UVC Camera VendorID_1133 ProductID_2093")) return true;
  // Just the last eight characters are searched, so the ids must end the text:
  // "0x14200000046d082d" matches and "046d082dX" does not.
  const size_t n = strlen(model);
  return contains(n > 8 ? model + n - 8 : model, "046d082d");
}

bool camera_is_excessive(const char *, const char *) { return false; }

void camera_log_device(int index, const camera_device_t *camera) {
  const camera_capability_t &c = camera->caps;
  char saved[256];
  // The prefix is saved before it is cleared and put back after the line is logged, so the line
  // starts bare and the caller's prefix survives.
  debug_prefix_get(saved, sizeof saved);
  debug_prefix_set("");
  QZ_INFO(DEBUG_TAG, "video_device_capture_%d: %s%s%s%s%s%s%s", index, camera->name,
          c.unusable ? " (error)" : "", c.blacklisted ? " (blacklisted)" : "",
          c.excessive ? " (excessive)" : "", c.in_use ? " (in use)" : "",
          c.integrated ? " (integrated)" : "", c.preferred ? " (preferred)" : "");
  debug_prefix_set(saved);
}
