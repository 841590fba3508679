// The call's conversation beside the call, through the real core: a
// meeting of the stand-in service that names its conversation opens the
// chat pane on that conversation's messages, as the core fetches them from
// the service's IM role, and a text typed into the pane's entry reaches
// the service in that conversation. Its own program: the chat page's web
// engine wants an application of its own.
#include <gtest/gtest.h>

#include <QTest>
#include <QWebEnginePage>
#include <cctype>
#include <optional>

#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/ChatSidebarViewController.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/ui_callscreens/call_screens_on_core.h"
#include "tests/support/python_oracle.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/widget_named.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; its threads keep allocations to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

// The meeting's conversation: it takes texts (send message 0x200 among its
// permitted actions) and holds two of Bob's.
const char *const MEETING_CHAT = R"({"change_sequence": 7, "type": 1, "title": "Team meeting", "flags": 0,
  "permitted": 1049088, "members": [{"index": 0, "name": "Ada", "flags": 12}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "agenda first"}, {"index": 2, "origin": 1, "text": "then demos"}]})";

class CallChatOnTheCore : public CallScreensOn<WithChatPageApp<UiCoreFixture>> {
 protected:
  CallChatOnTheCore() { scenarios = {"--calls-scenario", "meeting_chat_call"}; }
  void beforeStart() override {
    // Signed in before, as the messaging wants; conversation 9 with its cycle.
    std::filesystem::create_directories(data);
    ASSERT_TRUE(write_stored_sign_in((data / "settings.dat").string()));
    const std::string source = QZ_SOURCE_DIR;
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "json.dump(f, open(sys.argv[3], 'w'))",
        {source + "/tools/service/im_conversations.json", MEETING_CHAT, (root / "im.json").string()});
    scenarios.insert(scenarios.end(), {"--im", (root / "im.json").string(), "--im-control",
                                       (root / "im_control.jsonl").string(), "--contacts",
                                       source + "/tools/service/contacts.json"});
  }
  // As the application makes it: the switchboard with the subscriptions,
  // through which a call opens its conversation.
  std::shared_ptr<SwitchboardViewModel> takeCalls(const std::shared_ptr<ApplicationModel> &app) override {
    ApplicationSeams seams;
    seams.switchboard.runWarning = [](const DeviceWarning &) { return int(DeviceWarning::ignore); };
    seams.switchboard.windows = callScreens();
    seams.sendStatus = [](uint32_t) {};
    appViewModel = ApplicationViewModel::create(app, seams);
    return appViewModel->switchboardViewModel;
  }
  void TearDown() override {
    CallScreensOn::TearDown();
    appViewModel.reset();
  }
  QString js(const QString &script) {
    WebViewContentController *page = controller().content()->chatSidebar->chatContentController;
    if (!page) return "no page";
    std::optional<QVariant> out;
    page->webView()->page()->runJavaScript(script, [&](const QVariant &v) { out = v; });
    turn([&] { return out.has_value(); }, 10);
    return out ? out->toString() : QString("no answer");
  }
  // The texts the IM role received, as the lines it recorded.
  std::vector<std::string> sends() {
    return record_values(service, "r['event'] == 'im_request' and r['action'] == 3081", "r['line']");
  }
  std::shared_ptr<ApplicationViewModel> appViewModel;
};

// What the page's header avatar shows: its kind's icon, or its initials.
const char *const AVATAR_DRAWN = R"((() => {
    const a = document.getElementById('avatar');
    return a.querySelector('img.kind') ? 'icon ' + a.dataset.kind : 'initials ' + a.textContent; })())";

TEST_F(CallChatOnTheCore, TheMeetingsConversationOpensInThePaneAndATypedTextReachesTheService) {
  ASSERT_TRUE(turn([&] { return controller().viewModel && controller().viewModel->callInfo->isConference; }, 90))
      << log.text().substr(0, 8000);
  CallViewController &view = *controller().content();
  CallMainContentController &pane = *view.mainContentController();
  ASSERT_TRUE(turn([&] { return view.linkedChatViewModel && widgetNamed<BoxToggleButton>(pane, "chatButton")->enabled(); }, 60))
      << log.text().substr(0, 8000);
  EXPECT_EQ(view.linkedChatViewModel->convid, "9");
  controller().window()->resize(1100, 700);

  QTest::mouseClick(widgetNamed<BoxToggleButton>(pane, "chatButton"), Qt::LeftButton);
  ChatSidebarViewController &chat = *view.chatSidebar;
  ASSERT_TRUE(turn([&] { return chat.isVisible() && chat.chatContentController; }, 10));
  EXPECT_EQ(chat.lockedConversation, "9");
  ASSERT_TRUE(turn([&] {
    return chat.chatContentController->initialised() && js("document.body.dataset.shown || ''") == "9" &&
           js("document.body.innerText").contains("then demos");
  }, 60)) << js("document.body.innerText.slice(0, 500)").toStdString() << log.text().substr(0, 8000);
  EXPECT_EQ(js("String(Quorvane.chatState.lockToConvId)"), "9");
  // Alone in the panel, the page names its conversation, with the face the
  // chats list gives it.
  EXPECT_EQ(js("getComputedStyle(document.querySelector('header')).display"), "flex");
  EXPECT_EQ(js("document.getElementById('title').textContent"), "Team meeting");
  EXPECT_EQ(js(AVATAR_DRAWN), "initials TM");

  MessageEntryContainer &strip = *chat.messageEntryContainer;
  ASSERT_TRUE(turn([&] { return strip.currentController() == strip.messageController(); }, 10));
  QWidget *field = strip.messageController()->messageEntryField();
  QTest::keyClicks(field, "on my way");
  QTest::keyClick(field, Qt::Key_Return);
  std::vector<std::string> sent;
  ASSERT_TRUE(turn([&] { return !(sent = sends()).empty(); }, 60)) << log.text().substr(0, 8000);
  ASSERT_EQ(sent.size(), 1u);
  // The conversation's id, then the text as the role decrypted it.
  const size_t conv = sent[0].find("5121:u64=9");
  ASSERT_NE(conv, std::string::npos) << sent[0];
  EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(sent[0][conv + 10]))) << sent[0];
  EXPECT_NE(sent[0].find(R"(5179:enc=\"on my way\")"), std::string::npos) << sent[0];
  EXPECT_TRUE(turn([&] { return js("document.body.innerText").contains("on my way"); }, 30))
      << js("document.body.innerText.slice(-300)").toStdString();
  callWindowPicture(UiSession::screens("call_panes") / "core_call_chat.png");
}

}  // namespace
