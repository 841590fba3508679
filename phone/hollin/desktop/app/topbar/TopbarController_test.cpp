// The conversation header hosted alone: what it shows of a one-to-one and
// a group view model, rebinding, sign-out, the sidebar ring, the star and
// the call buttons (favourite and meet now against the recording fake of
// the local API; calls through a recording starter).
#include "phone/hollin/desktop/app/topbar/TopbarController.h"

#include <gtest/gtest.h>

#include <QTest>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_recorded.h"
#include "tests/support/topbar_recording_calls.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

using P = ChatModel::ChatProperties;

std::shared_ptr<ChatModel> chat(const std::string &convid, uint32_t type, const std::string &title) {
  std::shared_ptr<ChatModel> m = ChatModel::create(convid);
  IMDetail d;
  d.type = type;
  d.title = title;
  d.avatar = Avatar::create(0, 3, std::string("AB"), std::nullopt);
  if (type != 1) {
    IMDetail::Other other;
    other.index = 2;
    other.imPresence = 3;
    d.other = other;
  } else {
    d.conference = IMDetail::Conference{808, "5550100"};
  }
  m->detail = d;
  m->membersModel = std::make_shared<MembersModel>(convid, m);
  m->membersModel->setActiveMemberCount(3);
  m->setActiveMemberCount(3);
  return m;
}

struct SidebarTab : TopbarChatsTab {
  int toggles = 0;
  void toggleDetailSidebar() override { toggles++; }
};

class Topbar : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<FakeLocalApi>();
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  std::vector<std::string> sent(size_t count) {
    return fake_recorded_texts(*fake, count,
                               "r['json']['action']");
  }
  UiWidgetApp app;
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(Topbar, ShowsTheBoundConversationOnly) {
  TopbarController topbar;
  auto a = std::make_shared<DuologueTopbarViewModel>(chat("1", 0, "Ann <b>x</b>"));
  auto g = std::make_shared<GroupTopbarViewModel>(chat("2", 1, "Team"));
  // Before any conversation: empty texts and the unfilled star.
  EXPECT_EQ(topbar.chatTitle()->text(), "");
  EXPECT_EQ(topbar.starName(), "star-unfilled");

  topbar.viewModel = g;
  topbar.bindViewModel();
  EXPECT_EQ(topbar.chatTitle()->text(), "Team");
  EXPECT_EQ(topbar.chatSubtitle()->text(), "3 members");
  EXPECT_EQ(topbar.callImageName(), "meetings-tint");
  EXPECT_TRUE(topbar.voiceCallButtonBacking()->isHidden());

  topbar.viewModel = a;
  topbar.bindViewModel();
  EXPECT_EQ(topbar.chatTitle()->text(), "Ann <b>x</b>");
  EXPECT_EQ(topbar.chatTitle()->textFormat(), Qt::PlainText);
  EXPECT_EQ(topbar.callImageName(), "video-tint");
  EXPECT_FALSE(topbar.voiceCallButtonBacking()->isHidden());
  EXPECT_EQ(topbar.chatAvatarView()->avatar(), a->avatar());

  // The group's changes no longer reach the header; the bound one's do.
  g->model->detail->title = "Renamed";
  g->modelChanged(P::Title);
  EXPECT_EQ(topbar.chatTitle()->text(), "Ann <b>x</b>");
  a->model->detail->title = "Ann B";
  a->modelChanged(P::Title);
  EXPECT_EQ(topbar.chatTitle()->text(), "Ann B");
  a->model->detail->other->imPresence = 2;
  a->modelChanged(P::Presence);
  EXPECT_EQ(topbar.chatSubtitle()->text(), "Online");
  a->model->detail->flags = 0x10;
  a->modelChanged(P::Flags);
  EXPECT_EQ(topbar.starName(), "star-filled");
  a->model->detail->avatar = Avatar::create(0, 9, std::string("AC"), std::nullopt);
  a->modelChanged(P::Avatar);
  EXPECT_EQ(topbar.chatAvatarView()->avatar()->colour(), 9u);

  // The sidebar's ring follows its broadcasts, on the main queue.
  broadcast(Broadcasts::detailSidebarWillAppear());
  EXPECT_TRUE(ui_pump([&] { return !topbar.detailSidebarButtonCircle()->isHidden(); }));
  broadcast(Broadcasts::detailSidebarWillDisappear());
  EXPECT_TRUE(ui_pump([&] { return topbar.detailSidebarButtonCircle()->isHidden(); }));
  SidebarTab tab;
  topbar.detailSidebarBoxButton()->action();
  topbar.chatsTabController = &tab;
  topbar.detailSidebarBoxButton()->action();
  topbar.detailSidebarButton()->click();
  EXPECT_EQ(tab.toggles, 2);

  // Sign-out empties the texts; avatar and star keep their look.
  broadcast(Broadcasts::signingOut());
  EXPECT_EQ(topbar.chatTitle()->text(), "");
  EXPECT_EQ(topbar.chatSubtitle()->text(), "");
  EXPECT_EQ(topbar.starName(), "star-filled");
  EXPECT_EQ(topbar.chatAvatarView()->avatar()->colour(), 9u);

  // The avatar opens its larger picture.
  topbar.show();
  topbar.chatAvatarButton()->action();
  ASSERT_TRUE(topbar.avatarPreview());
  EXPECT_TRUE(topbar.avatarPreview()->isVisible());
  topbar.avatarPreview()->close();
}

TEST_F(Topbar, ButtonsReachTheCore) {
  auto calls = std::make_shared<RecordingCalls>();
  TopbarController topbar;
  auto a = std::make_shared<DuologueTopbarViewModel>(chat("1", 0, "Ann"), calls);
  topbar.viewModel = a;
  topbar.bindViewModel();
  // The star asks; it changes only when the core's state says so.
  topbar.favouriteButtonBacking()->action();
  EXPECT_EQ(sent(1).back(), "im_add_favourite");
  EXPECT_EQ(topbar.starName(), "star-unfilled");
  topbar.callButtonBacking()->action();
  topbar.voiceCallButtonBacking()->action();
  EXPECT_EQ(calls->calls, (std::vector<std::string>{"member 1 2 video", "member 1 2 audio"}));

  // A group's call button never dials: it opens the popover, whose button
  // closes it and then sends meet now.
  auto g = std::make_shared<GroupTopbarViewModel>(chat("2", 1, "Team"), calls);
  topbar.viewModel = g;
  topbar.bindViewModel();
  topbar.show();
  const size_t before = sent(1).size();
  topbar.callButtonBacking()->action();
  ASSERT_TRUE(ui_pump([&] { return topbar.topbarMeetNowController()->isVisible(); }));
  topbar.voiceCallButtonBacking()->action();  // hidden for groups: nothing
  topbar.topbarMeetNowController()->meetNowButton()->click();
  EXPECT_FALSE(topbar.topbarMeetNowController()->isVisible());
  std::vector<std::string> after = sent(before + 1);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "im_meet_now");
  EXPECT_EQ(calls->calls.size(), 2u);
}

}  // namespace
