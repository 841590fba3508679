// The chat page on a private X server (Xvfb), in the real web engine.
// First, a conversation of 10,000 messages selected: the page asks for its
// detail, members and newest 50 messages from the local API and draws
// them, timed from the selection to the frame after the rows are in; once
// with the recording fake answering at once, once with the real core
// holding the conversation the stand-in service's IM role and history
// server serve. Beside them, the peer: the same 50 rows handed to a bare
// page as one JSON value and drawn the same way. Then an IMMessages
// request of 64 KiB posted to the page's bridge, asked of the local API
// (the recording fake, answering at once) and settled in the page, timed
// from the post to the moment the page has the reply parsed. Beside it,
// the peer: the same 64 KiB text sent to the page through the bare web
// channel signal, the transport's own floor; with the reply, the local
// API's own answer to the same request (local_api) and the bridge's wait
// from the post to the answer leaving for the page (api_wait), which show
// where the distance lies. The page tells of each
// settling by its document's title, whose change the application hears:
// both ends are read on the application's one clock, and both forms pay
// the same way back. Each iteration waits for its own answer before the
// next. The same pair for a reply the application makes itself, the
// sentence of a group event. Then, on the real core, the reader scrolling to the top of the
// 10,000 messages as the core fetches older pages from the history
// server: the page's frame times by requestAnimationFrame, beside a bare
// page growing the same way at its top. Last, the memory of the process
// and its web-engine processes (proportional set size) with the chat open
// and after 1,000 state updates, beside a bare page of the same rows; run
// those two alone (--benchmark_filter) so that nothing before them counts.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/webview/ChatChannel.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "bench/wrk_runner.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/stored_sign_in.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/xvfb_server.h"

namespace {

namespace fs = std::filesystem;

struct Display {
  Display() {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    web_engine_test_environment();
    x = std::make_unique<xvfb_server>();
    if (!x->ready()) return;
    registerChatScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char name[] = "ui_chatpage_bench";
    static char *argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    applyLightAppearance();
    l10n::useTables(StringTables::fromResources({"en-US"}));
  }
  // Left to the process's end: Qt's own clean-up has run by the time this
  // static goes, and the application's would crash; the X server stops.
  ~Display() { (void)app.release(); }
  std::unique_ptr<xvfb_server> x;
  std::unique_ptr<QApplication> app;
};

Display &display() {
  static Display d;
  return d;
}

// Turns the event loop until done() or ms pass. The loop sleeps between
// events (a 2 ms timer wakes it to look again): a loop that spun would take
// a core from the web engine's threads, which on a busy machine shows in
// the page's figures.
bool pumpUntil(const std::function<bool()> &done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  QTimer look;
  look.start(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

QString runIn(QWebEnginePage *page, const QString &script) {
  std::optional<QString> out;
  page->runJavaScript(script, [&](const QVariant &v) { out = v.toString(); });
  pumpUntil([&] { return out.has_value(); });
  return out.value_or(QString());
}

QString runScript(WebViewContentController &page, const QString &script) { return runIn(page.webView()->page(), script); }

// A bare web view of the page's size with the given page loaded.
struct BarePage {
  explicit BarePage(const QString &html) {
    view.resize(640, 800);
    view.show();
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    view.setHtml(html);
    pumpUntil([&] { return loaded; });
  }
  QString run(const QString &script) { return runIn(view.page(), script); }
  QWebEngineView view;
  bool loaded = false;
};

// A bare page on the display, or null with the benchmark told why not.
std::unique_ptr<BarePage> openBarePage(benchmark::State &state, const char *html) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return nullptr;
  }
  auto page = std::make_unique<BarePage>(html);
  if (page->loaded) return page;
  state.SkipWithError("the bare page did not load");
  return nullptr;
}

// An IMMessages reply of 64 KiB: messages of conversation 9.
std::string reply64KiB() {
  std::string out = R"({"messages":[)";
  for (int i = 1; out.size() < 64 * 1024 - 200; i++) {
    if (i > 1) out += ",";
    out += R"({"index":)" + std::to_string(i) + R"(,"origin":1,"type":0,"time":1700000000,"payload":{"string":")" +
           std::string(200, 'a' + i % 26) + R"("}})";
  }
  return out + "]}";
}

