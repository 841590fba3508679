// The sidebar lists of the signed-in application fed by the real core with
// the stand-in service's IM role and a thousand chats, with the recording
// fake of the local API in front of the core: the chats list grows page by
// page to all thousand and reads every page again when the service changes
// the list; selecting a chat subscribes to it and then announces it; a
// recent call with only a user's uid makes that user's one-to-one chat
// first; signing out empties the lists, the subscriptions and the meetings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_root_on_core.h"

namespace {

using std::chrono::seconds;
using strings = std::vector<std::string>;

class ListsOnTheCore : public ImApiFixture {
 protected:
  void SetUp() override {
    ImApiFixture::SetUp();
    uiTestCoreApplication();
    // The conversations: 9 (whose detail the IM role knows) and 999 more;
    // the first recent call names its user by uid alone.
    std::string contacts = (root / "contacts.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1]))\n"
        "first = dict(f['conversations'][0], id=9, title='Team')\n"
        "f['conversations'] = [first] + [dict(first, id=881000000000 + i, title='Chat %04d' % i) "
        "for i in range(1, 1000)]\n"
        "f['recent'][0]['uid'] = '010000001122334455667701beef7f'\n"
        "json.dump(f, open(sys.argv[2], 'w'))",
        {source_dir + "/tools/service/contacts.json", contacts});
    contactsControl = (root / "contacts_control.jsonl").string();
    ASSERT_NO_FATAL_FAILURE(
        start_all(im_with_cycle(), contacts, {"--contacts-control", contactsControl, "--calls-scenario", "meetings"}));
    fake = std::make_unique<FakeLocalApi>("{}", port);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    ApplicationSeams seams;
    seams.idleSeconds = [] { return 0.0; };
    seams.sendSignOut = [this] {
      onCore.provisioning->signOutSent();
      PastaSignOutCommand().sendAsync(DispatchQos::userInitiated);
    };
    main = MainViewModel::create(onCore.root, seams);
    onCore.start();
    ASSERT_TRUE(turn([&] { return main->applicationViewModel != nullptr; }, seconds(60)));
    app = main->applicationViewModel;
  }
  void TearDown() override {
    onCore.stop(core);
    if (core > 0) wait_exit(core);
    ImApiFixture::TearDown();
  }
  template <class Condition>
  static bool turn(Condition done, seconds limit) {
    return UiRootOnCore::turn(done, limit);
  }
  // The starts of the pages of a list the user interface asked the core for.
  strings pagesOf(const std::string &type) {
    strings starts = fake->recorded("r['json']['start'] if r['json'] and r['json'].get('action') == 'im_search' and "
                                    "r['json'].get('type') == '" + type + "' else None");
    starts.erase(std::remove(starts.begin(), starts.end(), "null"), starts.end());
    return starts;
  }
  // A field of each request of that action, as JSON text of its text form.
  strings actions(const std::string &name, const std::string &field) {
    strings got = fake->recorded("str(r['json'].get('" + field + "')) if r['json'] and r['json'].get('action') == '" +
                                 name + "' else None");
    got.erase(std::remove(got.begin(), got.end(), "null"), got.end());
    return got;
  }
  const ChatListEntry &chat(size_t row) {
    return dynamic_cast<const ChatListEntry &>(*app->chatListViewModel->chatList[row]);
  }

