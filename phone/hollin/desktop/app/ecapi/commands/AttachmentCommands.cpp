#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"

#include <cmath>
#include <cstdint>

JsonBuilder AttachmentSendCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "convid", convid);
  dict.set("path", path);
  dict.set("attachment_meta", attachmentMeta);
  dict.set("message", message);
  return dict;
}

namespace {

// lround rounds halves away from zero (Qt's qRound does not for negative
// halves); a value out of range would be undefined, so it is pinned.
int64_t whole(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::llround(v));
}

}  // namespace

JsonBuilder CropRect::toDict() const {
  JsonBuilder dict;
  dict.set("x", whole(x));
  dict.set("y", whole(y));
  dict.set("w", whole(width));
  dict.set("h", whole(height));
  return dict;
}

JsonBuilder AccountSetAvatarCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "path", path);
  dict.set("crop", crop.toDict());
  return dict;
}
