// Conversations loaded by the models through the real core's messaging
// handlers, against the stand-in service's IM role, with the recording
// fake of the local API in front of the core: two subscribers of a group
// of 45 send "im_subscribe" once, its members come in pages from 0, 20
// and 40, and the last release sends "im_unsubscribe"; a change at the
// service raises the members' events before the detail's; a group's
// picture the core lists reaches the avatar cache from the core's store.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "phone/hollin/desktop/app/avatarcache/AvatarCache.h"
#include "phone/hollin/desktop/app/avatarcache/AvatarPictures.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/models/avatars/EcapiAvatarSource.h"
#include "phone/hollin/desktop/app/models/chats/ConversationQueue.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/integration/ui_state/listening.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Fixture for the conversation tests. Models talk to the fake's port rather than to the core's
// own, so the requests they send can be counted and compared afterwards.
class ConversationsFromTheCore : public ImApiFixture {
 protected:
  // Conversation 9 as a group of 45, all active.
  std::string groupOf45() {
    std::string members;
    // The comma goes before every member but the first, so the array stays valid JSON. Member 0
    // gets flags 12 and the others 4; both have the bit of value 4 set, and the first test expects
    // 45 active members.
    for (int i = 0; i < 45; i++)
      members += (i ? ", " : "") + std::string(R"({"index": )") + std::to_string(i) + R"(, "name": "Member )" +
                 std::to_string(i) + R"(", "flags": )" + (i == 0 ? "12" : "4") + "}";
    std::string cycle = R"({"change_sequence": 7, "type": 1, "title": "Forty-five", "flags": 0, "members": [)" +
                        members + R"(], "messages": [{"index": 1, "origin": 1, "text": "hello"}]})";
    std::string path = (root / "im45.json").string();
    // Only the cycle of the fixture's first conversation is replaced, and the result goes to a new
    // file under root, so im_fixture itself is not changed. The cycle travels as an argument and
    // not inside the script, so its quotes need no escaping.
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle, path});
    return path;
  }
  // The core and service with the group, and the recording fake in front.
  void startGroupOf45() {
    // The core is started first because the fake is built with its port. A failed ASSERT here only
    // leaves this helper, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    start_all(groupOf45());
    testApplication();
    fakeApi = std::make_unique<FakeLocalApi>("{}", port);
    ASSERT_NE(fakeApi->port(), 0);
  }
  // Null until startGroupOf45 has run. As a member of the fixture it outlives the listeners and
  // models that the test bodies create.
  std::unique_ptr<FakeLocalApi> fakeApi;
};

TEST_F(ConversationsFromTheCore, TwoSubscribersOneSubscribeMembersInPagesOneUnsubscribe) {
  ASSERT_NO_FATAL_FAILURE(startGroupOf45());
  FakeLocalApi &fake = *fakeApi;
  UiLogCapture log;
  SubscriptionsModel model;
  std::shared_ptr<ChatModel> chat;
  {
    Listening l(fake.port());
    model.subscribe("9");
    model.subscribe("9");
    // Every poll walks the list of states again, and the counter skips what was consumed: once
    // states up to 3 are fed, the next round starts at 4. Starting at -1 lets a state with counter
    // 0 through.
    int64_t fed = -1;
    EXPECT_TRUE(l.wait([&] {
      for (const auto &s : l.model->states())
        if (s->counter > fed) {
          fed = s->counter;
          model.consumeState(s->im);
        }
      // The conversation may not be in the map yet, so the lookup is repeated each round. The
      // shared pointer taken here keeps the chat readable after the unsubscribes below.
      auto it = model.conversations.find("9");
      chat = it == model.conversations.end() ? nullptr : it->second;
      return chat && chat->initialised() && chat->membersModel->members.size() == 45;
    }, std::chrono::seconds(90))) << log.text().substr(0, 30000);
    model.unsubscribe("9");
    model.unsubscribe("9");
    // The queue is drained while the core still runs, so that work left by the last unsubscribe is
    // done before SIGTERM.
    conversationQueue().drain();
    kill(core, SIGTERM);
    wait_exit(core);
  }
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->detail->title, "Forty-five");
  EXPECT_EQ(chat->activeMemberCount(), 45);
  // The fake evaluates a Python expression for each request and hands the results back as JSON
  // text. Strings therefore keep their quotes in the comparisons, and None arrives as "null".
  std::vector<std::string> sent = fake.recorded("r['json']['action'] if r['json'] else None");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "\"im_subscribe\""), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "\"im_unsubscribe\""), 1);
  std::vector<std::string> pages = fake.recorded(
      "[r['json']['start'], r['json']['change_seq']] if r['json'] and r['json']['action'] == 'im_members' else None");
  pages.erase(std::remove(pages.begin(), pages.end(), "null"), pages.end());
  // Comparing the whole vector also fails on a repeated, missing or reordered page. With steps of
  // 20, the page from 40 holds the remaining 45 - 40 = 5 members.
  EXPECT_EQ(pages, (std::vector<std::string>{"[0, -1]", "[20, -1]", "[40, -1]"}));
  // The core answered each page as the model read it.
  std::vector<std::string> sizes = fake.answered(
      "len(r['reply']['results']) if r['json'] and r['json']['action'] == 'im_members' and r['reply'] else None");
  sizes.erase(std::remove(sizes.begin(), sizes.end(), "null"), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"20", "20", "5"}));
}

