#pragma once
// The avatar cache as the avatar records see it: avatars register under
// their target and ask for the target's picture. This one does not fetch
// pictures yet; it keeps the registrations (weakly, as the cache does), so
// that records built now are known to it later, and the pictures given to
// store().

#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Avatar;

// A target's picture: the core's file of it.
struct AvatarDetails {
  std::string path;
  bool operator==(const AvatarDetails &other) const { return path == other.path; }
};

class AvatarCache {
 public:
  static AvatarCache &shared();
  // Any thread; the cache never keeps the avatar alive.
  void addObserver(const std::shared_ptr<Avatar> &avatar, const std::string &target);
  std::optional<AvatarDetails> details(const std::string &target);
  // Sets (or, with none, drops) the target's picture, as an update does for
  // one changed avatar; the target's avatars take it at their next refresh.
  void store(const std::string &target, std::optional<AvatarDetails> details);
  // The avatars registered under the target that still exist.
  size_t observerCount(const std::string &target);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<Avatar>>> observers_;
  std::unordered_map<std::string, AvatarDetails> cache_;
  size_t sweepAt_ = 256;
};
