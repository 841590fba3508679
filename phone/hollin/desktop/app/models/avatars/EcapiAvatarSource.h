#pragma once
// The avatar cache asks the core's local API which avatars changed, and
// tells it of files it could not read.

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

class EcapiAvatarSource : public AvatarSource {
 public:
  std::optional<std::vector<AvatarChange>> changed(int64_t sequence, int64_t start, int64_t count) override;
  void fileNotFound(const std::string &target) override;
};
