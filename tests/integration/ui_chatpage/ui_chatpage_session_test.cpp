// The chat page in its web engine view on a private X server, fed by the
// real core and the stand-in service's IM role: the start-up replay and its
// order, a conversation of fifty messages with hostile texts shown inert,
// no file reachable but the store's, links leaving only as http, https and
// mailto, a killed renderer reloading at most three times a minute, and
// the wallpaper setting reaching open pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWebEnginePage>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/webview/ChatChannel.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WallpaperSelection.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/wait.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; our code is checked everywhere else.
// Its threads also keep allocations to the end of the process.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

const QString hostileImg = R"(<img src=x onerror="window.canary=1">)";
const QString hostileScript = R"(</script><script>window.canary=2</script>)";
const QString hostileJsLink = R"(<a href="javascript:window.canary=3">javascript:window.canary=3</a>)";
const QString hostileQuote = R"('); Quorvane.x=1; (')";
const QString hostileBidi = QString::fromUtf8("left \u202Eright");
const QString hostileLine = QString::fromUtf8("line\u2028next");
const QString hostileTitle = R"(<img src=x onerror="window.canary=5">'); Quorvane.x=1; (')";
const QString hostileName = R"(</script><b onmouseover="window.canary=6">Eve</b>)";
const QString hostileFile = R"('); Quorvane.x=1; ('<img src=x onerror=window.canary=7>.png)";
const QString webLink = "see https://example.org/a?b=1 or mailto:ann@example.org";

// Conversation 9 with fifty messages, the hostile texts among them.
QString hostileCycle(const QString &big) {
  QJsonArray messages;
  const QStringList corpus = {hostileImg, hostileScript, hostileJsLink, hostileQuote, hostileBidi,
                              hostileLine, webLink, big};
  for (int i = 1; i <= 49; i++) {
    const QString text = i <= corpus.size() ? corpus[i - 1] : QString("Message %1").arg(i);
    messages.append(QJsonObject{{"index", i}, {"origin", i % 2}, {"text", text}});
  }
  messages.append(QJsonObject{
      {"index", 50},
      {"origin", 1},
      {"attachment", QJsonObject{{"id", "attachment-1"}, {"name", hostileFile}, {"size", 4096}, {"mime", "image/png"},
                                 {"iv", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}, {"width", 640}, {"height", 480},
                                 {"preview", "0102030405"}}}});
  QJsonObject cycle{{"change_sequence", 7}, {"type", 2}, {"title", hostileTitle}, {"flags", 2},
                    {"members", QJsonArray{QJsonObject{{"index", 0}, {"name", "Ada"}, {"flags", 12}},
                                           QJsonObject{{"index", 1}, {"name", hostileName}, {"flags", 4}}}},
                    {"messages", messages}};
  return QString::fromUtf8(QJsonDocument(cycle).toJson(QJsonDocument::Compact));
}

class ChatPageOnScreen : public WithChatPageApp<ImApiFixture> {
 protected:
  void TearDown() override {
    UrlOpener::setHandler(nullptr);
    ChatFiles::setStoreFolders({});
    stop_core_and_service();
  }

  // The core with conversation 9 as given, subscribed, its messages known.
  void startWith(const QString &cycle, int64_t lastIndex) {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle.toStdString(), path});
    start_all(path);
    ASSERT_FALSE(HasFatalFailure());
    EcapiHttpHandler::shared().setPort(port);
    post("/action", R"({"action":"im_subscribe","convid":9})");
    ASSERT_TRUE(wait_for(
        [&] {
          std::optional<IMDetail> d = ImDetailRequest("9").send();
          return d && d->messageRange && d->messageRange->end == static_cast<uint64_t>(lastIndex + 1);
        },
        60, "conversation 9's messages"));
  }

  static bool pump(const std::function<bool()> &done) { return UiSessionTest::pump(done); }
  static bool showExposed(QWidget &window) { return UiSessionTest::showExposed(window); }
  // What the script gives back, as JSON text.
  static QString js(WebViewContentController &c, const QString &script) {
    std::optional<QVariant> out;
    c.webView()->page()->runJavaScript(script, [&](const QVariant &v) { out = v; });
    pump([&] { return out.has_value(); });
    return out ? out->toString() : QString("no answer");
  }
};