// The newest 50 of 10,000 messages, as the core lists them.
std::string newest50() {
  std::string out = R"({"results":[)";
  for (int i = 9950; i < 10000; i++) {
    if (i > 9950) out += ",";
    out += R"({"index":)" + std::to_string(i) + R"(,"origin":)" + std::to_string(i % 2) +
           R"(,"type":0,"time":1700000000,"payload":{"string":"Message )" + std::to_string(i) +
           R"( of the long conversation, with a few words more to wrap"}})";
  }
  return out + "]}";
}

// A bare page's call of show() with those rows as one JSON text.
QString showNewest50() {
  const QString rows = QString::fromStdString(newest50());
  return "show(" + QString::fromUtf8(QJsonDocument(QJsonArray{rows}).toJson(QJsonDocument::Compact)) + "[0])";
}

// A fake answer with that body, escaped as a JSON string.
std::string answer(const std::string &body) {
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"body": ")" + escaped + R"("})";
}

// The page tells of every settling it sees, once the result is parsed, by
// its title; the page's own handling goes on unchanged.
const char *const noteSettling = R"((() => {
  let settled = 0;
  const settle = Quorvane.settlePromise;
  Quorvane.settlePromise = function (id, result, error) {
    settle(id, result, error);
    if (typeof result === 'string' && result) JSON.parse(result);
    document.title = 'settled ' + (++settled);
  };
  return 'ok'; })())";

// The page tells of the frame after its rows are in by its title, and
// forgets having shown them, so that the next selection is told again.
const char *const notePainted = R"((() => {
  let painted = 0;
  new MutationObserver(() => {
    if (document.body.dataset.shown !== '9') return;
    requestAnimationFrame(() => {
      document.title = 'painted ' + (++painted);
      delete document.body.dataset.shown;
    });
  }).observe(document.body, { attributes: true, attributeFilter: ['data-shown'] });
  return 'ok'; })())";

// Runs the iterations, `start` beginning one; records the time from each
// start to the page's title telling of its end.
void measureTitles(benchmark::State &state, QWebEnginePage *page, const QString &word,
                   const std::function<void(int)> &start) {
  QElapsedTimer clock;
  clock.start();
  int told = 0;
  qint64 toldAt = 0;
  QObject::connect(page, &QWebEnginePage::titleChanged, page, [&](const QString &title) {
    if (!title.startsWith(word + " ")) return;
    told = title.mid(word.size() + 1).toInt();
    toldAt = clock.nsecsElapsed();
  });
  std::vector<double> latencies;
  int n = 0;
  for (auto _ : state) {
    const qint64 began = clock.nsecsElapsed();
    start(n);
    if (!pumpUntil([&] { return told > n; })) {
      state.SkipWithError("the page never told");
      return;
    }
    const double us = static_cast<double>(toldAt - began) / 1e3;
    latencies.push_back(us);
    state.SetIterationTime(us / 1e6);
    n++;
  }
  // The first in the engine's life pays for its warming (code compiled,
  // fonts and styles loaded): whether it alone makes the tail.
  if (!latencies.empty()) state.counters["first_ms"] = latencies[0] / 1000;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))] / 1000; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

struct OpenPage {
  OpenPage() : page("MainChat", nullptr, UrlOpener()) {
    page.resize(640, 800);
    page.show();
    page.reloadScript();
    pumpUntil([&] { return page.initialised(); });
  }
  WebViewContentController page;
};

