#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

#include <algorithm>

AvatarCache &AvatarCache::shared() {
  // Never destroyed: avatars may be made while the process ends.
  static AvatarCache *cache = new AvatarCache;
  return *cache;
}

void AvatarCache::addObserver(const std::shared_ptr<Avatar> &avatar, const std::string &target) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::weak_ptr<Avatar>> &list = observers_[target];
  // Every state document makes new avatars: forget the ones gone since.
  list.erase(std::remove_if(list.begin(), list.end(), [](const std::weak_ptr<Avatar> &w) { return w.expired(); }),
             list.end());
  list.push_back(avatar);
  // Targets whose avatars are all gone are forgotten now and then, so that
  // the map follows the avatars that exist.
  if (observers_.size() >= sweepAt_) {
    for (auto it = observers_.begin(); it != observers_.end();) {
      auto &l = it->second;
      l.erase(std::remove_if(l.begin(), l.end(), [](const std::weak_ptr<Avatar> &w) { return w.expired(); }), l.end());
      it = l.empty() ? observers_.erase(it) : std::next(it);
    }
    sweepAt_ = std::max<size_t>(256, observers_.size() * 2);
  }
}

std::optional<AvatarDetails> AvatarCache::details(const std::string &target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache_.find(target);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void AvatarCache::store(const std::string &target, std::optional<AvatarDetails> details) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (details) cache_[target] = std::move(*details);
  else cache_.erase(target);
}

size_t AvatarCache::observerCount(const std::string &target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = observers_.find(target);
  if (it == observers_.end()) return 0;
  return static_cast<size_t>(
      std::count_if(it->second.begin(), it->second.end(), [](const std::weak_ptr<Avatar> &w) { return !w.expired(); }));
}