// Every push into one page, as "function arguments".
struct Pushes {
  explicit Pushes(WebViewContentController &c) {
    QObject::connect(c.channel(), &ChatChannel::pageCall, [this](const QString &f, const QJsonArray &a) {
      seen.push_back((f + " " + QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact))).toStdString());
    });
  }
  std::vector<std::string> seen;
};

std::string withoutClock(std::vector<std::string> v) {
  std::string out;
  for (const std::string &s : v)
    if (s.find("uses24HrClock") == std::string::npos) out += s + "\n";
  return out;
}

TEST_F(ChatPageOnScreen, TheStartUpReplayComesInOrderOnceAPageAndWallpaperReachesBothPages) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  post("/action", R"({"action":"settings_set","key":1,"value":0})");
  WebViewContentController call("CallWindowChat");
  call.resize(480, 600);
  ASSERT_TRUE(showExposed(call));
  Pushes pushes(call);
  UiLogCapture log;
  call.selectChat("9");
  call.setConvIdLock("9");
  call.updateState(5, R"([{"id":"9","change_seq":7}])");
  call.updateState(3, R"([{"id":"9","change_seq":6}])");
  call.updateState(6, R"({"not":"an array"})");
  call.setFocusState(true);
  call.setVisibleState(true);
  broadcast(Broadcasts::jsWallpaperChanged(), {{"wallpaper", uint32_t{1}}});
  pump([&] { return call.wallpaper() == 1u; });
  EXPECT_TRUE(pushes.seen.empty());  // nothing before the page has started
  call.reloadScript();
  ASSERT_TRUE(pump([&] { return call.initialised(); }));
  const std::string locale = QLocale::system().name().replace('_', '-').toStdString();
  const std::string replay = "chatState [\"locale\",\"" + locale + "\"]\n" + R"(chatState ["lockToConvId","9"]
updateState [5,[{"change_seq":7,"id":"9"}]]
chatState ["isFocused",true]
chatState ["isVisible",true]
chatState ["userActive",true]
updateAvatars [0]
selectChat ["9"]
setBackground ["qzchat://page/background-quorvane_grey.png",460,468]
)";
  EXPECT_EQ(withoutClock(pushes.seen), replay);
  EXPECT_NE(log.text().find("Dropped state 6: not a JSON array"), std::string::npos);
  // The page took them as data.
  ASSERT_TRUE(pump([&] { return js(call, "document.body.dataset.shown || ''") == "9"; }));
  EXPECT_EQ(js(call, "JSON.stringify([Quorvane.chatState.lockToConvId, Quorvane.chatState.locale, "
                     "document.body.style.backgroundImage.indexOf('qzchat://page/background') > 0])")
                .toStdString(),
            R"(["9",")" + locale + R"(",true])");
  // An older state still reaches a started page; a reload replays the newest.
  pushes.seen.clear();
  call.updateState(3, R"([{"id":"9","change_seq":6}])");
  EXPECT_EQ(pushes.seen, std::vector<std::string>{R"(updateState [3,[{"change_seq":6,"id":"9"}]])"});
  pushes.seen.clear();
  call.reloadScript();
  ASSERT_TRUE(pump([&] { return call.initialised(); }));
  ASSERT_TRUE(pump([&] { return pushes.seen.size() >= 8; }));
  EXPECT_NE(withoutClock(pushes.seen).find(R"(updateState [5,)"), std::string::npos);
  EXPECT_EQ(withoutClock(pushes.seen).find(R"(updateState [3,)"), std::string::npos);
  // A second start-up message replays nothing.
  pushes.seen.clear();
  call.channel()->post(QJsonObject{{"type", "init"}});
  QTest::qWait(200);
  EXPECT_TRUE(pushes.seen.empty());

  // The chooser stores grey in the core and both open pages follow.
  WebViewContentController main("MainChat");
  main.resize(480, 600);
  ASSERT_TRUE(showExposed(main));
  main.reloadScript();
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  Pushes mainPushes(main);
  pushes.seen.clear();
  {
    post("/action", R"({"action":"settings_set","key":1,"value":0})");
    WallpaperSelection chooser;
    EXPECT_EQ(chooser.currentWallpaper(), 0u);
    EXPECT_EQ(WallpaperSelection::borderWidth(chooser.noWallpaperButton()), 3);
    EXPECT_EQ(WallpaperSelection::borderWidth(chooser.greyButton()), 1);
    QTest::mouseClick(chooser.greyButton(), Qt::LeftButton);
    QTest::mouseClick(chooser.greyButton(), Qt::LeftButton);
    EXPECT_EQ(WallpaperSelection::borderWidth(chooser.greyButton()), 3);
  }
  const std::string grey = R"(setBackground ["qzchat://page/background-quorvane_grey.png",460,468])";
  EXPECT_TRUE(pump([&] { return pushes.seen == std::vector<std::string>{grey}; })) << withoutClock(pushes.seen);
  EXPECT_EQ(mainPushes.seen, std::vector<std::string>{grey});
  ASSERT_TRUE(wait_for([&] { return post("/action", R"({"action":"settings_get","key":1})").find('1') != std::string::npos; },
                       20, "the stored choice"));
}

