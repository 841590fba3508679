// The chat page in its web engine view on a private X server, fed by the
// real core and the stand-in service's IM role: the start-up replay and its
// order, a conversation of fifty messages with hostile texts shown inert,
// no file reachable but the store's, avatars and pictures drawn from the
// store as pictures decoded by the application, older pages joining as the
// reader scrolls up, the context menus and the attachment error dialog,
// file drags handed to the page's drag handler, links leaving only as
// http, https and mailto, a killed renderer reloading at most three times a
// minute, and the wallpaper setting reaching open pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QScreen>
#include <QTest>
#include <QWebEnginePage>
#include <filesystem>
#include <fstream>
#include <map>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/models/Avatar.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/webview/ChatChannel.h"
#include "phone/hollin/desktop/app/webview/ChatProfile.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WallpaperSelection.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/aes_ctr_oracle.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_page_painted.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_session.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_window_picture.h"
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
    profile.reset();
    stop_core_and_service();
  }
  // The profile of pages that reach a store of the test's own; its pages
  // are gone before it.
  std::unique_ptr<ChatProfile> profile;
  ChatProfile *storeProfile(const std::filesystem::path &store) {
    profile = std::make_unique<ChatProfile>(ChatFiles({QString::fromStdString(store.string())}, {}));
    return profile.get();
  }

  // The core with conversation 9 as given, subscribed, its messages known;
  // more: further options of the service.
  // A message the user sends gets the index after lastIndex.
  void startWith(const QString &cycle, int64_t lastIndex, const std::vector<std::string> &more = {}) {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); f['conversations'][0]['cycle']=json.loads(sys.argv[2]); "
        "f['first_cloud_index']=int(sys.argv[4]); json.dump(f, open(sys.argv[3], 'w'))",
        {im_fixture, cycle.toStdString(), path, std::to_string(lastIndex + 1)});
    start_all(path, source_dir + "/tools/service/contacts.json", more);
    ASSERT_FALSE(HasFatalFailure());
    EcapiHttpHandler::shared().setPort(port);
    post("/action", R"({"action":"im_subscribe","convid":9})");
    ASSERT_TRUE(wait_for(
        [&] {
          std::optional<IMDetail> d = ImDetailRequest("9").send();
          return d && d->messageRange && d->messageRange->end >= static_cast<uint64_t>(lastIndex + 1);
        },
        60, "conversation 9's messages"));
  }
  // A page of the chat on screen, started, showing conversation 9.
  static void open(WebViewContentController &page, int width, int height) {
    page.resize(width, height);
    ASSERT_TRUE(showExposed(page));
    page.reloadScript();
    page.selectChat("9");
    ASSERT_TRUE(pump([&] { return page.initialised() && js(page, "document.body.dataset.shown || ''") == "9"; }));
  }
  // The page's store, which `profile` reaches: a picture pic.png in it, its
  // twin outside.png beside it.
  std::filesystem::path storeWithPicture(QSize size, QColor colour) {
    const std::filesystem::path store = root / "store";
    std::filesystem::create_directories(store);
    QImage picture(size, QImage::Format_RGB32);
    picture.fill(colour);
    EXPECT_TRUE(picture.save(QString::fromStdString((store / "pic.png").string())));
    EXPECT_TRUE(picture.save(QString::fromStdString((root / "outside.png").string())));
    storeProfile(store);
    return store;
  }
  // The window once the page in it has painted what it drew.
  static void shoot(WebViewContentController &page, const char *name) {
    EXPECT_TRUE(ui_page_painted(*page.webView()->page())) << name;
    EXPECT_FALSE(ui_save_window_picture(page, UiSession::screens("chat_page") / name).isNull());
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
  WebViewContentController call("CallWindowChat", nullptr, UrlOpener());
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
  broadcast(Broadcasts::jsWallpaperChanged(), WallpaperChoice{1});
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
  // A second start-up message replays nothing: the channel hands it over
  // at once, and a replay would be pushed as it is handled.
  pushes.seen.clear();
  call.channel()->post(QJsonObject{{"type", "init"}});
  EXPECT_TRUE(pushes.seen.empty());

  // The chooser stores grey in the core and both open pages follow.
  WebViewContentController main("MainChat", nullptr, UrlOpener());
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
    WebViewContentController page("MainChat", nullptr, UrlOpener());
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
  // A long text, as long as one signalling body can carry: the service sends
  // this cycle in several bodies.
  const QString big = QString("B").repeated(16 * 1024);
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle(big), 50));
  WebViewContentController main("MainChat", nullptr, UrlOpener([](const QUrl &) { return true; }));
  main.resize(640, 760);  // whole on the 800-high screen under its title bar
  ASSERT_TRUE(showExposed(main));
  main.reloadScript();
  // Locked, as in a call's panel, the page draws the title and members too.
  main.setConvIdLock("9");
  main.selectChat("9");
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  ASSERT_TRUE(pump([&] {
    return js(main, "String(document.querySelectorAll('#messages .message').length)") == "50" &&
           js(main, "document.body.dataset.shown || ''") == "9";
  })) << js(main, "document.body.innerText.slice(0, 500)").toStdString();
  // A picture that fails runs its error handler later: one of the test's
  // own, asked for after the page's, shows a hostile handler had its turn.
  ASSERT_TRUE(pump([&] {
    return js(main, "(() => { if (!window.qzProbe) { window.qzProbe = 'loading'; const i = new Image(); "
                    "i.onerror = () => { window.qzProbe = 'failed'; }; i.src = 'x'; } return window.qzProbe; })()") ==
           "failed";
  }));
  const QJsonObject seen = QJsonDocument::fromJson(js(main, R"(JSON.stringify({
      canary: window.canary === undefined ? null : window.canary,
      x: Quorvane.x === undefined ? null : Quorvane.x,
      markup: document.querySelectorAll('.text *:not(a):not(.bidi), .sender *, #title *, #members *:not(bdi), ' +
                                        '.attachment *:not(.bidi), ' +
                                        '.interstitial *, img:not(.picture):not([data-file]), b, script:not([src]), iframe').length,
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
  // No avatar, the header's nor a sender's, is a black disc or without
  // initials or its kind's icon.
  const QString blank = "String(Array.from(document.querySelectorAll('.avatar')).filter(e => !(e.textContent || "
                        "Array.from(e.querySelectorAll('img.kind')).some(i => i.complete && i.naturalWidth > 0)) || "
                        "getComputedStyle(e).backgroundColor === 'rgb(0, 0, 0)').length)";
  EXPECT_TRUE(pump([&] { return js(main, blank) == "0"; })) << js(main, blank).toStdString();

  shoot(main, "hostile_conversation.png");

  // Scrolled to the top, the hostile texts show; the page asks for older messages.
  js(main, "document.getElementById('messages').scrollTop = 1; document.getElementById('messages').scrollTop = 0; ''");
  shoot(main, "hostile_conversation_top.png");
  EXPECT_TRUE(wait_for(
      [&] {
        QCoreApplication::processEvents();
        return !record_values(s, "r['event'] == 'request'", "r['summary']").empty();
      },
      5, "a request"));
}

// Someone else's override in a text, a file name, a name and the title,
// as the engine lays them out: in a text or file name each control shows
// as its code point and reorders nothing after it; names and the title
// lose them, and each keeps to itself.
TEST_F(ChatPageOnScreen, BidirectionalControlsShowAsMarksAndReorderNothing) {
  const QString text = QString::fromUtf8("see \u202etxt.exe then words"), file = QString::fromUtf8("invoice\u202efdp.exe");
  QJsonArray messages{QJsonObject{{"index", 1}, {"origin", 1}, {"text", text}},
                      QJsonObject{{"index", 2},
                                  {"origin", 1},
                                  {"attachment", QJsonObject{{"id", "attachment-1"}, {"name", file}, {"size", 4096},
                                                             {"mime", "application/pdf"},
                                                             {"iv", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}}}}};
  const QJsonObject cycle{{"change_sequence", 7}, {"type", 1}, {"title", QString::fromUtf8("Room \u202eabc")},
                          {"flags", 2},
                          {"members", QJsonArray{QJsonObject{{"index", 0}, {"name", "Ada"}, {"flags", 12}},
                                                 QJsonObject{{"index", 1}, {"name", QString::fromUtf8("\u202eEve")}, {"flags", 4}}}},
                          {"messages", messages}};
  ASSERT_NO_FATAL_FAILURE(startWith(QString::fromUtf8(QJsonDocument(cycle).toJson(QJsonDocument::Compact)), 2));
  WebViewContentController main("MainChat", nullptr, UrlOpener([](const QUrl &) { return true; }));
  main.resize(640, 500);
  ASSERT_TRUE(showExposed(main));
  main.reloadScript();
  main.setConvIdLock("9");
  main.selectChat("9");
  ASSERT_TRUE(pump([&] { return main.initialised() && js(main, "document.body.dataset.shown || ''") == "9"; }));
  ASSERT_TRUE(pump([&] { return js(main, "String(document.querySelectorAll('#messages .attachment').length)") == "1"; }));
  // Where the engine put two runs of a shown text: "left" when the first
  // starts left of the second.
  const auto order = [&](const QString &selector, const QString &first, const QString &second) {
    return js(main, QString(R"((() => {
        const e = document.querySelector('%1');
        const at = (word) => {
          for (const n of e.childNodes) {
            const i = n.nodeType === 3 ? n.textContent.indexOf(word) : -1;
            if (i < 0) continue;
            const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + word.length);
            return r.getBoundingClientRect().left;
          }
          return NaN;
        };
        const a = at('%2'), b = at('%3');
        return a < b ? 'left' : a > b ? 'right' : 'unknown'; })())")
                              .arg(selector, first, second))
        .toStdString();
  };
  EXPECT_EQ(order("#messages .text", "txt", "exe"), "left");
  EXPECT_EQ(order("#messages .text", "exe", "words"), "left");
  EXPECT_EQ(order("#messages .attachment", "fdp", "exe"), "left");
  // Each control shows, by its code point before it.
  EXPECT_EQ(js(main, "Array.from(document.querySelectorAll('#messages .bidi'), e => e.dataset.code + ' ' + "
                     "(['none', 'normal'].includes(getComputedStyle(e, '::before').content) ? 'hidden' : 'shown')).join('|')"),
            QString("U+202E shown|U+202E shown"));
  // The text and the name are what was sent.
  EXPECT_EQ(js(main, "document.querySelector('#messages .text').textContent"), text);
  EXPECT_EQ(js(main, "document.querySelector('#messages .attachment').textContent"), file);
  // Names and the title lose their controls and keep to themselves: each
  // is an isolate.
  EXPECT_EQ(js(main, "[document.getElementById('title').textContent, document.getElementById('members').textContent, "
                     "document.querySelector('#messages .sender').textContent].join('|')")
                .toStdString(),
            "Room abc|Ada, Eve|Eve");
  EXPECT_EQ(js(main, "Array.from(document.querySelectorAll('#title, #members bdi, #messages .sender'), "
                     "e => getComputedStyle(e).unicodeBidi).join(' ')"),
            "isolate isolate isolate isolate isolate");
  shoot(main, "bidirectional_controls.png");
}

