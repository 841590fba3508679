/*
 * Delivers named notifications to registered observers through lists that are copied on every
 * change. addObserver and remove swap in a new list under the mutex, while deliver takes the
 * current list under the same mutex and calls the observers after letting it go. The token
 * returned by addObserver ends the registration through remove. Names become small numbers in a
 * table shared by the whole process, and the numbers are the keys of the lists.
 */
#include "phone/hollin/desktop/app/models/events/Broadcast.h"

#include <atomic>
#include <deque>

#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {

// An id is the index of its text in texts, so both members change together under the mutex and no
// text is removed.
struct Interned {
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> ids;
  // A deque keeps the texts where they are while it grows.
  std::deque<std::string> texts;
};

Interned &interned() {
  // Not destroyed at exit, so names still work in the destructors of static objects.
  static Interned *names = new Interned;
  return *names;
}

}  // namespace

NotificationName::NotificationName(std::string_view text) {
  Interned &names = interned();
  std::lock_guard<std::mutex> lock(names.mutex);
  // The next free index is offered as the id, and emplace ignores it when the text is known: the
  // first text gets 0, a second 1, and the first one again still 0.
  auto [it, added] = names.ids.emplace(std::string(text), static_cast<uint32_t>(names.texts.size()));
  if (added) names.texts.emplace_back(text);
  id_ = it->second;
}

// The reference outlives the lock, which holds because texts only grows at its end and a deque
// then leaves its elements in place.
const std::string &NotificationName::text() const {
  Interned &names = interned();
  std::lock_guard<std::mutex> lock(names.mutex);
  return names.texts[id_];
}

struct ObserverToken::Observer {
  uint32_t name = 0;
  const void *sender = nullptr;
  std::function<void(const Notification &)> callback;
  // Cleared when the token goes, so a post that took the observer before
  // no longer calls it.
  std::atomic<bool> live{true};
};

ObserverToken::~ObserverToken() { reset(); }

ObserverToken::ObserverToken(ObserverToken &&other) noexcept
    : centre_(other.centre_), observer_(std::move(other.observer_)) {
  other.centre_ = nullptr;
}

ObserverToken &ObserverToken::operator=(ObserverToken &&other) noexcept {
  // Without this check, assigning a token to itself would unregister its own observer.
  if (this != &other) {
    reset();
    centre_ = other.centre_;
    observer_ = std::move(other.observer_);
    other.centre_ = nullptr;
  }
  return *this;
}

// Can be called again without effect, as the first call clears both members.
void ObserverToken::reset() {
  if (centre_ && observer_) centre_->remove(observer_);
  centre_ = nullptr;
  observer_.reset();
}

NotificationCenter &NotificationCenter::defaultCenter() {
  // Never destroyed: tokens of objects that outlive main may still drop.
  static NotificationCenter *centre = new NotificationCenter;
  return *centre;
}

ObserverToken NotificationCenter::addObserver(const NotificationName &name, const void *sender,
                                              std::function<void(const Notification &)> callback) {
  auto observer = std::make_shared<ObserverToken::Observer>();
  observer->name = name.id();
  observer->sender = sender;
  observer->callback = std::move(callback);
  std::lock_guard<std::mutex> lock(mutex_);
  auto &list = observers_[name.id()];
  // A post under way keeps the old list, so an observer added by a callback is first heard at the
  // next post of that name.
  auto copy = list ? std::make_shared<std::vector<std::shared_ptr<ObserverToken::Observer>>>(*list)
                   : std::make_shared<std::vector<std::shared_ptr<ObserverToken::Observer>>>();
  copy->push_back(observer);
  list = std::move(copy);
  return ObserverToken(this, observer);
}

void NotificationCenter::remove(const std::shared_ptr<ObserverToken::Observer> &observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer->live = false;
  auto it = observers_.find(observer->name);
  if (it == observers_.end() || !it->second) return;
  auto copy = std::make_shared<std::vector<std::shared_ptr<ObserverToken::Observer>>>();
  copy->reserve(it->second->size());
  for (const auto &o : *it->second)
    if (o != observer) copy->push_back(o);
  it->second = std::move(copy);
}

void NotificationCenter::post(const NotificationName &name, const void *sender) {
  deliver(Notification{name, sender});
}

// The mutex is free during the callbacks, so one may post, add an observer or drop a token without
// locking it twice. The snapshot also keeps each observer alive if its own callback drops its
// token.
void NotificationCenter::deliver(const Notification &notification) {
  const NotificationName &name = notification.name;
  const void *sender = notification.sender;
  std::shared_ptr<std::vector<std::shared_ptr<ObserverToken::Observer>>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = observers_.find(name.id());
    if (it == observers_.end()) return;
    snapshot = it->second;
  }
  if (!snapshot) return;
  for (const auto &observer : *snapshot) {
    // Senders are compared by address alone. A post with a null sender reaches only the observers
    // that named no sender.
    if (observer->sender && observer->sender != sender) continue;
    if (!observer->live) continue;
    observer->callback(notification);
  }
}

// Counts observers of the name whichever sender they chose; a name without a list gives 0.
size_t NotificationCenter::observerCount(const NotificationName &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = observers_.find(name.id());
  return it == observers_.end() || !it->second ? 0 : it->second->size();
}

void logBroadcast(const NotificationName &name, bool withInfo) {
  logInfo("VIEWMODEL", withInfo ? "broadcast(_:with:)" : "broadcast", "Broadcasting " + name.text());
}

void broadcast(const NotificationName &name) { broadcastFrom(nullptr, name); }

void broadcastFrom(const void *sender, const NotificationName &name) {
  logBroadcast(name, false);
  NotificationCenter::defaultCenter().post(name, sender);
}
