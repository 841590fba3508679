#pragma once
// Pictures of avatar targets ("UID-<uid>" for a person, "ImConvId-<id>"
// for a group), shared by every avatar record of the target. When the
// core's avatar change sequence grows, the cache asks the core which
// avatars changed, reads their pictures on its serial queue
// "avatar-searchq" and tells the target's avatar records to refresh.
// Avatar records are held weakly. The maps are kept under one lock, as
// records read them from any thread while an update writes them. Records
// hold a file's path and version only; the decoded pictures are kept for
// the screens in AvatarPictures.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

// A target's picture: the core's file of it, and which reading of that
// file (each reading by the cache takes a new version; 0: not read yet).
struct AvatarDetails {
  std::string path;
  uint64_t version = 0;
  bool operator==(const AvatarDetails &other) const = default;
};

// What an avatar record does when its target's picture changed.
class AvatarCacheObserver {
 public:
  virtual ~AvatarCacheObserver() = default;
  virtual void refresh() = 0;
};

// One changed avatar as the core reports it; no path: no picture any more.
struct AvatarChange {
  std::string target;
  std::optional<std::string> path;
};

// How the cache reaches the core; called on the cache's queue.
class AvatarSource {
 public:
  virtual ~AvatarSource() = default;
  // A page of the avatars changed since the sequence; none on failure.
  virtual std::optional<std::vector<AvatarChange>> changed(int64_t sequence, int64_t start, int64_t count) = 0;
  // Tells the core the target's file could not be read.
  virtual void fileNotFound(const std::string &target) = 0;
};

class AvatarCache {
 public:
  static constexpr int64_t pageSize = 50;
  // A core that ignores "start" must not keep the update paging for ever.
  static constexpr size_t maxChanges = 10000;
  static constexpr int64_t maxFileBytes = 10 * 1024 * 1024;
  static constexpr int maxSide = 256;

  static AvatarCache &shared();
  // The process has shared(); tests make caches of their own.
  AvatarCache();
  AvatarCache(const AvatarCache &) = delete;
  AvatarCache &operator=(const AvatarCache &) = delete;

  // Where the core keeps the pictures; only files inside it are read. The
  // data folder's store/avatars until set.
  void setAvatarFolder(const std::string &folder);
  void setSource(std::shared_ptr<AvatarSource> source);

  // Main queue: a newer sequence starts an update and tells the screens.
  void update(int64_t changeSequence);
  int64_t changeSequence() const { return changeSequence_; }
  // Waits until every update queued so far has run.
  void drain();

  // Any thread; the cache never keeps the record alive.
  void addObserver(const std::shared_ptr<AvatarCacheObserver> &avatar, const std::string &target);
  std::optional<AvatarDetails> details(const std::string &target);
  // Sets (or, with none, drops) the target's picture without asking the
  // core; the target's avatars take it at their next refresh.
  void store(const std::string &target, std::optional<AvatarDetails> details);
  // The avatar records registered under the target that still exist.
  size_t observerCount(const std::string &target);
  // Listed entries of the target, gone records included until a pruning.
  size_t listedCount(const std::string &target);

 private:
  void updateAvatarCache(int64_t sequence);
  std::vector<AvatarChange> collect(AvatarSource &source, int64_t sequence);
  void prune();
  // Drops the target's entry and its decoded picture.
  void forget(const std::string &target);
  std::optional<AvatarDetails> load(const std::string &path);
  std::string folder();

  int64_t changeSequence_ = 0;  // main queue only
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<AvatarCacheObserver>>> observers_;
  std::unordered_map<std::string, AvatarDetails> cache_;
  std::shared_ptr<AvatarSource> source_;
  std::optional<std::string> folder_;
  size_t sweepAt_ = 256;
  SerialQueue searchQueue_{"avatar-searchq"};
};