// Conversation 9 where the user may send files: one text to start with,
// its family emoji one joined picture in colour.
const QString filesCycle = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 1049088,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 1}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello \ud83d\udc68\u200d\ud83d\udc69\u200d\ud83d\udc67"}]})";

TEST_F(ChatPageOnScreen, AvatarsAndPicturesComeFromTheStoreAsDecodedPictures) {
  ASSERT_NO_FATAL_FAILURE(startWith(filesCycle, 1, {"--avatar-port", "0", "--storage-port", "0"}));
  const std::string photo = jpeg_photo_make(root.string(), "photo", 1200, 900);
  ASSERT_FALSE(photo.empty()) << "cjpeg";
  // The group's picture, set through the core: the avatar server keeps it
  // and the core lists the small picture it fetched back.
  EXPECT_EQ(post("/action", R"({"action":"im_set_avatar","convid":9,"path":")" + photo +
                                R"(","crop":{"x":100,"y":50,"w":800,"h":800}})"),
            "null");
  std::string avatar;
  ASSERT_TRUE(wait_for(
      [&] {
        const QJsonArray list =
            QJsonDocument::fromJson(QByteArray::fromStdString(post(
                                        "/action", R"({"action":"im_avatars","start":0,"count":50,"change_sequence":0})")))
                .object()
                .value("results")
                .toArray();
        for (const QJsonValue &v : list)
          if (v["target"].toString() == "ImConvId-9" && !v["path"].toString().isEmpty())
            avatar = v["path"].toString().toStdString();
        return !avatar.empty() && std::filesystem::exists(avatar);
      },
      60, "the group's picture listed"));
  // The photo sent: the core writes its mid-resolution picture in the store.
  EXPECT_EQ(post("/action", R"({"action":"im_send_attachment","convid":9,"message":"a photo","path":")" + photo +
                                R"(","attachment_meta":{"mimetype":"image/jpeg","filename":"photo.jpg","filesize":)" +
                                std::to_string(std::filesystem::file_size(photo)) +
                                R"(,"image":{"width":1200,"height":900}}})"),
            "null");
  ASSERT_TRUE(wait_for(
      [&] {
        return post("/action", R"({"action":"im_messages","convid":9,"start":2,"count":1})").find("\"preview_path\"") !=
               std::string::npos;
      },
      60, "the photo's preview"));
  const std::filesystem::path store = std::filesystem::path(avatar).parent_path().parent_path();
  ASSERT_EQ(store.filename(), "store");
  storeProfile(store);

  // The group's picture gone from the store: the page shows the initials
  // and reports the target once; the core fetches the picture again.
  std::filesystem::remove(avatar);
  WebViewContentController main("MainChat", nullptr, UrlOpener(), profile.get());
  std::vector<std::string> asked;
  QObject::connect(main.channel(), &ChatChannel::posted, [&](const QJsonValue &m) {
    if (m["type"].toString() == "avatarNotFound") asked.push_back(m["target_id"].toString().toStdString());
  });
  UiLogCapture log;
  ASSERT_NO_FATAL_FAILURE(open(main, 520, 640));
  ASSERT_TRUE(pump([&] { return !asked.empty(); }));
  EXPECT_EQ(js(main, "document.getElementById('avatar').textContent"),
            js(main, "document.getElementById('avatar').dataset.initials"));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(avatar); }, 60, "the picture fetched again"));
  main.updateAvatarSeq();
  // Both are drawn at their decoded sizes: the 300 x 300 avatar and the
  // photo's 300 x 225 picture; the page names them through its scheme.
  ASSERT_TRUE(pump([&] {
    return js(main, R"((() => {
        const a = document.querySelector('#avatar img'), p = document.querySelector('#messages .picture');
        return JSON.stringify([a ? a.naturalWidth : -1, p ? p.naturalWidth : -1, p ? p.naturalHeight : -1]); })())") ==
           "[300,300,225]";
  })) << js(main, "document.body.innerHTML.slice(0, 2000)").toStdString()
      << log.text();
  EXPECT_EQ(asked, std::vector<std::string>{"ImConvId-9"});
  EXPECT_TRUE(js(main, "document.querySelector('#avatar img').src").startsWith("qzchat://page/store?path=%2F"));
  EXPECT_EQ(js(main, "document.querySelector('#messages .picture').alt"), "photo.jpg");
  // The service gave the members no avatar: each sender shows the initials
  // of their name on their identity's colour, as the widgets draw them.
  const auto drawn = [](const char *name) {
    const std::shared_ptr<Avatar> a = Avatar::orIdentity(nullptr, "", name);
    const QColor c = QColor::fromRgb(a->colour());
    return QString("%1 rgb(%2, %3, %4)")
        .arg(QString::fromStdString(a->initials()))
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue());
  };
  EXPECT_EQ(js(main, "Array.from(document.querySelectorAll('#messages .avatar'), "
                     "e => e.textContent + ' ' + getComputedStyle(e).backgroundColor).join('|')"),
            drawn("Bob") + "|" + drawn("Ada"));
  shoot(main, "avatar_and_picture.png");
}