// Where the time goes: from each request the page posts to its answer
// leaving for the page (the application and the local API), summed per
// iteration; the rest is the page's and the engine's.
struct ApiWaits {
  explicit ApiWaits(WebViewContentController &page) {
    clock.start();
    QObject::connect(page.channel(), &ChatChannel::posted, [this](const QJsonValue &m) {
      if (m["promise_id"].isString()) asked[m["promise_id"].toString()] = clock.nsecsElapsed();
    });
    QObject::connect(page.channel(), &ChatChannel::settled, [this](const QString &id, const QString &, const QString &) {
      if (auto a = asked.find(id); a != asked.end()) waited += double(clock.nsecsElapsed() - a->second) / 1e6;
    });
  }
  // Before the iteration n begins.
  void next(int n) {
    if (n > 0) waits.push_back(waited);
    waited = 0;
  }
  void report(benchmark::State &state) {
    waits.push_back(waited);
    std::sort(waits.begin(), waits.end());
    state.counters["api_wait_p50_ms"] = waits[waits.size() / 2];
    state.counters["api_wait_p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  }
  QElapsedTimer clock;
  std::map<QString, qint64> asked;
  double waited = 0;
  std::vector<double> waits;
};

// Each iteration selects conversation 9 in an open page, whose local API
// has been set.
void measureFirstPaint(benchmark::State &state) {
  OpenPage open;
  if (runScript(open.page, notePainted) != "ok") {
    state.SkipWithError("the page did not start");
    return;
  }
  ApiWaits waits(open.page);
  measureTitles(state, open.page.webView()->page(), "painted", [&](int n) {
    waits.next(n);
    open.page.selectChat("9");
  });
  waits.report(state);
}

void BM_First50Of10000Painted(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  FakeLocalApi fake(R"({"actions": {"im_detail": [)" +
                    answer(R"({"title":"Long","messages":{"start":0,"count":10000},"avatar":{"type":0}})") +
                    R"(], "im_members": [)" +
                    answer(R"({"results":[{"index":0,"name":"Ada","flags":12},{"index":1,"name":"Bob","flags":4}]})") +
                    R"(], "im_messages": [)" + answer(newest50()) + "]}}");
  EcapiHttpHandler::shared().setPort(fake.port());
  measureFirstPaint(state);
}
BENCHMARK(BM_First50Of10000Painted)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// A bare page that draws rows given as one JSON text as plain text, and
// tells of the frame after by its title.
const char *const barePageOfRows = R"(<html><body><div id="messages" style="height:760px;overflow:auto"></div><script>
    let painted = 0;
    function show(page) {
      const list = document.getElementById('messages');
      list.replaceChildren();
      for (const m of JSON.parse(page).results) {
        const row = document.createElement('div');
        row.textContent = m.payload.string;
        list.appendChild(row);
      }
      list.scrollTop = list.scrollHeight;
      requestAnimationFrame(() => { document.title = 'painted ' + (++painted); });
    }</script></body></html>)";

// The peer: the same rows given to a bare page at once, drawn as text.
void BM_BarePageOf50Painted(benchmark::State &state) {
  std::unique_ptr<BarePage> page = openBarePage(state, barePageOfRows);
  if (!page) return;
  BarePage &bare = *page;
  const QString call = showNewest50() + "; ''";
  measureTitles(state, bare.view.page(), "painted", [&](int) { bare.view.page()->runJavaScript(call); });
}
BENCHMARK(BM_BarePageOf50Painted)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_Reply64KiBSettlesInThePage(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const std::string body = reply64KiB();
  FakeLocalApi fake(R"({"actions": {"im_messages": [)" + answer(body) + "]}}");
  EcapiHttpHandler::shared().setPort(fake.port());
  OpenPage open;
  if (runScript(open.page, noteSettling) != "ok") {
    state.SkipWithError("the page did not start");
    return;
  }
  // The local API's own part: the same request asked of it straight, off
  // the GUI thread as the bridge asks, one after another.
  std::vector<double> alone;
  std::thread([&] {
    for (int i = 0; i < 50; i++) {
      const auto began = std::chrono::steady_clock::now();
      if (!IMMessagesRequest("9", 1, 50, "alone" + std::to_string(i)).getRawResponseString()) return;
      alone.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
  }).join();
  if (alone.empty()) return state.SkipWithError("the local API did not answer");
  std::sort(alone.begin(), alone.end());
  state.counters["local_api_p50_ms"] = alone[alone.size() / 2];
  ApiWaits waits(open.page);
  measureTitles(state, open.page.webView()->page(), "settled", [&](int n) {
    waits.next(n);
    open.page.channel()->post(QJsonObject{{"type", "IMMessages"},
                                          {"promise_id", "bench" + QString::number(n)},
                                          {"convId", "9"},
                                          {"start", 1},
                                          {"count", 50}});
  });
  waits.report(state);
  state.counters["reply_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_Reply64KiBSettlesInThePage)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The peer: the same text through the web channel's signal alone.
void BM_WebChannelSignalOf64KiB(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const QString body = QString::fromStdString(reply64KiB());
  OpenPage open;
  if (runScript(open.page, noteSettling) != "ok") {
    state.SkipWithError("the page did not start");
    return;
  }
  measureTitles(state, open.page.webView()->page(), "settled",
                [&](int n) { emit open.page.channel()->settled("bench" + QString::number(n), body, QString()); });
}
BENCHMARK(BM_WebChannelSignalOf64KiB)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// A reply the application makes without the local API: the sentence of a
// group event, as the page asks for it, posted to the bridge and settled
// in the page. Beside it, the same sentence through the bare signal.
const QString eventSentence = R"(["Bo added you"])";

void measureSentence(benchmark::State &state, bool bare) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  OpenPage open;
  if (runScript(open.page, noteSettling) != "ok") {
    state.SkipWithError("the page did not start");
    return;
  }
  const QString members =
      QByteArray(R"([{"index":1,"name":"Bo","flags":0},{"index":2,"name":"Me","flags":8}])").toBase64();
  const QString message = QByteArray(R"({"index":4,"origin":1,"timestamp":1,"type":1,"sequence_number":1,)"
                                     R"("payload":{"subject_index":1,"object_index":2}})")
                              .toBase64();
  // The page's own requests as it starts are answered too.
  bool right = true;
  QObject::connect(open.page.channel(), &ChatChannel::settled,
                   [&](const QString &id, const QString &result, const QString &) {
                     if (id.startsWith("bench")) right = right && result == eventSentence;
                   });
  measureTitles(state, open.page.webView()->page(), "settled", [&](int n) {
    const QString id = "bench" + QString::number(n);
    if (bare)
      emit open.page.channel()->settled(id, eventSentence, QString());
    else
      open.page.channel()->post(
          QJsonObject{{"type", "l10nFormatMessage"}, {"promise_id", id}, {"members", members}, {"message", message}});
  });
  if (!right) state.SkipWithError("the sentence came out otherwise");
}

void BM_EventSentenceSettlesInThePage(benchmark::State &state) { measureSentence(state, false); }
BENCHMARK(BM_EventSentenceSettlesInThePage)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_WebChannelSignalOfTheSentence(benchmark::State &state) { measureSentence(state, true); }
BENCHMARK(BM_WebChannelSignalOfTheSentence)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);


// Conversation 9 of 10,000 messages: the service pushes the newest, its
// history server holds the others ("history <index>"); the core subscribed
// and holding the newest page, as after the user last looked at it.
struct CoreConversation {
  CoreConversation() {
    core.make_folder("ui_chatpage_bench");
    fs::path data = core.dir / "data/Quorvane/Quorvane";
    fs::create_directories(data);
    if (!write_stored_sign_in((data / "settings.dat").string())) return;
    const fs::path source = QZ_SOURCE_DIR;
    pid_t maker = wrk_runner::spawn(
        {"python3", "-c", makeFixture, (source / "tools/service/im_conversations.json").string(),
         (core.dir / "im.json").string()},
        (core.dir / "fixture.txt").string());
    int status = -1;
    if (maker <= 0 || waitpid(maker, &status, 0) != maker || status != 0) return;
    if (!core.start_service(203, {"--im", (core.dir / "im.json").string(), "--im-control",
                                  (core.dir / "im_control.jsonl").string(), "--contacts",
                                  (source / "tools/service/contacts.json").string(), "--storage-port", "0",
                                  "--history-port", "0"}))
      return;
    core.start_core();
    ready = wrk_runner::poll_within(120, [&] {
      action(R"({"action":"im_subscribe","convid":9})");
      return action(R"({"action":"im_messages","convid":9,"start":9951,"count":50})").find("history 9951") !=
             std::string::npos;
    });
  }
  std::string action(const std::string &body) {
    return wrk_runner::fetch(core.url("/action"), core.dir, {"-d", body});
  }
  // The conversation's change sequence as the core holds it.
  // (In this process, as the application asks: a curl started every
  // tenth of a second would cost the page more than the asking.)
  static int64_t changeSeq() {
    std::optional<IMDetail> d = ImDetailRequest("9").send();
    return d ? d->changeSeq : 0;
  }
  static constexpr const char *makeFixture =
      "import json,sys\n"
      "f=json.load(open(sys.argv[1]))\n"
      "f['conversations'][0]['cycle']={'change_sequence': 7, 'type': 1, 'title': 'Long', 'flags': 2,\n"
      " 'permitted': 512, 'message_count': 10000,\n"
      " 'members': [{'index': 0, 'name': 'Ada', 'flags': 12, 'read': 10000}, {'index': 1, 'name': 'Bob', 'flags': 4}],\n"
      " 'messages': [{'index': 10000, 'origin': 1, 'text': 'newest'}]}\n"
      "f['first_cloud_index']=10001\n"
      "json.dump(f, open(sys.argv[2], 'w'))\n";
  wrk_runner::served_core core;
  bool ready = false;
};

CoreConversation *coreConversation(benchmark::State &state) {
  static CoreConversation c;
  if (!c.ready) {
    state.SkipWithError(("the core never held the newest messages: " + wrk_runner::slurp(c.core.dir / "core.txt").substr(0, 1000)).c_str());
    return nullptr;
  }
  EcapiHttpHandler::shared().setPort(c.core.port);
  return &c;
}

void BM_First50Of10000PaintedOnCore(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  if (!coreConversation(state)) return;
  measureFirstPaint(state);
}
BENCHMARK(BM_First50Of10000PaintedOnCore)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// Every frame's time from the one before, as the page's animation frames
// see them, kept until asked for.
const char *const recordFrames = R"((() => {
  window.frameTimes = [];
  let last = 0;
  const tick = (t) => {
    if (last) window.frameTimes.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return 'ok'; })())";

