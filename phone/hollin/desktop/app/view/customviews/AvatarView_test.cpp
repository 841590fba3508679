// Avatar views drawn off screen: shapes, colours, icons and badges by size,
// and the redraw when the avatar cache's picture arrives.

#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_widget_app.h"

namespace {

QColor at(AvatarView &view, int x, int y) {
  QImage shot(view.size(), QImage::Format_ARGB32_Premultiplied);
  shot.fill(Qt::transparent);
  view.render(&shot, QPoint(), QRegion(), QWidget::RenderFlags(QWidget::DrawChildren));
  return shot.pixelColor(x, y);
}

class AvatarViews : public ::testing::Test {
 protected:
  AvatarView *make(int size) {
    auto *view = new AvatarView(&window);
    view->resize(size, size);
    return view;
  }
  UiWidgetApp app;
  QWidget window;
};

TEST_F(AvatarViews, APersonIsACircleWithInitialsInItsColour) {
  AvatarView *view = make(44);
  // The blank avatar draws nothing.
  EXPECT_EQ(at(*view, 22, 22).alpha(), 0);
  view->setAvatar(Avatar::create(0, 0x336699, "AB", std::nullopt));
  EXPECT_FALSE(view->initialsHidden());
  EXPECT_EQ(view->iconName(), std::nullopt);
  EXPECT_EQ(at(*view, 4, 22), QColor(0x33, 0x66, 0x99));
  // Outside the circle, in the corner, nothing.
  EXPECT_EQ(at(*view, 2, 2).alpha(), 0);
  // The initials are white, in the middle.
  int whitest = 0;
  for (int x = 8; x < 36; x++)
    for (int y = 14; y < 30; y++) whitest = std::max(whitest, std::min(at(*view, x, y).red(), at(*view, x, y).green()));
  EXPECT_GT(whitest, 240);

  // With a border the circle shrinks by 2 and is outlined in blue, from
  // the next redraw on.
  view->setDrawBorder(true);
  EXPECT_GT(at(*view, 0, 22).alpha(), 0);
  view->updateView();
  EXPECT_EQ(at(*view, 0, 22).alpha(), 0);
  QColor edge = at(*view, 2, 22);
  EXPECT_GT(edge.alpha(), 0);
  EXPECT_LT(edge.red(), 0x33);
  EXPECT_GT(edge.blue(), edge.green());
}

TEST_F(AvatarViews, OtherKindsShowTheirIconBySize) {
  struct Case {
    uint32_t type;
    int size;
    const char *icon;
  } cases[] = {{3, 44, "avatarGroup"}, {3, 45, "avatarGroupLarge"}, {2, 44, "avatarRoom"},
               {10, 60, "avatarPermanentMeetingLarge"}, {6, 30, "avatarDirectory"}, {11, 44, "avatarCall"}};
  for (const Case &c : cases) {
    AvatarView *view = make(c.size);
    view->setAvatar(Avatar::create(c.type, 0x808080, "XY", std::nullopt));
    EXPECT_EQ(view->iconName(), QString(c.icon)) << c.type << " " << c.size;
    EXPECT_TRUE(view->initialsHidden());
    EXPECT_FALSE(AvatarView::asset(c.icon).isNull()) << c.icon;
  }
  // A group is a rounded square that is not inset, even with a border.
  AvatarView *group = make(44);
  group->setDrawBorder(true);
  group->setAvatar(Avatar::create(3, 0x00ff00, std::nullopt, std::nullopt));
  EXPECT_GT(at(*group, 0, 22).alpha(), 200);
  EXPECT_GT(at(*group, 2, 2).alpha(), 0);
  EXPECT_EQ(at(*group, 0, 0).alpha() < 255, true);
  EXPECT_EQ(at(*group, 22, 5), QColor(0, 255, 0));
}

TEST_F(AvatarViews, ThePresenceBadgeFollowsTheHeightWhenSet) {
  struct Case {
    std::optional<uint32_t> presence;
    int size;
    std::optional<QString> badge;
  } cases[] = {{2, 44, "presenceOnline"}, {2, 45, "presenceOnlineLarge"}, {3, 44, "presenceInCall"},
               {4, 80, "presenceDNDLarge"}, {1, 44, std::nullopt}, {std::nullopt, 44, std::nullopt}};
  for (const Case &c : cases) {
    AvatarView *view = make(c.size);
    view->setPresence(c.presence);
    EXPECT_EQ(view->presenceImageName(c.size > 44), c.badge);
  }
  // Drawn at the bottom right, over the avatar.
  AvatarView *view = make(44);
  view->setAvatar(Avatar::create(0, 0x000000, "A", std::nullopt));
  view->setPresence(2);
  EXPECT_EQ(at(*view, 38, 38), QColor(0x4c, 0xd9, 0x64));
}

TEST_F(AvatarViews, TheViewRedrawsOnceWhenTheCachePictureArrives) {
  temp_dir folder("avatarview_");
  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(QColor(200, 0, 0));
  const std::string path = std::string(folder.path) + "/UID-7.png";
  ASSERT_TRUE(red.save(QString::fromStdString(path)));

  std::shared_ptr<Avatar> avatar = Avatar::create(0, 0x336699, "JD", "UID-avatarview-7");
  std::shared_ptr<Avatar> other = Avatar::create(0, 0x112233, "OT", "UID-avatarview-8");
  AvatarView *view = make(44);
  view->setAvatar(other);
  view->setAvatar(avatar);
  EXPECT_EQ(view->updateCount(), 2);
  EXPECT_EQ(avatar->observerCount(), 1u);
  EXPECT_EQ(other->observerCount(), 0u);

  AvatarCache::shared().store("UID-avatarview-7", AvatarDetails{path});
  avatar->refresh();
  other->refresh();
  ASSERT_TRUE(ui_pump([&] { return view->updateCount() == 3; }));
  // Nothing more is queued for it: the old avatar no longer reaches it.
  ASSERT_TRUE(ui_main_queue_ran());
  EXPECT_EQ(view->updateCount(), 3);
  EXPECT_EQ(at(*view, 22, 22), QColor(200, 0, 0));
  EXPECT_EQ(at(*view, 4, 22), QColor(200, 0, 0));
  EXPECT_EQ(at(*view, 1, 1).alpha(), 0);
  EXPECT_FALSE(view->initialsHidden());

  // A view gone before its redraw runs is passed over.
  avatar->refresh();
  delete view;
  EXPECT_TRUE(ui_main_queue_ran());
  AvatarCache::shared().store("UID-avatarview-7", std::nullopt);
}

}  // namespace