// 120 messages of which the service pushes only the newest: the core
// holds the newest pages, the history server the rest.
const QString longCycle = R"({"change_sequence": 7, "type": 1, "title": "Team", "flags": 2, "permitted": 512,
  "message_count": 120, "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 120}],
  "messages": [{"index": 120, "origin": 1, "text": "newest"}]})";

TEST_F(ChatPageOnScreen, ScrollingUpShowsOlderPagesDownToTheFirstMessage) {
  ASSERT_NO_FATAL_FAILURE(startWith(longCycle, 120, {"--storage-port", "0", "--history-port", "0"}));
  // The core catches up with the newest history before the page opens.
  ASSERT_TRUE(wait_for(
      [&] {
        return post("/action", R"({"action":"im_messages","convid":9,"start":119,"count":1})").find("history 119") !=
               std::string::npos;
      },
      60, "the newest history"));
  WebViewContentController main("MainChat", nullptr, UrlOpener());
  int olderAsked = 0;
  QStringList postedTypes;
  QObject::connect(main.channel(), &ChatChannel::posted, [&](const QJsonValue &m) {
    if (m["type"].toString() == "IMMessagesOlder") olderAsked++;
    postedTypes << m["type"].toString() + " " + QString::number(m["start"].toInt());
  });
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  auto texts = [&] {
    return QJsonDocument::fromJson(
               js(main, "JSON.stringify(Array.from(document.querySelectorAll('#messages .text')).map(e => e.textContent))")
                   .toUtf8())
        .array();
  };
  ASSERT_EQ(texts().size(), 50);
  EXPECT_EQ(texts().last().toString(), "newest");
  // The reader scrolls to the top again and again; each state of the core
  // reaches the page as the subscriptions would bring it.
  // The place is read before the next scroll to the top, which would undo
  // what the last page's arrival did to it.
  int64_t counter = 10;
  QString topWhenTheFirstCame;
  const bool reachedFirst = pump([&] {
    const QJsonArray shown = texts();
    if (!shown.isEmpty() && shown.first().toString() == "history 1") {
      topWhenTheFirstCame = js(main, "String(document.getElementById('messages').scrollTop)");
      return true;
    }
    // The page answers each scroll or state with a request of its own, if
    // only the one it repeats while the core fetches older messages.
    const qsizetype before = postedTypes.size();
    js(main, "(l => { l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); })(document.getElementById('messages')); ''");
    if (!pump([&] { return postedTypes.size() > before; })) return false;
    std::optional<IMDetail> d = ImDetailRequest("9").send();
    const QString seq = QString::number(d ? d->changeSeq : 0);
    main.updateState(counter++, "[{\"id\":\"9\",\"change_seq\":" + seq + "}]");
    return false;
  });
  const QJsonArray t = texts();
  ASSERT_TRUE(reachedFirst) << t.size() << " " << (t.isEmpty() ? "" : t.first().toString().toStdString()) << "\n"
                            << postedTypes.join(",").toStdString();
  ASSERT_EQ(t.size(), 120);
  for (int i = 0; i < 119; i++) EXPECT_EQ(t[i].toString(), QString("history %1").arg(i + 1)) << i;
  EXPECT_EQ(t[119].toString(), "newest");
  EXPECT_GE(olderAsked, 1);
  EXPECT_FALSE(read_lines(s.folder / "history" / "history.jsonl").empty());
  // What the reader saw stays in place as pages join above it.
  EXPECT_NE(topWhenTheFirstCame, "0");
  shoot(main, "older_pages.png");
}