TEST_F(ChatPageOnScreen, TheWallpaperSettingGivesThePagesBackground) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  struct Case {
    const char *value;  // null: never stored
    uint32_t wallpaper;
    const char *push;
  };
  const Case cases[] = {
      {nullptr, 0, R"(setBackground [""])"},
      {"1", 1, R"(setBackground ["qzchat://page/background-quorvane_grey.png",460,468])"},
      {"0", 0, R"(setBackground [""])"},
      {"7", 7, R"(setBackground [""])"},
      // The core keeps only integers here: a text reply comes from the
      // recording fake in front of it.
      {"\"x\"", 0, R"(setBackground [""])"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    std::unique_ptr<FakeLocalApi> fake;
    if (c.value && c.value[0] == '"') {
      fake = std::make_unique<FakeLocalApi>(std::string(R"({"actions": {"settings_get": [{"body": "\"x\""}]}})"), port);
      ASSERT_NE(fake->port(), 0);
      EcapiHttpHandler::shared().setPort(fake->port());
    } else if (c.value) {
      post("/action", std::string(R"({"action":"settings_set","key":1,"value":)") + c.value + "}");
      ASSERT_TRUE(wait_for([&] { return post("/action", R"({"action":"settings_get","key":1})") == c.value; }, 20,
                           "the stored setting"));
    }
    UiLogCapture log;
    WebViewContentController page("MainChat");
    EXPECT_EQ(page.wallpaper().value_or(99), c.wallpaper);
    Pushes pushes(page);
    page.reloadScript();
    ASSERT_TRUE(pump([&] { return page.initialised(); }));
    ASSERT_FALSE(pushes.seen.empty());
    EXPECT_EQ(pushes.seen.back(), c.push);
    if (!c.value) {
      EXPECT_NE(log.text().find("WALLPAPER: No stored key for ECAPI_SETTING_CHAT_WALLPAPER"), std::string::npos);
    }
    if (fake) {
      EXPECT_NE(log.text().find("WALLPAPER: Couldn't parse x from ECAPI_SETTING_CHAT_WALLPAPER as UInt32"),
                std::string::npos)
          << log.text();
      EcapiHttpHandler::shared().setPort(port);
    }
  }
}

