#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/avatarcache/AvatarPictures.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

bool expired(const std::weak_ptr<AvatarCacheObserver> &w) { return w.expired(); }

// The real path of a name, none when it does not resolve.
std::optional<std::string> realPath(const std::string &name) {
  char *real = realpath(name.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  free(real);
  return out;
}

}  // namespace

AvatarCache &AvatarCache::shared() {
  // Never destroyed: avatars may be made while the process ends.
  static AvatarCache *cache = new AvatarCache;
  return *cache;
}

AvatarCache::AvatarCache() = default;

void AvatarCache::setAvatarFolder(const std::string &folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_ = folder;
}

void AvatarCache::setSource(std::shared_ptr<AvatarSource> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  source_ = std::move(source);
}

std::string AvatarCache::folder() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (folder_) return *folder_;
  }
  path base;
  char text[PATH_CHARS * 4] = "";
  if (!path_init_base_dir(&base) || !path_cstr(&base, text, sizeof text)) return "";
  std::string out(text);
  if (!out.empty() && out.back() != '/') out += '/';
  return out + "store/avatars";
}

void AvatarCache::update(int64_t changeSequence) {
  if (changeSequence_ >= changeSequence) return;
  const int64_t previous = changeSequence_;
  searchQueue_.async([this, previous] { updateAvatarCache(previous); });
  changeSequence_ = changeSequence;
  // Told without waiting for the pictures: the page asks for them itself.
  MainQueue::shared().async([] { broadcast(Broadcasts::avatarSeqChanged()); });
}

void AvatarCache::drain() { searchQueue_.drain(); }

std::vector<AvatarChange> AvatarCache::collect(AvatarSource &source, int64_t sequence) {
  std::vector<AvatarChange> changes;
  std::set<std::string> seen;
  int64_t start = 0;
  for (;;) {
    std::optional<std::vector<AvatarChange>> page = source.changed(sequence, start, pageSize);
    if (!page) {
      logError("MODEL", "updateAvatarCache(sequence:)", "Received no data from im_avatars request");
      break;
    }
    if (page->empty()) break;
    size_t added = 0;
    for (AvatarChange &change : *page) {
      if (!seen.insert(change.target).second) continue;
      changes.push_back(std::move(change));
      added++;
    }
    if (added == 0) {
      logWarning("MODEL", "updateAvatarCache(sequence:)",
                 "im_avatars page at " + std::to_string(start) + " brought no new avatar; stopping");
      break;
    }
    if (changes.size() >= maxChanges) {
      logWarning("MODEL", "updateAvatarCache(sequence:)",
                 "Stopping im_avatars paging at " + std::to_string(changes.size()) + " avatars");
      break;
    }
    start += pageSize;
  }
  return changes;
}

void AvatarCache::prune() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[target, list] : observers_) list.erase(std::remove_if(list.begin(), list.end(), expired), list.end());
}

std::optional<AvatarDetails> AvatarCache::load(const std::string &name) {
  // The name comes from the core, the picture from another user: read only
  // regular files that really lie in the core's avatar folder.
  std::optional<std::string> root = realPath(folder());
  std::optional<std::string> real = realPath(name);
  std::string why;
  if (!root || !real || real->compare(0, root->size() + 1, *root + "/") != 0) {
    why = "not inside the avatar folder";
  } else {
    struct stat st {};
    if (stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a regular file";
    } else {
      // Read here, off the GUI thread, so that a screen finds it decoded.
      if (std::optional<AvatarDetails> read = AvatarPictures::shared().load(name, *real, &why)) return read;
    }
  }
  logWarning("MODEL", "updateAvatarCache(sequence:)", "Avatar picture " + clipForLog(name) + " unusable: " + why);
  return std::nullopt;
}

void AvatarCache::updateAvatarCache(int64_t sequence) {
  std::shared_ptr<AvatarSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = source_;
  }
  std::vector<AvatarChange> changes;
  if (source) changes = collect(*source, sequence);
  prune();
  for (const AvatarChange &change : changes) {
    if (change.path) {
      std::optional<AvatarDetails> loaded = load(*change.path);
      if (!loaded) {
        // The core fetches it again; the avatars keep what they show.
        std::string target = change.target;
        globalQueue(DispatchQos::userInitiated).async([source, target] { source->fileNotFound(target); });
        forget(change.target);
        continue;
      }
      std::optional<std::string> moved;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        AvatarDetails &entry = cache_[change.target];
        if (!entry.path.empty() && entry.path != loaded->path) moved = entry.path;
        entry = std::move(*loaded);
      }
      if (moved) AvatarPictures::shared().drop(*moved);
    } else {
      forget(change.target);
    }
    std::vector<std::shared_ptr<AvatarCacheObserver>> living;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = observers_.find(change.target);
      if (it != observers_.end())
        for (const auto &w : it->second)
          if (auto a = w.lock()) living.push_back(std::move(a));
    }
    // Outside the lock: a refresh reads its entry again.
    for (const auto &avatar : living) avatar->refresh();
  }
}

void AvatarCache::forget(const std::string &target) {
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(target);
    if (it == cache_.end()) return;
    path = std::move(it->second.path);
    cache_.erase(it);
  }
  AvatarPictures::shared().drop(*path);
}

void AvatarCache::addObserver(const std::shared_ptr<AvatarCacheObserver> &avatar, const std::string &target) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every state document makes new records for the same people, so a
  // target's list is pruned before it grows: it stays within twice the
  // records alive, however long no update comes.
  auto &list = observers_[target];
  if (list.size() == list.capacity()) list.erase(std::remove_if(list.begin(), list.end(), expired), list.end());
  list.push_back(avatar);
  // Targets whose records are all gone are forgotten now and then, so that
  // the map follows the records that exist between updates too.
  if (observers_.size() >= sweepAt_) {
    for (auto it = observers_.begin(); it != observers_.end();) {
      auto &l = it->second;
      l.erase(std::remove_if(l.begin(), l.end(), expired), l.end());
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
  return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                           [](const std::weak_ptr<AvatarCacheObserver> &w) { return !w.expired(); }));
}

size_t AvatarCache::listedCount(const std::string &target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = observers_.find(target);
  return it == observers_.end() ? 0 : it->second.size();
}