// Answers the application's modal windows as a person would: each one that
// opens is handed to the function, which says whether it is done with it.
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::function<bool(QWidget *)> answer) : answer_(std::move(answer)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget *w = QApplication::activeModalWidget();
      if (!w) return;
      seen++;
      if (answer_(w)) timer_.stop();
    });
    timer_.start(50);
  }
  int seen = 0;

 private:
  std::function<bool(QWidget *)> answer_;
  QTimer timer_;
};

QStringList visibleItems(QMenu *menu) {
  QStringList out;
  for (QAction *a : menu->actions())
    if (a->isVisible() && !a->isSeparator()) out << a->text();
  return out;
}

QAction *item(QMenu *menu, const QString &text) {
  for (QAction *a : menu->actions())
    if (a->isVisible() && a->text() == text) return a;
  return nullptr;
}

TEST_F(ChatPageOnScreen, ContextMenusActOnlyOnTheStoresFilesAndReloadThePage) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  namespace fs = std::filesystem;
  const fs::path store = storeWithPicture(QSize(40, 30), Qt::darkGreen);
  const QString pic = QString::fromStdString((store / "pic.png").string());
  std::ofstream(store / "run.sh") << "#!/bin/sh\necho ran\n";
  std::ofstream(store / "notes.pdf") << "%PDF-1.4 notes";
  std::vector<std::string> opened;
  const UrlOpener links([&](const QUrl &url) {
    opened.push_back(url.toLocalFile().toStdString());
    return true;
  });
  WebViewContentController main("MainChat", nullptr, links, profile.get());
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  UiLogCapture log;
  MessageWebView *view = main.webView();
  auto context = [&](const QString &type, const QString &path) {
    const size_t before = view->queuedContexts();
    main.channel()->post(QJsonObject{{"type", "contextMenuContext"}, {"menu_type", type}, {"path", path}});
    ASSERT_TRUE(pump([&] { return view->queuedContexts() == before + 1; }));
  };
  const QString preview = l10n::localized("menu_quickLook_macOS"), openText = l10n::localized("menu_open"),
                saveAs = l10n::localized("menu_saveAs");
  const QString reloadText = view->page()->action(QWebEnginePage::Reload)->text();

  // Before the engine has asked for any menu (the keyboard's menu key), a
  // menu has only our items.
  ASSERT_NO_FATAL_FAILURE(context("file", pic));
  std::unique_ptr<QMenu> bare(view->takeContextMenu());
  EXPECT_EQ(visibleItems(bare.get()), (QStringList{preview, openText, saveAs}));

  // Right clicks as a person's, over a part of the page that, like an
  // attachment, leaves the report of its context to the test.
  js(main, "(() => { const d = document.createElement('div'); d.className = 'attachment'; "
           "d.style = 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9'; document.body.appendChild(d); })(); ''");
  auto rightClick = [&]() -> QMenu * {
    QMenu *menu = nullptr;
    QTest::mouseClick(view->focusProxy(), Qt::RightButton, {}, QPoint(120, 200));
    pump([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; });
    // Hidden, not closed: its items stay to be chosen by the test.
    if (menu) menu->hide();
    return menu;
  };

  // Two contexts before one menu: each menu takes the next, in order.
  ASSERT_NO_FATAL_FAILURE(context("file", "file://" + pic));
  ASSERT_NO_FATAL_FAILURE(context("image", pic));
  QMenu *fileMenu = rightClick();
  ASSERT_TRUE(fileMenu);
  EXPECT_EQ(visibleItems(fileMenu), (QStringList{preview, openText, saveAs}));
  QMenu *imageMenu = rightClick();
  ASSERT_TRUE(imageMenu);
  EXPECT_EQ(visibleItems(imageMenu).mid(0, 3), (QStringList{preview, openText, saveAs}));
  EXPECT_FALSE(visibleItems(imageMenu).contains(reloadText));
  // Standard, disabled, unknown or no context: none of ours, and the
  // engine's reload stands in its place as the page's own.
  for (const char *type : {"standard", "disabled", "quick", ""}) {
    SCOPED_TRACE(type);
    if (*type) {
      ASSERT_NO_FATAL_FAILURE(context(type, pic));
    }
    QMenu *menu = rightClick();
    ASSERT_TRUE(menu);
    const QStringList items = visibleItems(menu);
    EXPECT_FALSE(items.contains(openText) || items.contains(preview) || items.contains(saveAs)) << items.join("|").toStdString();
    EXPECT_EQ(items.count(reloadText), 1) << items.join("|").toStdString();
    EXPECT_FALSE(item(menu, reloadText) == view->page()->action(QWebEnginePage::Reload));
  }
  EXPECT_EQ(view->queuedContexts(), 0u);

  // Open hands the store's file to the desktop; a script in the store and
  // a file outside it are refused with the Part's line.
  item(fileMenu, openText)->trigger();
  EXPECT_EQ(opened, std::vector<std::string>{fs::canonical(pic.toStdString()).string()});
  for (const fs::path &refused : {store / "run.sh", root / "outside.png"}) {
    ASSERT_NO_FATAL_FAILURE(context("file", QString::fromStdString(refused.string())));
    QMenu *menu = rightClick();
    ASSERT_TRUE(menu);
    item(menu, openText)->trigger();
  }
  EXPECT_EQ(opened.size(), 1u);
  const std::vector<UiLogLine> lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const UiLogLine &l) { return l.message == "Failed to do action Open in context menu"; }),
            2)
      << log.text();

  // Preview shows the picture in a window of its own, read through the
  // bounded reader, titled by the name set apart from the text around it; a
  // store file that is no picture goes to the desktop.
  item(imageMenu, preview)->trigger();
  QWidget *shown = nullptr;
  const QString title = QChar(0x2068) + QStringLiteral("pic.png") + QChar(0x2069);
  ASSERT_TRUE(pump([&] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowTitle() == title) shown = w;
    return shown != nullptr;
  }));
  EXPECT_EQ(qobject_cast<QLabel *>(shown)->pixmap().size(), QSize(40, 30));
  shown->close();
  ASSERT_NO_FATAL_FAILURE(context("file", QString::fromStdString((store / "notes.pdf").string())));
  QMenu *pdfMenu = rightClick();
  ASSERT_TRUE(pdfMenu);
  item(pdfMenu, preview)->trigger();
  EXPECT_EQ(opened.back(), fs::canonical(store / "notes.pdf").string());

  // The page's own reload from a standard menu starts the page again.
  ASSERT_NO_FATAL_FAILURE(context("standard", ""));
  QMenu *standard = rightClick();
  ASSERT_TRUE(standard);
  item(standard, reloadText)->trigger();
  EXPECT_FALSE(main.initialised());
  EXPECT_TRUE(pump([&] { return main.initialised(); }));
}

