// The avatar record: decoding, placeholders, icons and equality.
#include "phone/hollin/desktop/app/models/Avatar.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <set>

#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/wait.h"
#include "tests/support/white_contrast.h"

namespace {

JsonDocument parsed(const std::string &text) {
  JsonDocument d;
  std::string error;
  EXPECT_TRUE(d.read(text, true, &error)) << text;
  return d;
}

TEST(AvatarRecord, DecodesTypeAndColourAsUnsigned32BitIntegers) {
  struct row {
    const char *json;
    bool decodes;
    std::string initials;
  } rows[] = {
      {R"({"type":0,"colour":3368601,"initials":"AE","target_id":"UID-1"})", true, "AE"},
      {R"({"type":1,"colour":0})", true, ""},
      {R"({"type":1,"colour":4294967295,"initials":7})", true, ""},
      {R"({"type":1,"colour":5.0})", true, ""},
      {R"({"type":1})", false, ""},
      {R"({"colour":1})", false, ""},
      {R"({"type":1,"colour":-1})", false, ""},
      {R"({"type":1,"colour":2.5})", false, ""},
      {R"({"type":1,"colour":4294967296})", false, ""},
      {R"({"type":"1","colour":1})", false, ""},
      {R"({"type":true,"colour":1})", false, ""},
      {R"({"type":1,"colour":null})", false, ""},
      {R"([1])", false, ""},
      {R"("x")", false, ""},
  };
  UiLogCapture log;
  for (const row &r : rows) {
    JsonDocument v = parsed(r.json);
    std::shared_ptr<Avatar> a = Avatar::fromJson(v.root());
    EXPECT_EQ(a != nullptr, r.decodes) << r.json;
    if (a) {
      EXPECT_EQ(a->initials(), r.initials) << r.json;
    }
  }
  EXPECT_EQ(Avatar::fromJson(JsonView()), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(AvatarRecord, ATargetRegistersWithTheCacheWhichHoldsItWeakly) {
  JsonDocument v = parsed(R"({"type":0,"colour":1,"target_id":"UID-avatar-test"})");
  std::shared_ptr<Avatar> a = Avatar::fromJson(v.root());
  std::shared_ptr<Avatar> b = Avatar::fromJson(v.root());
  EXPECT_EQ(AvatarCache::shared().observerCount("UID-avatar-test"), 2u);
  EXPECT_EQ(a->details(), std::nullopt);
  b.reset();
  EXPECT_EQ(AvatarCache::shared().observerCount("UID-avatar-test"), 1u);
  std::shared_ptr<Avatar> p = Avatar::placeholder(3);
  EXPECT_EQ(p->targetId(), std::nullopt);
}

// Random colours, each one the white icon stays readable on.
TEST(AvatarRecord, PlaceholdersHaveInitialsAAAndARandomReadableColour) {
  const std::array<uint32_t, 10> &readable = Avatar::readableColours();
  std::set<uint32_t> colours;
  for (int i = 0; i < 200; i++) {
    std::shared_ptr<Avatar> p = Avatar::placeholder(2);
    EXPECT_EQ(p->initials(), "AA");
    EXPECT_EQ(p->type(), 2u);
    EXPECT_NE(std::find(readable.begin(), readable.end(), p->colour()), readable.end()) << std::hex << p->colour();
    EXPECT_EQ(p->details(), std::nullopt);
    colours.insert(p->colour());
  }
  EXPECT_GT(colours.size(), 1u);
}

// An entry that came without its avatar keeps one readable colour of its
// own from reload to reload; different entries spread over the palette.
TEST(AvatarRecord, AnIdentifiedPlaceholderKeepsAReadableColourOfItsIdentity) {
  for (uint32_t colour : Avatar::readableColours()) EXPECT_GE(white_contrast(colour), 3.0) << std::hex << colour;
  std::set<uint32_t> used;
  for (int i = 0; i < 60; i++) {
    const std::string identity = "88000000000" + std::to_string(i);
    std::shared_ptr<Avatar> first = Avatar::placeholder(5, identity), again = Avatar::placeholder(5, identity);
    EXPECT_EQ(first->colour(), again->colour()) << identity;
    EXPECT_EQ(first->initials(), "AA");
    used.insert(first->colour());
  }
  EXPECT_EQ(used.size(), Avatar::readableColours().size());
  for (uint32_t colour : used)
    EXPECT_NE(std::find(Avatar::readableColours().begin(), Avatar::readableColours().end(), colour),
              Avatar::readableColours().end());
}

// What a screen draws for an entry the service gave no colour or initials:
// the colour of its identity and the initials of its name, in its own kind
// and with its target; an avatar with something to draw stays as it is.
TEST(AvatarRecord, AnEmptyAvatarIsDrawnOnTheColourOfItsIdentityWithItsNamesInitials) {
  const uint32_t lena = Avatar::placeholder(0, "UID-lena")->colour();
  struct row {
    std::shared_ptr<Avatar> given;
    const char *name;
    uint32_t type, colour;
    std::string initials;
    std::optional<std::string> target;
  } rows[] = {
      {nullptr, "Lena Çelik", 0, lena, "LÇ", std::nullopt},
      {Avatar::create(0, 0, "", "UID-lena"), "Lena \bÇelik\b", 0, lena, "LÇ", "UID-lena"},
      {Avatar::create(0, 0, "LC", std::nullopt), "Lena Çelik", 0, lena, "LC", std::nullopt},
      {Avatar::create(0, 0x336699, "", std::nullopt), "ada  de la mer", 0, 0x336699, "AM", std::nullopt},
      {Avatar::create(0, 0, "", std::nullopt), "Ada (guest)", 0, lena, "A", std::nullopt},
      {Avatar::create(0, 0, "", std::nullopt), "07700 900123", 0, lena, "", std::nullopt},
      {Avatar::create(3, 0, "", std::nullopt), "Room 1", 3, lena, "", std::nullopt},
      {nullptr, "", 0, lena, "", std::nullopt},
  };
  for (const row &r : rows) {
    std::shared_ptr<Avatar> a = Avatar::orIdentity(r.given, "UID-lena", r.name);
    EXPECT_EQ(a->type(), r.type) << r.name;
    EXPECT_EQ(a->colour(), r.colour) << r.name;
    EXPECT_EQ(a->initials(), r.initials) << r.name;
    EXPECT_EQ(a->targetId(), r.target) << r.name;
  }
  for (std::shared_ptr<Avatar> kept : {Avatar::create(0, 0x336699, "AE", "UID-1"), Avatar::create(1, 0x2e7d6b, "", {})})
    EXPECT_EQ(Avatar::orIdentity(kept, "UID-lena", "Lena Çelik"), kept);
  // Without a uid the name picks the colour: two people do not share the
  // colour of the empty identity.
  EXPECT_EQ(Avatar::orIdentity(nullptr, "", "Ada")->colour(), Avatar::placeholder(0, "Ada")->colour());
  EXPECT_NE(Avatar::orIdentity(nullptr, "", "Ada")->colour(), Avatar::orIdentity(nullptr, "", "Bob")->colour());
}

TEST(AvatarRecord, IconsByKindAndAnUnknownKindLogged) {
  const char *small[] = {nullptr,         "avatarCall",      "avatarRoom",      "avatarGroup",
                         "avatarOther",   "avatarCall",      "avatarDirectory", "avatarCall",
                         "avatarCall",    "avatarDirectory", "avatarPermanentMeeting", "avatarCall"};
  UiLogCapture log;
  for (uint32_t kind = 0; kind <= 11; kind++) {
    std::shared_ptr<Avatar> a = Avatar::create(kind, 1, std::nullopt, std::nullopt);
    std::optional<std::string> name = a->imageName(false);
    EXPECT_EQ(name.has_value(), small[kind] != nullptr) << kind;
    if (name) {
      EXPECT_EQ(*name, small[kind]) << kind;
      EXPECT_EQ(*a->imageName(true), std::string(small[kind]) + "Large") << kind;
    }
  }
  EXPECT_EQ(log.after_sending(), (std::vector<std::string>{"0 ECAPI image(large:) | Unhandled avatar type 11",
                                                           "0 ECAPI image(large:) | Unhandled avatar type 11"}));
}

TEST(AvatarRecord, EqualByColourAndInitialsOnly) {
  auto a = Avatar::create(0, 5, std::string("AB"), std::string("UID-x"));
  auto b = Avatar::create(3, 5, std::string("AB"), std::nullopt);
  auto c = Avatar::create(0, 6, std::string("AB"), std::nullopt);
  auto d = Avatar::create(0, 5, std::nullopt, std::nullopt);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a != *c);
  EXPECT_TRUE(*a != *d);
  EXPECT_TRUE(sameAvatar(nullptr, nullptr));
  EXPECT_FALSE(sameAvatar(a, nullptr));
  EXPECT_TRUE(sameAvatar(a, b));
}

struct CountingView : AvatarObserver {
  void updateView() override { updates++; }
  int updates = 0;
};

TEST(AvatarRecord, RefreshRedrawsTheViewsThatStillExist) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  auto a = Avatar::create(0, 1, std::nullopt, std::string("UID-refresh"));
  auto kept = std::make_shared<CountingView>();
  auto gone = std::make_shared<CountingView>();
  a->addObserver(kept);
  a->addObserver(gone);
  gone.reset();
  a->refresh();
  EXPECT_EQ(a->observerCount(), 1u);
  EXPECT_TRUE(wait_until([&] {
    QCoreApplication::processEvents();
    return kept->updates == 1;
  }));
  a->removeObserver(kept.get());
  EXPECT_EQ(a->observerCount(), 0u);
}

}  // namespace
