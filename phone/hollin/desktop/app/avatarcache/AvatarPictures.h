#pragma once
// The decoded pictures behind the avatar cache's files, for the screens
// that draw them. The cache reads each file once, on its own queue and
// within the bounded reader's limits, and keeps the picture here under its
// path with the version it gave the reading; a screen asks by the details
// its avatar record holds.

#include <QImage>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"

class AvatarPictures {
 public:
  static AvatarPictures &shared();

  // Reads the file at `real` (the resolved form of `path`) and keeps its
  // picture under `path` with a new version; none, with the reason in
  // *why, when it does not read.
  std::optional<AvatarDetails> load(const std::string &path, const std::string &real, std::string *why);
  // The picture of the details; one not kept (details stored without the
  // cache reading them) is read now within the same limits. A null image
  // when the file does not read.
  QImage picture(const AvatarDetails &details);
  void drop(const std::string &path);

 private:
  struct Entry {
    uint64_t version = 0;
    QImage image;
  };
  static std::optional<QImage> read(const std::string &path, std::string *why);
  std::mutex mutex_;
  uint64_t lastVersion_ = 0;
  std::unordered_map<std::string, Entry> pictures_;
};