TEST_F(ChatPageOnScreen, SaveAsWritesTheAttachmentTheServiceHoldsToTheChosenPath) {
  ASSERT_NO_FATAL_FAILURE(startWith(filesCycle, 1, {"--storage-port", "0"}));
  // A file sent through the core, then reported gone: the core downloads
  // it again from the service's storage into its store.
  const std::filesystem::path sent = root / "report.pdf";
  const std::vector<uint8_t> bytes = oracle_random_bytes(300 * 1024 + 7, 5);
  std::ofstream(sent, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto message = [&] { return post("/action", R"({"action":"im_messages","convid":9,"start":2,"count":1})"); };
  auto inState = [&](int state) {
    const std::string want = "\"payload\":{\"state\":" + std::to_string(state) + ",";
    return wait_for([&] { return message().find(want) != std::string::npos; }, 120,
                    "the attachment in state " + std::to_string(state));
  };
  EXPECT_EQ(post("/action", R"({"action":"im_send_attachment","convid":9,"message":"the report","path":")" +
                                sent.string() +
                                R"(","attachment_meta":{"mimetype":"application/pdf","filename":"report.pdf","filesize":)" +
                                std::to_string(bytes.size()) + R"(,"image":{"width":0,"height":0}}})"),
            "null");
  ASSERT_TRUE(inState(3)) << message();
  EXPECT_EQ(post("/action", R"({"action":"im_attachment_file_not_found","convid":9,"message_index":2})"), "null");
  ASSERT_TRUE(inState(8)) << message();
  EXPECT_EQ(post("/action", R"({"action":"im_attachment_download","convid":9,"message_index":2})"), "null");
  ASSERT_TRUE(inState(11)) << message();
  const std::string shown = message();
  const size_t at = shown.find("\"path\":\"");
  ASSERT_NE(at, std::string::npos) << shown;
  QString stored = QString::fromStdString(shown.substr(at + 8, shown.find('"', at + 8) - at - 8));
  if (stored.startsWith("file://")) stored = stored.mid(7);
  ASSERT_FALSE(stored.isEmpty()) << message();
  const std::filesystem::path store = std::filesystem::path(stored.toStdString()).parent_path();
  ASSERT_EQ(store.filename(), "store") << stored.toStdString();
  storeProfile(store);

  WebViewContentController main("MainChat", nullptr, UrlOpener(), profile.get());
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  MessageWebView *view = main.webView();
  ASSERT_TRUE(pump([&] { return js(main, "String(document.querySelectorAll('#messages .attachment').length)") == "1"; }));
  const QJsonObject box = QJsonDocument::fromJson(js(main, R"((() => {
      const r = document.querySelector('#messages .attachment').getBoundingClientRect();
      return JSON.stringify({x: r.x + r.width / 2, y: r.y + r.height / 2}); })())")
                                                    .toUtf8())
                              .object();
  const QPoint under(qRound(box["x"].toDouble()), qRound(box["y"].toDouble()));
  // A right click as a person's: the page reports the attachment under
  // the pointer, the menu offers Save As for it. The report is held back
  // until after the engine has asked for the menu, which waits for it.
  js(main, R"((() => { window.addEventListener('contextmenu', (e) => {
      if (e.isTrusted === false) return;
      e.stopPropagation();
      setTimeout(() => e.target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })), 100);
    }, true); })(); '')");
  const QString saveAs = l10n::localized("menu_saveAs");
  QMenu *menu = nullptr;
  QTest::mouseClick(view->focusProxy(), Qt::RightButton, {}, under);
  pump([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; });
  ASSERT_TRUE(menu);
  menu->hide();
  QAction *save = item(menu, saveAs);
  ASSERT_TRUE(save) << visibleItems(menu).join("|").toStdString() << " at " << under.x() << "," << under.y() << " "
                    << js(main, "(() => { const e = document.elementFromPoint(" + QString::number(under.x()) + ", " +
                                    QString::number(under.y()) + "); return e ? e.outerHTML.slice(0, 200) : 'none'; })()")
                           .toStdString()
                    << " view " << view->size().width() << "x" << view->size().height();

  // The save dialog answered as a person would: the chosen path, accepted.
  const std::filesystem::path chosen = root / "chosen" / "saved report.pdf";
  std::filesystem::create_directories(chosen.parent_path());
  bool answered = false;
  QTimer dialogs;
  QElapsedTimer waited;
  waited.start();
  QObject::connect(&dialogs, &QTimer::timeout, [&] {
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (dialog && dialog->isVisible()) {
      // Typed into the name field: selectFile leaves that field alone once
      // it has the keyboard, which the window manager gives when it will.
      auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
      if (name) {
        name->setText(QString::fromStdString(chosen.string()));
        static_cast<QDialog *>(dialog)->accept();
        answered = true;
      } else {
        dialog->reject();
      }
      dialogs.stop();
    } else if (waited.elapsed() > 30000 && QApplication::activeModalWidget()) {
      // Never our dialog: end whatever waits, so the test ends.
      QApplication::activeModalWidget()->close();
      dialogs.stop();
    }
  });
  dialogs.start(100);
  save->trigger();
  dialogs.stop();
  ASSERT_TRUE(answered);
  // What was there, for a failure: the copy's size beside the store file's.
  auto size = [](const std::filesystem::path &p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? std::string("none") : std::to_string(n);
  };
  std::ifstream in(chosen, std::ios::binary);
  EXPECT_TRUE(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) == bytes)
      << chosen << ": " << size(chosen) << " bytes, the store's file " << size(stored.toStdString()) << ", sent "
      << bytes.size();
}

