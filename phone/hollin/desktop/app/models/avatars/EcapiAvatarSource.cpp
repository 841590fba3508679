/*
 * Implements the cache's source over two local API requests, moving each reply's targets and paths
 * into the cache's own type.
 */
#include "phone/hollin/desktop/app/models/avatars/EcapiAvatarSource.h"

#include "phone/hollin/desktop/app/ecapi/commands/AttachmentCommands.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

std::optional<std::vector<AvatarChange>> EcapiAvatarSource::changed(int64_t sequence, int64_t start, int64_t count) {
  std::optional<IMAvatars> page = ImAvatarsRequest(sequence, start, count).send();
  // No value means the request failed; an empty list is a valid page without changes, so the two
  // stay distinct.
  if (!page) return std::nullopt;
  std::vector<AvatarChange> out;
  out.reserve(page->results.size());
  for (IMAvatars::Avatar &a : page->results) out.push_back({std::move(a.target), std::move(a.path)});
  return out;
}

void EcapiAvatarSource::fileNotFound(const std::string &target) { AvatarNotFoundCommand(target).send(); }
