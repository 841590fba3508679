#include "phone/hollin/desktop/app/models/Avatar.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/ecapi/JsonRead.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

std::shared_ptr<Avatar> Avatar::create(uint32_t type, uint32_t colour, std::optional<std::string> initials,
                                       std::optional<std::string> targetId) {
  std::shared_ptr<Avatar> avatar(new Avatar(type, colour, initials.value_or(""), targetId));
  if (targetId) {
    AvatarCache::shared().addObserver(avatar, *targetId);
    avatar->details_ = AvatarCache::shared().details(*targetId);
  }
  return avatar;
}

namespace {

template <class Create>
std::shared_ptr<Avatar> fromObject(const JsonObjectView &object, Create create) {
  std::optional<uint32_t> type = jsonUInt32(object.find("type"));
  if (!type) return nullptr;
  std::optional<uint32_t> colour = jsonUInt32(object.find("colour"));
  if (!colour) return nullptr;
  return create(*type, *colour, jsonText(object.find("initials")), jsonText(object.find("target_id")));
}

}  // namespace

std::shared_ptr<Avatar> Avatar::fromJson(JsonView value) {
  JsonObjectView object = value.object();
  return object ? fromObject(object, create) : nullptr;
}

std::shared_ptr<Avatar> Avatar::placeholder(uint32_t type) {
  // Random, but never so light that the white icon on it vanishes.
  static thread_local std::mt19937 random{std::random_device{}()};
  const std::array<uint32_t, 10> &colours = readableColours();
  std::uniform_int_distribution<size_t> pick(0, colours.size() - 1);
  return std::shared_ptr<Avatar>(new Avatar(type, colours[pick(random)], "AA", std::nullopt));
}

namespace {

uint32_t identityColour(std::string_view identity) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  uint32_t hash = 2166136261u;
  for (unsigned char c : identity) hash = (hash ^ c) * 16777619u;
  const std::array<uint32_t, 10> &colours = Avatar::readableColours();
  return colours[hash % colours.size()];
}

}  // namespace

std::shared_ptr<Avatar> Avatar::placeholder(uint32_t type, std::string_view identity) {
  return std::shared_ptr<Avatar>(new Avatar(type, identityColour(identity), "AA", std::nullopt));
}

std::shared_ptr<Avatar> Avatar::orIdentity(const std::shared_ptr<Avatar> &given, std::string_view identity,
                                           std::string_view name) {
  const uint32_t type = given ? given->type() : 0;
  const bool person = imageKind(type) == AvatarImage::initials;
  if (given && given->colour() != 0 && (!person || !given->initials().empty())) return given;
  // Members the service names without a uid would all share the colour of
  // the empty text: their names tell them apart instead.
  const std::string_view who = identity.empty() ? name : identity;
  const uint32_t colour = given && given->colour() != 0 ? given->colour() : identityColour(who);
  std::string initials = given && !given->initials().empty() ? given->initials() : std::string();
  if (initials.empty() && person) initials = initialsOf(name);
  return create(type, colour, std::move(initials), given ? given->targetId() : std::nullopt);
}

std::string Avatar::initialsOf(std::string_view name) {
  // Words as the service writes names: spaces or bold markers between them.
  std::vector<std::string> firsts;
  size_t at = 0;
  while (at < name.size()) {
    while (at < name.size() && (name[at] == ' ' || name[at] == '\b' || name[at] == '\t')) at++;
    if (at == name.size()) break;
    const unsigned char c = static_cast<unsigned char>(name[at]);
    // A letter: ASCII, or any character beyond it (its whole UTF-8 sequence).
    size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (at + length > name.size()) length = name.size() - at;
    if (c >= 0x80) firsts.emplace_back(name.substr(at, length));
    else if (std::isalpha(c)) firsts.emplace_back(1, static_cast<char>(std::toupper(c)));
    while (at < name.size() && name[at] != ' ' && name[at] != '\b' && name[at] != '\t') at++;
  }
  if (firsts.empty()) return "";
  return firsts.size() == 1 ? firsts.front() : firsts.front() + firsts.back();
}

const std::array<uint32_t, 10> &Avatar::readableColours() {
  static const std::array<uint32_t, 10> colours = {0x1F77B4, 0xC62828, 0x6A1B9A, 0x00796B, 0xE65100,
                                                   0x2E7D32, 0xAD1457, 0x5D4037, 0x283593, 0x00838F};
  return colours;
}

std::optional<AvatarDetails> Avatar::details() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return details_;
}

AvatarImage Avatar::imageKind(uint32_t type) {
  switch (type) {
    case 0: return AvatarImage::initials;
    case 2: return AvatarImage::meeting;
    case 3: return AvatarImage::group;
    case 4: return AvatarImage::other;
    case 6:
    case 9: return AvatarImage::directory;
    case 10: return AvatarImage::permanentMeeting;
    default: return AvatarImage::call;  // 1, 5, 7, 8 and every unknown kind
  }
}

std::optional<std::string> Avatar::imageName(bool large) const {
  if (type_ > 10) logInfo("ECAPI", "image(large:)", "Unhandled avatar type " + std::to_string(type_));
  const char *name = nullptr;
  switch (imageKind(type_)) {
    case AvatarImage::initials: return std::nullopt;
    case AvatarImage::call: name = "avatarCall"; break;
    case AvatarImage::meeting: name = "avatarRoom"; break;
    case AvatarImage::group: name = "avatarGroup"; break;
    case AvatarImage::other: name = "avatarOther"; break;
    case AvatarImage::directory: name = "avatarDirectory"; break;
    case AvatarImage::permanentMeeting: name = "avatarPermanentMeeting"; break;
  }
  return std::string(name) + (large ? "Large" : "");
}

void Avatar::refresh() {
  if (!targetId_) return;
  std::optional<AvatarDetails> details = AvatarCache::shared().details(*targetId_);
  std::vector<std::weak_ptr<AvatarObserver>> views;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    details_ = std::move(details);
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [](const std::weak_ptr<AvatarObserver> &w) { return w.expired(); }),
                     observers_.end());
    views = observers_;
  }
  for (std::weak_ptr<AvatarObserver> &view : views)
    MainQueue::shared().async([view] {
      if (std::shared_ptr<AvatarObserver> v = view.lock()) v->updateView();
    });
}

void Avatar::addObserver(const std::shared_ptr<AvatarObserver> &view) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.push_back(view);
}

void Avatar::removeObserver(const AvatarObserver *view) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [view](const std::weak_ptr<AvatarObserver> &w) {
                                    std::shared_ptr<AvatarObserver> v = w.lock();
                                    return v && v.get() == view;
                                  }),
                   observers_.end());
}

size_t Avatar::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.size();
}