// A page whose window lacks the keyboard shows the chat but reads nothing;
// when the window gets the keyboard the newest shown message is read.
TEST_F(ChatPageOnScreen, MessagesAreReadOnlyOnceThePagesWindowHasTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  FakeLocalApi fake("{}", port);
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  auto reads = [&] {
    return fake.recorded("r['json'].get('read_index') if isinstance(r['json'], dict) and "
                         "r['json'].get('action') == 'im_set_properties' else None");
  };
  auto readIndexes = [&] {
    std::vector<std::string> out;
    for (const std::string &r : reads())
      if (r != "null") out.push_back(r);
    return out;
  };
  WebViewContentController main("MainChat", nullptr, UrlOpener());
  QStringList posted;
  QObject::connect(main.channel(), &ChatChannel::posted, [&](const QJsonValue &m) { posted << m["type"].toString(); });
  main.setVisibleState(true);
  main.setFocusState(false);
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  shoot(main, "unfocused_chat_unread.png");
  // The page's messages reach the application in order: a read it made on
  // showing the chat comes before the request for older messages that
  // scrolling to the top makes.
  const qsizetype shown = posted.size();
  js(main, "document.getElementById('messages').scrollTop = 1; document.getElementById('messages').scrollTop = 0; ''");
  ASSERT_TRUE(pump([&] { return posted.size() > shown; })) << posted.join(", ").toStdString();
  EXPECT_FALSE(posted.contains("setReadIndex")) << posted.join(", ").toStdString();
  EXPECT_EQ(readIndexes(), std::vector<std::string>{});
  main.setFocusState(true);
  ASSERT_TRUE(pump([&] { return !readIndexes().empty(); }));
  EXPECT_EQ(readIndexes(), std::vector<std::string>{"50"});
}

TEST_F(ChatPageOnScreen, TheAttachmentErrorDialogSendsRetryOrCancelForTheShownChatOnly) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  // The core's commands pass a recording fake on their way.
  FakeLocalApi fake("{}", port);
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  WebViewContentController main("MainChat", nullptr, UrlOpener());
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  auto sent = [&] {
    return fake.recorded(
        "[r['json']['action'], r['json'].get('message_index')] if isinstance(r['json'], dict) and "
        "r['json'].get('action', '').startswith('im_attachment_upload') else None");
  };
  struct Case {
    const char *name;
    QJsonValue payload;
    const char *convId;
    const char *stem;     // null: no dialog
    QStringList sizes;    // the text's arguments
    const char *button;   // the key of the button pressed
    const char *command;  // what reaches the core, or null
    const char *line;     // the log line, or null
  };
  const QJsonObject tooLarge{{"state", 6}, {"metadata", QJsonObject{{"filesize", 3145728}}}, {"max_file_size", 2097152}};
  const Case cases[] = {
      {"too large, cancelled", tooLarge, "9", "attachments_fileTooLarge",
       {l10n::fileSize(3145728), l10n::fileSize(2097152)}, "dialog_delete_button", "im_attachment_upload_cancel",
       "User attempting to cancel uploading message 7 in 9"},
      {"no storage, retried", QJsonObject{{"state", 4}}, "9", "attachments_notEnoughCloudStorage", {QString()},
       "dialog_retry", "im_attachment_upload_retry", "User attempting to retry uploading message 7 in 9"},
      {"not found, dismissed", QJsonObject{{"state", 7}}, "9", "attachments_fileNotFound", {}, "dialog_cancel", nullptr,
       "Showing attachment error for state: 7"},
      {"another chat", tooLarge, "8", nullptr, {}, nullptr, nullptr, nullptr},
      {"state 3", QJsonObject{{"state", 3}}, "9", nullptr, {}, nullptr, nullptr, "Unhandled attachment error state: 3"},
      {"state as text", QJsonObject{{"state", "6"}}, "9", nullptr, {}, nullptr, nullptr, "Couldn't get state for error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UiLogCapture log;
    const size_t before = sent().size();
    QString title, text;
    ModalAnswerer answerer([&](QWidget *w) {
      auto *box = qobject_cast<QMessageBox *>(w);
      if (!box) return false;
      title = box->text();
      text = box->informativeText();
      for (QAbstractButton *b : box->buttons())
        if (c.button && b->text() == l10n::localized(c.button)) b->click();
      // A box where none was to come is closed, so the test goes on to fail.
      if (!c.button) box->reject();
      return true;
    });
    main.channel()->post(QJsonObject{{"type", "showAttachmentError"}, {"payload", c.payload}, {"message_index", 7},
                                     {"convId", c.convId}});
    if (c.stem) {
      ASSERT_TRUE(pump([&] { return !title.isEmpty() && !QApplication::activeModalWidget(); }));
      EXPECT_EQ(title, l10n::localized(QString(c.stem) + "_title"));
      L10nArgs args(c.sizes.begin(), c.sizes.end());
      EXPECT_EQ(text, l10n::format(l10n::localized(QString(c.stem) + "_text"), args));
    } else {
      // The error is handled on the main queue, where a box would open.
      ASSERT_TRUE(ui_main_queue_ran());
      EXPECT_EQ(answerer.seen, 0);
    }
    if (c.command) {
      ASSERT_TRUE(pump([&] { return sent().size() > before; }));
      EXPECT_EQ(sent().back(), std::string("[\"") + c.command + "\", 7]");
    } else {
      // A command would be on its way on the queue the box sends on.
      ASSERT_TRUE(ui_queue_settled(DispatchQos::userInitiated));
      EXPECT_EQ(sent().size(), before);
    }
    if (c.line) EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    else EXPECT_EQ(log.text().find("attachment error"), std::string::npos) << log.text();
  }
  EcapiHttpHandler::shared().setPort(port);
}