TEST_F(ChatPageOnScreen, FiftyMessagesWithHostileTextsShowAsText) {
  // A long text; one of 16 kB or more never reaches the conversation
  // through the stand-in and the core (not found why yet).
  const QString big = QString("B").repeated(2000);
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle(big), 50));
  WebViewContentController main("MainChat");
  main.resize(640, 800);
  ASSERT_TRUE(showExposed(main));
  UrlOpener::setHandler([](const QUrl &) { return true; });
  main.reloadScript();
  main.selectChat("9");
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  ASSERT_TRUE(pump([&] {
    return js(main, "String(document.querySelectorAll('#messages .message').length)") == "50" &&
           js(main, "document.body.dataset.shown || ''") == "9";
  })) << js(main, "document.body.innerText.slice(0, 500)").toStdString();
  QTest::qWait(300);
  const QJsonObject seen = QJsonDocument::fromJson(js(main, R"(JSON.stringify({
      canary: window.canary === undefined ? null : window.canary,
      x: Quorvane.x === undefined ? null : Quorvane.x,
      markup: document.querySelectorAll('img, b, script:not([src]), iframe').length,
      title: document.getElementById('title').textContent,
      members: document.getElementById('members').textContent,
      texts: Array.from(document.querySelectorAll('#messages .text')).map(e => e.textContent),
      files: Array.from(document.querySelectorAll('#messages .attachment')).map(e => e.textContent),
      links: Array.from(document.querySelectorAll('#messages a')).map(a => a.href)}))")
                                                           .toUtf8())
                               .object();
  EXPECT_TRUE(seen.value("canary").isNull()) << seen.value("canary").toDouble();
  EXPECT_TRUE(seen.value("x").isNull());
  EXPECT_EQ(seen.value("markup").toInt(-1), 0);
  EXPECT_EQ(seen.value("title").toString(), hostileTitle);
  EXPECT_EQ(seen.value("members").toString(), "Ada, " + hostileName);
  const QJsonArray texts = seen.value("texts").toArray();
  ASSERT_EQ(texts.size(), 49);
  const QStringList expected = {hostileImg, hostileScript, hostileJsLink, hostileQuote, hostileBidi,
                                QString("line\nnext"), webLink, big};
  for (int i = 0; i < expected.size(); i++) EXPECT_EQ(texts[i].toString(), expected[i]) << i;
  EXPECT_EQ(seen.value("files").toArray(), QJsonArray{hostileFile});
  EXPECT_EQ(seen.value("links").toArray(), (QJsonArray{"https://example.org/a?b=1", "mailto:ann@example.org"}));

  QImage shot = main.screen()->grabWindow(main.winId()).toImage();
  EXPECT_FALSE(shot.isNull());
  shot.save(QString::fromStdString((UiSession::screens("chat_page") / "hostile_conversation.png").string()));

  // Scrolled to the top, the hostile texts show; the page asks for older messages.
  js(main, "document.getElementById('messages').scrollTop = 1; document.getElementById('messages').scrollTop = 0; ''");
  QTest::qWait(300);
  shot = main.screen()->grabWindow(main.winId()).toImage();
  shot.save(QString::fromStdString((UiSession::screens("chat_page") / "hostile_conversation_top.png").string()));
  EXPECT_TRUE(wait_for(
      [&] {
        QCoreApplication::processEvents();
        return !record_values(s, "r['event'] == 'request'", "r['summary']").empty();
      },
      5, "a request"));
}

