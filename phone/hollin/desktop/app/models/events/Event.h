#pragma once
// A model's change event. Handlers are registered for a target object that
// the event holds only weakly, so a model never keeps its view models
// alive; an entry whose target has gone stays in the list and is passed
// over. A raise calls every entry the event had when the raise began, even
// one whose list was emptied meanwhile; entries added during a raise wait
// for the next one. Main queue only: no lock.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The optional untyped value a raise may carry; every model raises none.
using EventData = std::optional<std::any>;

template <class T>
class Event {
 public:
  Event() = default;
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;

  // The member is looked up on each call, so an override of a subclass runs.
  template <class Target>
  void addHandler(const std::shared_ptr<Target> &target, void (Target::*handler)(T)) {
    add(target, [handler](void *t, T property, const EventData &) { (static_cast<Target *>(t)->*handler)(property); });
  }
  template <class Target>
  void addHandler(const std::shared_ptr<Target> &target, void (Target::*handler)(T, const EventData &)) {
    add(target, [handler](void *t, T property, const EventData &data) {
      (static_cast<Target *>(t)->*handler)(property, data);
    });
  }
  // A callback given the target; for targets that are no class of ours.
  template <class Target>
  void addHandler(const std::shared_ptr<Target> &target, std::function<void(Target &, T)> handler) {
    add(target, [handler = std::move(handler)](void *t, T property, const EventData &) {
      handler(*static_cast<Target *>(t), property);
    });
  }

  void raise(T property, const EventData &data = std::nullopt) {
    // Holding the list keeps it whole for this raise: a change made by a
    // handler copies it first (see add and removeAllHandlers).
    std::shared_ptr<const List> snapshot = entries_;
    if (!snapshot || snapshot->empty()) return;
    for (const Entry &entry : *snapshot) {
      std::shared_ptr<void> target = entry.target.lock();
      if (target) entry.call(target.get(), property, data);
    }
  }

  void removeAllHandlers() { entries_ = std::make_shared<List>(); }
  size_t handlerCount() const { return entries_ ? entries_->size() : 0; }

 private:
  struct Entry {
    std::weak_ptr<void> target;
    std::function<void(void *, T, const EventData &)> call;
  };
  using List = std::vector<Entry>;

  template <class Target>
  void add(const std::shared_ptr<Target> &target, std::function<void(void *, T, const EventData &)> call) {
    // A raise in progress holds the list: give it a copy to keep.
    if (!entries_) entries_ = std::make_shared<List>();
    else if (entries_.use_count() > 1) entries_ = std::make_shared<List>(*entries_);
    entries_->push_back(Entry{std::weak_ptr<void>(std::static_pointer_cast<void>(
                                  std::const_pointer_cast<std::remove_const_t<Target>>(target))),
                              std::move(call)});
  }

  std::shared_ptr<List> entries_;
};