// The frames since the last asking, from the page.
std::vector<double> takeFrames(QWebEnginePage *page) {
  const QString out = runIn(page, "JSON.stringify(window.frameTimes.splice(0))");
  std::vector<double> frames;
  for (const QJsonValue v : QJsonDocument::fromJson(out.toUtf8()).array()) frames.push_back(v.toDouble());
  return frames;
}

void reportFrames(benchmark::State &state, std::vector<double> frames, int rows, double seconds) {
  std::sort(frames.begin(), frames.end());
  if (frames.empty()) return;
  auto at = [&](double q) { return frames[std::min(frames.size() - 1, size_t(q * double(frames.size())))]; };
  state.counters["frame_p50_ms"] = at(0.50);
  state.counters["frame_p99_ms"] = at(0.99);
  state.counters["frames_over_33ms"] =
      double(frames.end() - std::upper_bound(frames.begin(), frames.end(), 33.0));
  state.counters["frames"] = double(frames.size());
  state.counters["rows_shown"] = rows;
  state.counters["seconds"] = seconds;
}

int lastScrolledRows = 0;

// The reader at the top again and again until the first message shows
// (or two minutes pass); the core's state changes reach the page as its
// subscriptions would bring them.
void BM_ScrollToTheTopOf10000OnCore(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  CoreConversation *c = coreConversation(state);
  if (!c) return;
  OpenPage open;
  open.page.selectChat("9");
  const auto shownIs9 = [&] { return runScript(open.page, "document.body.dataset.shown || ''") == "9"; };
  if (!pumpUntil(shownIs9) || runScript(open.page, recordFrames) != "ok") {
    state.SkipWithError("the page did not show the chat");
    return;
  }
  const QString scrollUp =
      "(l => { l.scrollTop = 0; l.dispatchEvent(new Event('scroll')); "
      "return document.body.dataset.first || ''; })(document.getElementById('messages'))";
  std::vector<double> frames;
  int64_t counter = 10;
  QElapsedTimer clock;
  for (auto _ : state) {
    takeFrames(open.page.webView()->page());
    clock.start();
    // The first message is 1, and the core's range may start at 0 before
    // it: either ends the rows (a page that stopped at 0 kept the loop
    // scrolling an idle page to the time limit, its frames in the figure).
    const auto atTheTop = [&] {
      const QString first = runScript(open.page, scrollUp);
      return first == "0" || first == "1";
    };
    while (clock.elapsed() < 120000 && !atTheTop()) {
      pumpUntil([] { return false; }, 100);
      open.page.updateState(counter++, "[{\"id\":\"9\",\"change_seq\":" + QString::number(c->changeSeq()) + "}]");
    }
    frames = takeFrames(open.page.webView()->page());
  }
  lastScrolledRows = runScript(open.page, "String(document.querySelectorAll('#messages .message').length)").toInt();
  reportFrames(state, frames, lastScrolledRows, double(clock.elapsed()) / 1000);
}
BENCHMARK(BM_ScrollToTheTopOf10000OnCore)->Iterations(1)->Unit(benchmark::kSecond);

