/*
 * Keeps decoded pictures in a map by path, under a mutex that is not held while a file is read.
 * Loading stores each reading under a fresh version. A request gets the kept image only when path
 * and version both match; otherwise the file is read on the caller's thread and the result kept.
 */
#include "phone/hollin/desktop/app/avatarcache/AvatarPictures.h"

#include "phone/hollin/desktop/app/images/BoundedImageReader.h"

AvatarPictures &AvatarPictures::shared() {
  // Never destroyed, as the cache that fills it.
  static AvatarPictures *pictures = new AvatarPictures;
  return *pictures;
}

std::optional<QImage> AvatarPictures::read(const std::string &path, std::string *why) {
  return BoundedImageReader::read(QString::fromStdString(path), {AvatarCache::maxFileBytes, AvatarCache::maxSide}, why);
}

std::optional<AvatarDetails> AvatarPictures::load(const std::string &path, const std::string &real, std::string *why) {
  std::optional<QImage> image = read(real, why);
  if (!image) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  // The first reading gets 1, as 0 stands for details not read yet.
  const uint64_t version = ++lastVersion_;
  // Keyed by the given path, not the resolved one, because the returned details carry that path
  // for the later lookup.
  pictures_[path] = Entry{version, std::move(*image)};
  return AvatarDetails{path, version};
}

QImage AvatarPictures::picture(const AvatarDetails &details) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pictures_.find(details.path);
    if (it != pictures_.end() && it->second.version == details.version) return it->second.image;
  }
  // Kept too when it does not read, so that a redraw does not read again.
  QImage image = read(details.path, nullptr).value_or(QImage());
  std::lock_guard<std::mutex> lock(mutex_);
  pictures_[details.path] = Entry{details.version, image};
  return image;
}

void AvatarPictures::drop(const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  pictures_.erase(path);
}
