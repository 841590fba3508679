#pragma once
// The picture that stands for a person, a conversation, a meeting room or
// another directory entry: a coloured circle with initials or the icon of
// the entry's kind, and the picture file when the avatar cache has one.
// Shared by every record and view that shows it; views are held weakly.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"
#include "phone/hollin/desktop/app/ecapi/JsonView.h"

// What draws an avatar; told to redraw on the main queue.
class AvatarObserver {
 public:
  virtual ~AvatarObserver() = default;
  virtual void updateView() = 0;
};

// The icon kinds of CONTACT_ENTITY_TYPE.
enum class AvatarImage { initials, group, call, meeting, directory, permanentMeeting, other };

class Avatar : public AvatarCacheObserver {
 public:
  // Registered with the avatar cache under its target, when it has one,
  // and given the target's picture if the cache holds it.
  static std::shared_ptr<Avatar> create(uint32_t type, uint32_t colour, std::optional<std::string> initials,
                                        std::optional<std::string> targetId);
  // From the value under an "avatar" key: none unless it is an object with
  // "type" and "colour" as unsigned 32-bit integers; "initials" and
  // "target_id" are taken when they are texts.
  static std::shared_ptr<Avatar> fromJson(JsonView value);
  // A stand-in of the kind: a random colour of readableColours(), the
  // initials "AA", no target and no picture; not registered with the cache.
  static std::shared_ptr<Avatar> placeholder(uint32_t type);
  // As above for an entry that came without its avatar, on the colour of
  // readableColours() that its identity (uid, conversation, number, name)
  // picks: the same entry looks the same after every reload.
  static std::shared_ptr<Avatar> placeholder(uint32_t type, std::string_view identity);
  // Circle colours on which the white initials keep a contrast of at least
  // 3:1.
  static const std::array<uint32_t, 10> &readableColours();
  // What a screen draws for an entry: `given` when it has a colour (and,
  // for a person, initials); otherwise the same kind and target on the
  // colour of readableColours() its identity (its name when the identity
  // is empty) picks, a person with the initials of `name`, so that no one
  // is a black disc and people without a uid still look apart.
  static std::shared_ptr<Avatar> orIdentity(const std::shared_ptr<Avatar> &given, std::string_view identity,
                                            std::string_view name);
  // The first letters of a name's first and last words that begin with a
  // letter, ASCII letters in upper case; "" for a bare number.
  static std::string initialsOf(std::string_view name);

  uint32_t type() const { return type_; }
  uint32_t colour() const { return colour_; }
  const std::string &initials() const { return initials_; }
  const std::optional<std::string> &targetId() const { return targetId_; }
  std::optional<AvatarDetails> details() const;

  static AvatarImage imageKind(uint32_t type);
  // The asset name of the kind's icon, none for initials; a kind above 10
  // is logged and drawn as a call.
  std::optional<std::string> imageName(bool large) const;

  // From the avatar cache when the target's picture changed: takes the
  // picture again and asks every living view to redraw on the main queue.
  void refresh() override;
  void addObserver(const std::shared_ptr<AvatarObserver> &view);
  void removeObserver(const AvatarObserver *view);
  size_t observerCount() const;

  // Avatars are told apart by colour and initials only.
  bool operator==(const Avatar &other) const { return colour_ == other.colour_ && initials_ == other.initials_; }
  bool operator!=(const Avatar &other) const { return !(*this == other); }

 private:
  Avatar(uint32_t type, uint32_t colour, std::string initials, std::optional<std::string> targetId)
      : type_(type), colour_(colour), initials_(std::move(initials)), targetId_(std::move(targetId)) {}
  const uint32_t type_;
  const uint32_t colour_;
  const std::string initials_;
  const std::optional<std::string> targetId_;
  // Views on the main queue and the cache's refresh meet here.
  mutable std::mutex mutex_;
  std::optional<AvatarDetails> details_;
  std::vector<std::weak_ptr<AvatarObserver>> observers_;
};

// Two optional avatars compare as the avatar records do: equal when both
// are absent, or both present with the same colour and initials.
inline bool sameAvatar(const std::shared_ptr<Avatar> &a, const std::shared_ptr<Avatar> &b) {
  return a == b || (a && b && *a == *b);
}
