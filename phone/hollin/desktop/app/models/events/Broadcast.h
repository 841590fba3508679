#pragma once
// The broadcast centre: named notifications from models and view models to
// the screens. Every post is logged as "Broadcasting <name>" and delivered
// synchronously, on the posting thread, to the observers registered when it
// began. An observer gives the name and, optionally, the one sender it
// hears; it is registered for as long as its token lives. A broadcast
// carries a value only when its name fixes the value's type.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

// A name interned once: posts and observers compare small numbers.
class NotificationName {
 public:
  explicit NotificationName(std::string_view text);
  const std::string &text() const;
  uint32_t id() const { return id_; }
  bool operator==(const NotificationName &other) const { return id_ == other.id_; }
  bool operator!=(const NotificationName &other) const { return id_ != other.id_; }

 private:
  uint32_t id_;
};

struct Notification {
  NotificationName name;
  const void *sender;             // null: posted with no sender
  const void *payload = nullptr;  // a typed post's value; read only by its typed observer
};

// A broadcast whose every post carries one P: the name fixes the type, so
// a post or an observer of another type does not compile.
template <class P>
class TypedNotificationName {
 public:
  explicit TypedNotificationName(std::string_view text) : name_(text) {}
  // For observers that need only the fact of the post.
  const NotificationName &name() const { return name_; }
  bool operator==(const TypedNotificationName &other) const { return name_ == other.name_; }

 private:
  NotificationName name_;
};

class NotificationCenter;

// Keeps its observer registered; dropping it unregisters.
class ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken();
  ObserverToken(ObserverToken &&other) noexcept;
  ObserverToken &operator=(ObserverToken &&other) noexcept;
  ObserverToken(const ObserverToken &) = delete;
  ObserverToken &operator=(const ObserverToken &) = delete;
  void reset();

 private:
  friend class NotificationCenter;
  struct Observer;
  ObserverToken(NotificationCenter *centre, std::shared_ptr<Observer> observer)
      : centre_(centre), observer_(std::move(observer)) {}
  NotificationCenter *centre_ = nullptr;
  std::shared_ptr<Observer> observer_;
};

class NotificationCenter {
 public:
  static NotificationCenter &defaultCenter();

  // sender null: every post of the name; otherwise only that sender's.
  [[nodiscard]] ObserverToken addObserver(const NotificationName &name, const void *sender,
                                          std::function<void(const Notification &)> callback);
  template <class P>
  [[nodiscard]] ObserverToken addObserver(const TypedNotificationName<P> &name, const void *sender,
                                          std::type_identity_t<std::function<void(const P &)>> callback) {
    return addObserver(name.name(), sender, [callback = std::move(callback)](const Notification &n) {
      if (n.payload) callback(*static_cast<const P *>(n.payload));
    });
  }
  void post(const NotificationName &name, const void *sender);
  template <class P>
  void post(const TypedNotificationName<P> &name, const void *sender, const P &payload) {
    deliver(Notification{name.name(), sender, &payload});
  }
  size_t observerCount(const NotificationName &name);

 private:
  friend class ObserverToken;
  void remove(const std::shared_ptr<ObserverToken::Observer> &observer);
  void deliver(const Notification &notification);
  std::mutex mutex_;
  // Per name, a list replaced (never changed) while a post may hold it.
  std::unordered_map<uint32_t, std::shared_ptr<std::vector<std::shared_ptr<ObserverToken::Observer>>>> observers_;
};

// Posts on the default centre after the log line. The forms without a
// sender are the models'; a view model passes itself.
void broadcast(const NotificationName &name);
void broadcastFrom(const void *sender, const NotificationName &name);
void logBroadcast(const NotificationName &name, bool withInfo);
// A value that may carry nothing says so: its post logs as one without.
template <class P>
bool carriesInfo(const P &payload) {
  if constexpr (requires { payload.carriesNothing(); })
    return !payload.carriesNothing();
  else
    return true;
}
template <class P>
void broadcastFrom(const void *sender, const TypedNotificationName<P> &name, const std::type_identity_t<P> &payload) {
  logBroadcast(name.name(), carriesInfo(payload));
  NotificationCenter::defaultCenter().post(name, sender, payload);
}
template <class P>
void broadcast(const TypedNotificationName<P> &name, const std::type_identity_t<P> &payload) {
  broadcastFrom(nullptr, name, payload);
}