  UiLogCapture log;
  std::string contactsControl;
  std::unique_ptr<FakeLocalApi> fake;
  UiRootOnCore onCore;
  std::shared_ptr<MainViewModel> main;
  std::shared_ptr<ApplicationViewModel> app;
};

TEST_F(ListsOnTheCore, AThousandChatsComePageByPageAndAreReadAgainWhenTheListChanges) {
  ChatListViewModel &list = *app->chatListViewModel;
  ChatStubsModel &stubs = *app->model->chatStubsModel;
  ASSERT_TRUE(turn([&] { return list.chatList.size() == 50; }, seconds(90))) << log.text().substr(0, 20000);
  // The screen scrolled to the end of the list, page after page.
  for (size_t want = 100; want <= 1000; want += 50) {
    stubs.requestMoreChats();
    ASSERT_TRUE(turn([&] { return list.chatList.size() == want; }, seconds(60))) << want;
  }
  // At the end of the whole list the screen asks once more: one more page
  // is read, and comes back empty.
  stubs.requestMoreChats();
  stubs.drain();
  EXPECT_EQ(chat(0).title, "Team");
  EXPECT_EQ(chat(0).convid, "9");
  EXPECT_EQ(chat(999).title, "Chat 0999");
  EXPECT_FALSE(chat(999).timestamp.isEmpty());

  // The service changes the list: every page read so far is read again,
  // from the first.
  ASSERT_TRUE(turn([&] {
    strings pages = pagesOf("all");
    return std::find(pages.begin(), pages.end(), "1000") != pages.end();
  }, seconds(30)));
  const size_t before = pagesOf("all").size();
  const int64_t sequence = stubs.searchSequence;
  write_file(contactsControl, R"({"invalidate": 7})" "\n");
  ASSERT_TRUE(turn([&] { return stubs.searchSequence != sequence && pagesOf("all").size() >= before + 21; },
                   seconds(90)))
      << "sequence " << stubs.searchSequence << ", pages " << pagesOf("all").size() - before;
  strings again = pagesOf("all");
  again.erase(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(before));
  strings whole;
  for (int start = 0; start <= 1000; start += 50) whole.push_back(std::to_string(start));
  ASSERT_GE(again.size(), whole.size());
  EXPECT_EQ(strings(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(whole.size())), whole);
  EXPECT_EQ(list.chatList.size(), 1000u);
  EXPECT_EQ(chat(999).title, "Chat 0999");
}

TEST_F(ListsOnTheCore, ASelectedChatIsSubscribedThenAnnouncedAndSignOutEmptiesTheLists) {
  ChatListViewModel &list = *app->chatListViewModel;
  ASSERT_TRUE(turn([&] {
    return list.chatList.size() == 50 && app->callListViewModel->chatList.size() >= 5 &&
           app->conferencesViewModel->renderedConferences.size() >= 2;
  }, seconds(90))) << log.text().substr(0, 20000);

  struct Announced {
    std::string convid;
    MainWindowTab tab;
    strings subscribedBefore;
  };
  std::vector<Announced> announced;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::chatChanged(), nullptr, [&](const ChatChoice &c) {
        announced.push_back({c.convid, c.tab, actions("im_subscribe", "convid")});
      });
  list.setCurrentId(9);
  ASSERT_TRUE(turn([&] { return !announced.empty(); }, seconds(60))) << log.text().substr(0, 20000);
  EXPECT_EQ(announced[0].convid, "9");
  EXPECT_EQ(announced[0].tab, MainWindowTab::chats);
  EXPECT_EQ(announced[0].subscribedBefore, strings{"\"9\""}) << "subscribed before it was announced";
  EXPECT_EQ(list.convid(), "9");
  ASSERT_EQ(app->model->chatSubscriptions()->conversations.count("9"), 1u);

  int signingOut = 0;
  ObserverToken out = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::signingOut(), nullptr, [&](const Notification &) { signingOut++; });
  app->signOutClicked();
  ASSERT_TRUE(turn([&] { return signingOut > 0; }, seconds(60)))
      << "signed out by the core? page " << onCore.root->provisioningModel->lastState->provisioning.pasta.page
      << "\n" << log.text().substr(0, 20000);
  EXPECT_EQ(actions("signout", "action"), strings{"\"signout\""});
  for (const auto &l : {app->chatListViewModel, app->favouritesListViewModel, app->callListViewModel}) {
    SCOPED_TRACE(l->model->typeName());
    EXPECT_TRUE(l->chatList.empty());
    EXPECT_FALSE(l->currentId());
    EXPECT_FALSE(l->convid());
    EXPECT_FALSE(l->initialised);
    EXPECT_TRUE(l->model->conversationStubs.empty());
  }
  EXPECT_TRUE(app->subscriptionsViewModel->subscriptions.empty());
  EXPECT_TRUE(app->subscriptionsViewModel->chatViewModels.empty());
  EXPECT_TRUE(app->model->chatSubscriptions()->conversations.empty());
  EXPECT_TRUE(app->conferencesViewModel->renderedConferences.empty());
  EXPECT_TRUE(app->model->conferencesModel->knownConferences.empty());
  EXPECT_EQ(app->model->notificationsModel->counter, 0);
  EXPECT_EQ(main->applicationViewModel, app) << "the application stays";
}

TEST_F(ListsOnTheCore, ARecentCallWithOnlyAUserUidMakesItsOneToOneChatFirst) {
  ChatListViewModel &calls = *app->callListViewModel;
  const CallListEntry *row = nullptr;
  ASSERT_TRUE(turn([&] {
    for (const auto &e : calls.chatList) {
      const auto *c = dynamic_cast<const CallListEntry *>(e.get());
      if (c && c->user_uid && !c->duologueId) row = c;
    }
    return row != nullptr;
  }, seconds(90))) << log.text().substr(0, 20000);
  const std::string uid = *row->user_uid;
  calls.setCurrentId(row->id());
  ASSERT_TRUE(turn([&] { return calls.convid().has_value(); }, seconds(60))) << log.text().substr(0, 20000);
  EXPECT_EQ(actions("im_create_duologue", "user_uid"), strings{"\"" + uid + "\""});
  strings created = fake->answered(
      "str(r['reply']) if r['json'] and r['json'].get('action') == 'im_create_duologue' else None");
  created.erase(std::remove(created.begin(), created.end(), "null"), created.end());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ("\"" + *calls.convid() + "\"", created[0]);
  ASSERT_TRUE(turn([&] { return !actions("im_subscribe", "convid").empty(); }, seconds(30)));
  EXPECT_EQ(actions("im_subscribe", "convid"), strings{"\"" + *calls.convid() + "\""});
}

}  // namespace