// What observers of one chat saw, with the title current at each event.
struct ChatEvents {
  // Both handlers read the title through this pointer, so it must be set before they are attached.
  // The title in each entry shows which detail was current when the event was raised.
  std::shared_ptr<ChatModel> chat;
  std::vector<std::string> seen;
  void chatChanged(ChatModel::ChatProperties p) {
    seen.push_back("chat " + std::to_string(static_cast<int>(p)) + " " + chat->detail->title);
  }
  void membersChanged(MembersModel::MembersProperties p) {
    seen.push_back("members " + std::to_string(static_cast<int>(p)) + " " + chat->detail->title);
  }
};

TEST_F(ConversationsFromTheCore, AChangeAtTheServiceRaisesTheMembersEventsWhileTheOldDetailIsCurrent) {
  ASSERT_NO_FATAL_FAILURE(startGroupOf45());
  FakeLocalApi &fake = *fakeApi;
  UiLogCapture log;
  SubscriptionsModel model;
  auto events = std::make_shared<ChatEvents>();
  Listening l(fake.port());
  model.subscribe("9");
  int64_t fed = -1;
  // Consumes the new states and then looks the chat up again, so events->chat is null until the
  // model has the conversation.
  auto feed = [&] {
    for (const auto &s : l.model->states())
      if (s->counter > fed) {
        fed = s->counter;
        model.consumeState(s->im);
      }
    auto it = model.conversations.find("9");
    events->chat = it == model.conversations.end() ? nullptr : it->second;
  };
  ASSERT_TRUE(l.wait([&] {
    feed();
    return events->chat && events->chat->initialised() && events->chat->membersModel->members.size() == 45;
  }, std::chrono::seconds(90))) << log.text().substr(0, 30000);
  std::shared_ptr<ChatModel> chat = events->chat;
  // Attached only after the group has loaded, so the events of the first load do not end up in
  // seen.
  chat->propertyChanged.addHandler(events, &ChatEvents::chatChanged);
  chat->membersModel->propertyChanged.addHandler(events, &ChatEvents::membersChanged);

  // The service renames the group and promotes member 1.
  command(R"({"conversation": 9, "cycle": {"change_sequence": 8, "type": 1, "title": "Renamed", "flags": 0, )"
          R"("members": [{"index": 1, "name": "Member 1", "flags": 6}], "messages": []}})");
  // Waiting for the service's own record first separates a change that was never sent out from one
  // that did not reach the model.
  ASSERT_TRUE(wait_records(s, "\"what\": \"cycle\"", 1, 60));
  EXPECT_TRUE(l.wait([&] {
    feed();
    return chat->detail->title == "Renamed";
  }, std::chrono::seconds(60))) << log.text().substr(0, 30000);
  ASSERT_FALSE(events->seen.empty());
  const std::string membersEvent = "members " + std::to_string(static_cast<int>(MembersModel::MembersProperties::Members));
  const std::string titleEvent = "chat " + std::to_string(static_cast<int>(ChatModel::ChatProperties::Title));
  // The first entry must be a members event that still carries the old title. The Title event,
  // looked for anywhere in the list, must already read the new one, so the detail is replaced
  // before that event is raised.
  EXPECT_EQ(events->seen.front(), membersEvent + " Forty-five") << ::testing::PrintToString(events->seen);
  EXPECT_NE(std::find(events->seen.begin(), events->seen.end(), titleEvent + " Renamed"), events->seen.end())
      << ::testing::PrintToString(events->seen);
  // The cycle listed member 1 alone, with flags 6, which is its former 4 plus 2.
  EXPECT_EQ(chat->membersModel->members[1].flags, 6u);
  model.unsubscribe("9");
  conversationQueue().drain();
  kill(core, SIGTERM);
  wait_exit(core);
}