// A drop target that notes what reaches it.
class RecordingDropTarget : public QWidget, public DraggingDestination {
 public:
  bool takes = true;
  std::vector<std::string> calls;
  Qt::DropAction draggingEntered(QDropEvent *e) override {
    calls.push_back("entered " + e->mimeData()->urls().value(0).toLocalFile().toStdString());
    return takes ? Qt::CopyAction : Qt::IgnoreAction;
  }
  Qt::DropAction draggingUpdated(QDropEvent *) override {
    calls.push_back("updated");
    return takes ? Qt::CopyAction : Qt::IgnoreAction;
  }
  void draggingExited() override { calls.push_back("exited"); }
  bool performDragOperation(QDropEvent *e) override {
    calls.push_back("performed " + e->mimeData()->urls().value(0).toLocalFile().toStdString());
    return takes;
  }
};

TEST_F(ChatPageOnScreen, FilesDraggedOverThePageGoToItsDragHandlerAndNeverIntoThePage) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  WebViewContentController main("MainChat", nullptr, UrlOpener());
  ASSERT_NO_FATAL_FAILURE(open(main, 480, 600));
  js(main, "window.pageDrops = 0; window.pageMoves = 0; for (const t of ['dragenter', 'dragover', 'drop']) "
           "document.addEventListener(t, () => window.pageDrops++, true); "
           "document.addEventListener('mousemove', () => window.pageMoves++, true); ''");
  RecordingDropTarget target;
  const std::string file = (root / "dropped.png").string();
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(QString::fromStdString(file))});
  // The engine's own widget under the pointer takes no drop: Qt hands the
  // drag to the view, as a real drag over the page would.
  QWidget *engine = main.webView()->focusProxy();
  ASSERT_TRUE(engine && engine != main.webView());
  EXPECT_FALSE(engine->acceptDrops());
  const QPoint at(main.webView()->width() / 2, main.webView()->height() / 2);
  // One drag: whether it was taken, and what the drop answered.
  auto drag = [&]() -> std::pair<bool, Qt::DropAction> {
    QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(engine, &enter);
    if (!enter.isAccepted()) return {false, Qt::IgnoreAction};
    QDragMoveEvent move(at + QPoint(3, 3), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(engine, &move);
    QDropEvent drop(QPointF(at + QPoint(3, 3)), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(engine, &drop);
    return {true, drop.isAccepted() ? drop.dropAction() : Qt::IgnoreAction};
  };

  main.setDragHandler(&target);
  EXPECT_EQ(drag(), std::make_pair(true, Qt::CopyAction));
  EXPECT_EQ(target.calls, (std::vector<std::string>{"entered " + file, "updated", "performed " + file, "exited"}));
  // A handler that refuses: refused from the start, nothing dropped.
  target.calls.clear();
  target.takes = false;
  EXPECT_EQ(drag(), std::make_pair(false, Qt::IgnoreAction));
  EXPECT_EQ(target.calls, std::vector<std::string>{"entered " + file});
  // No handler: no operation.
  target.calls.clear();
  main.setDragHandler(nullptr);
  EXPECT_EQ(drag(), std::make_pair(false, Qt::IgnoreAction));
  EXPECT_TRUE(target.calls.empty());
  // The pointer's moves over the engine's widget reach the page after the
  // drags handed to it before: the page has heard all it would hear.
  ASSERT_TRUE(pump([&] {
    QTest::mouseMove(engine, at + QPoint(7, 7));
    QTest::mouseMove(engine, at);
    return js(main, "String(window.pageMoves > 0)") == "true";
  }));
  EXPECT_EQ(js(main, "String(window.pageDrops)"), "0");
}

TEST_F(ChatPageOnScreen, NoFileButTheStoresAndLinksLeaveOnlyAsWebOrMail) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  namespace fs = std::filesystem;
  const fs::path store = storeWithPicture(QSize(4, 4), Qt::red);
  // A picture whose header claims 30000 by 30000 pixels, and a text.
  python_output(
      "import struct,sys,zlib\n"
      "h = b'IHDR' + struct.pack('>IIBBBBB', 30000, 30000, 8, 2, 0, 0, 0)\n"
      "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + struct.pack('>I', 13) + h + "
      "struct.pack('>I', zlib.crc32(h)) + bytes(64))\n",
      {(store / "huge.png").string()});
  std::ofstream(store / "notes.txt") << "not a picture";
  std::vector<std::string> opened;
  const UrlOpener links([&](const QUrl &u) {
    opened.push_back(u.toString().toStdString());
    return true;
  });
  WebViewContentController main("MainChat", nullptr, links, profile.get());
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
      for (const [k, u] of [['img', '%1'], ['passwd', '%2'], ['own', '%3'], ['huge', '%5'], ['text', '%6'],
                            ['kind', 'qzchat://page/kind/avatarGroup.svg'], ['asset', 'qzchat://page/kind/close.svg']]) {
        const i = new Image();
        i.onload = () => probe[k] = 'read';
        i.onerror = () => probe[k] = 'blocked';
        i.src = u;
      }
      '')")
                             .arg(outside, storeFileUrl("/etc/passwd").toString(),
                                  storeFileUrl(QString::fromStdString((store / "pic.png").string())).toString(),
                                  storeFileUrl(QString::fromStdString((store / "pic.png").string())).toString(),
                                  storeFileUrl(QString::fromStdString((store / "huge.png").string())).toString(),
                                  storeFileUrl(QString::fromStdString((store / "notes.txt").string())).toString());
  js(main, script);
  ASSERT_TRUE(pump([&] { return js(main, "String(Object.keys(probe).length)") == "10"; }))
      << js(main, "JSON.stringify(probe)").toStdString();
  // Of the application's pictures only the kind icons the avatars draw.
  EXPECT_EQ(js(main, "JSON.stringify(probe, Object.keys(probe).sort())"),
            R"({"asset":"blocked","fetch":"blocked","fetchStore":"blocked","huge":"blocked","img":"blocked",)"
            R"("kind":"read","own":"read","passwd":"blocked","text":"blocked","xhr":"blocked"})");
  EXPECT_NE(log.text().find("Refused a store file for the page: not a picture"), std::string::npos) << log.text();

  // Links: only web and mail leave, clicked as a person would, also with
  // the middle button or Ctrl (a new window asked for); no window opens.
  js(main, "window.open('https://example.org/window'); ''");
  struct Click {
    const char *url;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
  };
  for (const Click &c : std::vector<Click>{{"https://example.org/x", Qt::LeftButton, {}},
                                           {"mailto:ann@example.org", Qt::LeftButton, {}},
                                           {"file:///etc/hostname", Qt::LeftButton, {}},
                                           {"smb://server/share", Qt::LeftButton, {}},
                                           {"quorvane-x://do", Qt::LeftButton, {}},
                                           {"http://example.org/plain", Qt::LeftButton, {}},
                                           {"https://example.org/middle", Qt::MiddleButton, {}},
                                           {"file:///etc/passwd", Qt::MiddleButton, {}},
                                           {"https://example.org/ctrl", Qt::LeftButton, Qt::ControlModifier}}) {
    const char *u = c.url;
    SCOPED_TRACE(u);
    const QString where = js(main, QString(R"((() => {
        document.querySelectorAll('a.probe').forEach(e => e.remove());
        const a = document.createElement('a');
        a.className = 'probe';
        a.href = '%1';
        a.textContent = 'LINK';
        a.style = 'position:fixed;left:10px;top:10px;font-size:40px;z-index:9';
        document.body.appendChild(a);
        window.probeClicks = 0;
        a.addEventListener('mouseup', () => window.probeClicks++);
        const r = a.getBoundingClientRect();
        return JSON.stringify([Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]);
      })())")
                                         .arg(u));
    const QJsonArray at = QJsonDocument::fromJson(where.toUtf8()).array();
    ASSERT_EQ(at.size(), 2) << where.toStdString();
    QWidget *target = main.webView()->focusProxy() ? main.webView()->focusProxy() : main.webView();
    QTest::mouseClick(target, c.button, c.modifiers, QPoint(at[0].toInt(), at[1].toInt()));
    // The click has reached the link, which sent what it asks for on its
    // way before the next link takes its place.
    ASSERT_TRUE(pump([&] { return js(main, "String(window.probeClicks)") == "1"; }));
  }
  // The last link, Ctrl-clicked, leaves after whatever the window asked
  // for first and the links before would have opened.
  ASSERT_TRUE(pump([&] { return !opened.empty() && opened.back() == "https://example.org/ctrl"; })) << log.text();
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/x", "mailto:ann@example.org",
                                              "http://example.org/plain", "https://example.org/middle",
                                              "https://example.org/ctrl"}));
  EXPECT_TRUE(main.initialised());
  EXPECT_NE(log.text().find("Not opening a link of another kind"), std::string::npos);
}