// The peer: a bare page growing by 50 rows at its top each time the reader
// reaches it, as many rows as ours reached, keeping the view in place.
void BM_BarePageGrowingAtItsTop(benchmark::State &state) {
  std::unique_ptr<BarePage> page = openBarePage(state, R"(<html><body style="margin:0"><div id="messages" style="height:780px;overflow:auto"></div><script>
    let first = 10000;
    function older() {
      const list = document.getElementById('messages');
      const height = list.scrollHeight;
      const before = list.firstChild;
      for (let i = Math.max(1, first - 50); i < first; i++) {
        const row = document.createElement('div');
        row.textContent = 'history ' + i;
        list.insertBefore(row, before);
      }
      first = Math.max(1, first - 50);
      list.scrollTop += list.scrollHeight - height;
      return first;
    }
    older(); </script></body></html>)");
  if (!page) return;
  BarePage &bare = *page;
  auto run = [&](const QString &script) { return bare.run(script); };
  run(recordFrames);
  const int rows = lastScrolledRows > 0 ? lastScrolledRows : 10000;
  std::vector<double> frames;
  QElapsedTimer clock;
  for (auto _ : state) {
    takeFrames(bare.view.page());
    clock.start();
    // The first message is 1: the rows end there.
    const auto atTheTop = [&] {
      return run("document.getElementById('messages').childElementCount").toInt() >= rows ||
             run("(l => { l.scrollTop = 0; return older(); })(document.getElementById('messages'))") == "1";
    };
    bool top = atTheTop();
    for (; !top && clock.elapsed() < 120000; top = atTheTop()) pumpUntil([] { return false; }, 100);
    frames = takeFrames(bare.view.page());
    if (!top) {
      state.SkipWithError("the page did not reach its first row within 120 s");
      return;
    }
  }
  reportFrames(state, frames, rows, double(clock.elapsed()) / 1000);
}
BENCHMARK(BM_BarePageGrowingAtItsTop)->Iterations(1)->Unit(benchmark::kSecond);

