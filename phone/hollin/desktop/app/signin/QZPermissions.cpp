#include "phone/hollin/desktop/app/signin/QZPermissions.h"

#include <mutex>

namespace {
std::mutex lock;
std::shared_ptr<QZPermissions> &current() {
  static std::shared_ptr<QZPermissions> permissions = std::make_shared<QZPermissions>();
  return permissions;
}
}  // namespace

QZPermissions &QZPermissions::shared() {
  std::lock_guard<std::mutex> guard(lock);
  return *current();
}

void QZPermissions::replaceShared(std::shared_ptr<QZPermissions> permissions) {
  std::lock_guard<std::mutex> guard(lock);
  current() = permissions ? std::move(permissions) : std::make_shared<QZPermissions>();
}

std::string QZPermissions::permissionStatus(MediaType) { return "allow"; }

void QZPermissions::canInitiateCall(std::function<void(bool)> then) { then(true); }