// The page's sentences need no core: with every request worker waiting on
// a core that is slow to answer the page's data requests, a group event's
// sentence is answered all the same.
TEST_F(ChatPageOnScreen, AGroupEventsSentenceIsAnsweredWhileTheCoreIsSlowToAnswerData) {
  auto fake = std::make_unique<FakeLocalApi>(R"({"actions": {"im_messages": [{"delay": 120, "body": "{}"}]}})");
  ASSERT_NE(fake->port(), 0);
  EcapiHttpHandler::shared().setPort(fake->port());
  WebViewContentController main("MainChat", nullptr, UrlOpener());
  main.resize(480, 600);
  ASSERT_TRUE(showExposed(main));
  main.reloadScript();
  ASSERT_TRUE(pump([&] { return main.initialised(); }));
  // The page's own requests as it starts are answered too.
  std::map<QString, QString> settled;
  QObject::connect(main.channel(), &ChatChannel::settled, [&](const QString &id, const QString &result, const QString &) {
    if (id == "sentence" || id.startsWith("slow")) settled[id] = result;
  });
  const int workers = 4;
  for (int i = 0; i < workers; i++)
    main.channel()->post(QJsonObject{{"type", "IMMessages"},
                                     {"promise_id", "slow" + QString::number(i)},
                                     {"convId", "9"},
                                     {"start", 1},
                                     {"count", 50}});
  auto held = [&] {
    std::ifstream record(fake->record());
    int n = 0;
    for (std::string line; std::getline(record, line);) n += line.find("im_messages") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(pump([&] { return held() == workers; })) << held() << " data requests reached the core";
  const QByteArray members = R"([{"index":1,"name":"Bo","flags":0},{"index":2,"name":"Me","flags":8}])";
  const QByteArray message = R"({"index":4,"origin":1,"timestamp":1,"type":1,"sequence_number":1,)"
                             R"("payload":{"subject_index":1,"object_index":2}})";
  main.channel()->post(QJsonObject{{"type", "l10nFormatMessage"},
                                   {"promise_id", "sentence"},
                                   {"members", QString(members.toBase64())},
                                   {"message", QString(message.toBase64())}});
  // Whichever comes first: the sentence, or a data request given up.
  ASSERT_TRUE(pump([&] { return !settled.empty(); }));
  EXPECT_EQ(settled.begin()->first, "sentence");
  EXPECT_EQ(settled.begin()->second, R"(["Bo added you"])");
  EXPECT_EQ(settled.size(), 1u);
  // The fake's end answers the held requests, so the page's workers end.
  fake.reset();
}

TEST_F(ChatPageOnScreen, AKilledRendererReloadsAndReplaysAtMostThreeTimesAMinute) {
  ASSERT_NO_FATAL_FAILURE(startWith(hostileCycle("short"), 50));
  WebViewContentController main("MainChat", nullptr, UrlOpener());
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