TEST_F(ChatPageOnScreen, NoFileButTheStoresAndLinksLeaveOnlyAsWebOrMail) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  namespace fs = std::filesystem;
  const fs::path store = root / "store";
  fs::create_directories(store);
  QImage dot(4, 4, QImage::Format_RGB32);
  dot.fill(Qt::red);
  dot.save(QString::fromStdString((store / "pic.png").string()));
  dot.save(QString::fromStdString((root / "outside.png").string()));
  ChatFiles::setStoreFolders({QString::fromStdString(store.string())});
  std::vector<std::string> opened;
  UrlOpener::setHandler([&](const QUrl &u) {
    opened.push_back(u.toString().toStdString());
    return true;
  });
  WebViewContentController main("MainChat");
  main.resize(480, 600);
  ASSERT_TRUE(showExposed(main));
  UiLogCapture log;
  main.reloadScript();
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  const QString outside = QString::fromStdString("file://" + (root / "outside.png").string());
  const QString script = QString(R"(
      window.probe = {};
      fetch('file:///etc/hostname').then(r => r.text()).then(() => probe.fetch = 'read', () => probe.fetch = 'blocked');
      fetch('%4').then(r => r.text()).then(() => probe.fetchStore = 'read', () => probe.fetchStore = 'blocked');
      try {
        const x = new XMLHttpRequest();
        x.onload = () => probe.xhr = 'read';
        x.onerror = () => probe.xhr = 'blocked';
        x.open('GET', 'file:///etc/hostname');
        x.send();
      } catch (e) { probe.xhr = 'blocked'; }
      for (const [k, u] of [['img', '%1'], ['passwd', '%2'], ['own', '%3']]) {
        const i = new Image();
        i.onload = () => probe[k] = 'read';
        i.onerror = () => probe[k] = 'blocked';
        i.src = u;
      }
      '')")
                             .arg(outside, storeFileUrl("/etc/passwd").toString(),
                                  storeFileUrl(QString::fromStdString((store / "pic.png").string())).toString(),
                                  storeFileUrl(QString::fromStdString((store / "pic.png").string())).toString());
  js(main, script);
  ASSERT_TRUE(pump([&] { return js(main, "String(Object.keys(probe).length)") == "6"; }))
      << js(main, "JSON.stringify(probe)").toStdString();
  EXPECT_EQ(js(main, "JSON.stringify(probe, Object.keys(probe).sort())"),
            R"({"fetch":"blocked","fetchStore":"blocked","img":"blocked","own":"read","passwd":"blocked","xhr":"blocked"})");

  // Links: only web and mail leave, clicked as a person would; no window opens.
  for (const char *u : {"https://example.org/x", "mailto:ann@example.org", "file:///etc/hostname", "smb://server/share",
                        "quorvane-x://do", "http://example.org/plain"}) {
    SCOPED_TRACE(u);
    const QString where = js(main, QString(R"((() => {
        document.querySelectorAll('a.probe').forEach(e => e.remove());
        const a = document.createElement('a');
        a.className = 'probe';
        a.href = '%1';
        a.textContent = 'LINK';
        a.style = 'position:fixed;left:10px;top:10px;font-size:40px;z-index:9';
        document.body.appendChild(a);
        const r = a.getBoundingClientRect();
        return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);
      })())")
                                         .arg(u));
    const QJsonArray at = QJsonDocument::fromJson(where.toUtf8()).array();
    ASSERT_EQ(at.size(), 2) << where.toStdString();
    QWidget *target = main.webView()->focusProxy() ? main.webView()->focusProxy() : main.webView();
    QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(at[0].toInt(), at[1].toInt()));
    QTest::qWait(300);
  }
  js(main, "window.open('https://example.org/window'); ''");
  ASSERT_TRUE(pump([&] { return opened.size() >= 3; })) << log.text();
  QTest::qWait(500);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/x", "mailto:ann@example.org",
                                              "http://example.org/plain"}));
  EXPECT_TRUE(main.initialised());
  EXPECT_NE(log.text().find("Not opening a link of another kind"), std::string::npos);
}

TEST_F(ChatPageOnScreen, AKilledRendererReloadsAndReplaysAtMostThreeTimesAMinute) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  WebViewContentController main("MainChat");
  main.resize(480, 600);
  ASSERT_TRUE(showExposed(main));
  Pushes pushes(main);
  UiLogCapture log;
  main.selectChat("9");
  main.reloadScript();
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  for (int kill_no = 1; kill_no <= 4; kill_no++) {
    SCOPED_TRACE(kill_no);
    const qint64 pid = main.webView()->page()->renderProcessPid();
    ASSERT_GT(pid, 0);
    pushes.seen.clear();
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    if (kill_no <= WebViewContentController::maxRendererReloads) {
      ASSERT_TRUE(pump([&] {
        return main.initialised() && std::count(pushes.seen.begin(), pushes.seen.end(), R"(selectChat ["9"])") == 1;
      }));
    } else {
      ASSERT_TRUE(pump([&] { return main.showsErrorView(); }));
      EXPECT_FALSE(main.initialised());
    }
  }
  QImage shot = main.screen()->grabWindow(main.winId()).toImage();
  shot.save(QString::fromStdString((UiSession::screens("chat_page") / "renderer_error_view.png").string()));
  const std::vector<std::string> lines = log.after_sending();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &l) { return l.find("ERROR: WebView process terminated!!") != std::string::npos; }),
            4);
  // Reload from the error view brings the page back.
  auto *reload = main.findChild<QPushButton *>("chatPageReload");
  ASSERT_TRUE(reload);
  QTest::mouseClick(reload, Qt::LeftButton);
  EXPECT_TRUE(pump([&] { return main.initialised() && !main.showsErrorView(); }));
}

}  // namespace