struct AvatarRecord : AvatarCacheObserver {
  int refreshed = 0;
  void refresh() override { refreshed++; }
};

TEST_F(ConversationsFromTheCore, AGroupPictureTheCoreListsReachesTheAvatarCacheFromItsStore) {
  start_all(im_with_cycle(), source_dir + "/tools/service/contacts.json", {"--avatar-port", "0", "--storage-port", "0"});
  testApplication();
  FakeLocalApi fake("{}", port);
  ASSERT_NE(fake.port(), 0);
  std::string photo = jpeg_photo_make(root.string(), "photo", 1200, 900);
  ASSERT_FALSE(photo.empty()) << "cjpeg";
  post("/action", R"({"action":"im_subscribe","convid":9})");
  // The detail is polled until the conversation's title shows up, so the picture is set on a
  // conversation the core has already loaded.
  ASSERT_TRUE(wait_for([&] { return post("/action", R"({"action":"im_detail","convid":9})").find("\"Team\"") !=
                                    std::string::npos; },
                       60, "conversation 9"));
  // The crop starts at (100, 50) and spans 800 by 800, so it ends at (900, 850), inside the 1200
  // by 900 photo.
  EXPECT_EQ(post("/action", R"({"action":"im_set_avatar","convid":9,"path":")" + photo +
                                R"(","crop":{"x":100,"y":50,"w":800,"h":800}})"),
            "null");
  ASSERT_TRUE(wait_for([&] { return post("/action", R"({"action":"im_avatars","start":0,"count":50,"change_sequence":0})")
                                        .find("\"path\"") != std::string::npos; },
                       60, "the group's picture listed"));

  // The cache pages the core's list through the recording fake and reads
  // the picture from the store's avatar folder.
  AvatarCache cache;
  cache.setAvatarFolder((data / "store" / "avatars").string());
  // The handler is shared by the whole process, so it is pointed at the fake before the cache is
  // given its source and updated.
  EcapiHttpHandler::shared().setPort(fake.port());
  cache.setSource(std::make_shared<EcapiAvatarSource>());
  auto record = std::make_shared<AvatarRecord>();
  // Registered before the update, so that a refresh raised during it is counted.
  cache.addObserver(record, "ImConvId-9");
  UiLogCapture log;
  cache.update(1);
  cache.drain();
  std::optional<AvatarDetails> got;
  EXPECT_TRUE(wait_for([&] {
    // No Qt event loop runs in the test, so events posted to this thread are delivered only by
    // this call.
    QCoreApplication::processEvents();
    return (got = cache.details("ImConvId-9")).has_value() && record->refreshed > 0;
  }, 30, "the picture in the cache")) << log.text();
  ASSERT_TRUE(got);
  const QImage picture = AvatarPictures::shared().picture(*got);
  EXPECT_FALSE(picture.isNull());
  // The photo is 1200 by 900, so an uncropped picture would not be square.
  EXPECT_EQ(picture.width(), picture.height()) << "the square crop";
  EXPECT_EQ(std::filesystem::path(got->path).filename(), "ImConvId-9-100-1-small.jpg");
  std::vector<std::string> asked = fake.recorded(
      "r['json']['action'] if r['json'] and r['json']['action'].startswith('im_avatar') else None");
  asked.erase(std::remove(asked.begin(), asked.end(), "null"), asked.end());
  ASSERT_FALSE(asked.empty());
  // A zero count means something only because asked is known not to be empty: the cache did ask
  // through the fake, and did not report a missing file.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "\"im_avatar_file_not_found\""), 0) << log.text();
  kill(core, SIGTERM);
  wait_exit(core);
}

}  // namespace