// Proportional set sizes in MB of this process and the web engine's
// processes below it (not the X server, the core or the service), and
// their number.
double memoryMb(int *processes) {
  std::vector<pid_t> todo = {getpid()}, all;
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (p != getpid() && wrk_runner::slurp("/proc/" + std::to_string(p) + "/comm").rfind("QtWebEngine", 0) != 0) continue;
    all.push_back(p);
    std::error_code ignored;
    for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(p) + "/task", ignored)) {
      std::istringstream kids(wrk_runner::slurp(task.path() / "children"));
      for (pid_t k; kids >> k;) todo.push_back(k);
    }
  }
  double kb = 0;
  for (pid_t p : all) {
    std::istringstream rollup(wrk_runner::slurp("/proc/" + std::to_string(p) + "/smaps_rollup"));
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) kb += std::atof(line.c_str() + 4);
  }
  *processes = int(all.size());
  return kb / 1024;
}

void reportMemory(benchmark::State &state, double open, double after, int processes) {
  state.counters["open_mb"] = open;
  state.counters["after_1000_updates_mb"] = after;
  state.counters["growth_mb"] = after - open;
  state.counters["processes"] = processes;
}

// The chat open on the core; each of 1,000 updates names a new change of
// the conversation, which the page answers by asking for its detail and
// members again.
void BM_MemoryOver1000StateUpdatesOnCore(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  if (!coreConversation(state)) return;
  OpenPage open;
  open.page.selectChat("9");
  if (!pumpUntil([&] { return runScript(open.page, "document.body.dataset.shown || ''") == "9"; })) {
    state.SkipWithError("the page did not show the chat");
    return;
  }
  int asked = 0;
  QObject::connect(open.page.channel(), &ChatChannel::posted, [&](const QJsonValue &m) {
    if (m["type"].toString() == "IMMembers") asked++;
  });
  open.page.updateState(1, R"([{"id":"9","change_seq":1}])");
  int processes = 0;
  // Memory after each thousand updates: a second thousand tells growth
  // that goes on from a heap settling.
  std::vector<double> mb;
  for (auto _ : state) {
    pumpUntil([] { return false; }, 2000);
    mb.push_back(memoryMb(&processes));
    for (int i = 0; i < 2000; i++) {
      const int was = asked;
      open.page.updateState(2 + i, "[{\"id\":\"9\",\"change_seq\":" + QString::number(2 + i) + "}]");
      if (!pumpUntil([&] { return asked > was; })) {
        state.SkipWithError("an update was not answered");
        return;
      }
      if (i % 1000 != 999) continue;
      pumpUntil([] { return false; }, 2000);
      mb.push_back(memoryMb(&processes));
    }
  }
  reportMemory(state, mb[0], mb[1], processes);
  state.counters["after_2000_updates_mb"] = mb[2];
}
BENCHMARK(BM_MemoryOver1000StateUpdatesOnCore)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer: a bare page of the same 50 rows, drawn again 1,000 times.
void BM_MemoryOfABarePageOf50(benchmark::State &state) {
  std::unique_ptr<BarePage> page = openBarePage(state, barePageOfRows);
  if (!page) return;
  BarePage &bare = *page;
  const QString call = showNewest50();
  auto run = [&] { bare.run(call); };
  run();
  int processes = 0;
  double before = 0, after = 0;
  for (auto _ : state) {
    pumpUntil([] { return false; }, 2000);
    before = memoryMb(&processes);
    for (int i = 0; i < 1000; i++) run();
    pumpUntil([] { return false; }, 2000);
    after = memoryMb(&processes);
  }
  reportMemory(state, before, after, processes);
}
BENCHMARK(BM_MemoryOfABarePageOf50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
