// The chat page on a private X server (Xvfb), in the real web engine.
// First, a conversation of 10,000 messages selected: the page asks for its
// detail, members and newest 50 messages from the local API (the recording
// fake, answering at once) and draws them, timed from the selection to the
// frame after the rows are in; beside it, the peer: the same 50 rows
// handed to a bare page as one JSON value and drawn the same way. Then an
// IMMessages request of 64 KiB posted to the page's bridge,
// asked of the local API (the recording fake, answering at once) and
// settled in the page, timed from the post to the moment the page has the
// reply parsed. Beside it, the peer: the same 64 KiB text sent to the page
// through the bare web channel signal, the transport's own floor. The page
// tells of each settling by its document's title, whose change the
// application hears: both ends are read on the application's one clock,
// and both forms pay the same way back. Each iteration waits for its own
// answer before the next.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/webview/ChatChannel.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/xvfb_server.h"

namespace {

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
  std::unique_ptr<xvfb_server> x;
  std::unique_ptr<QApplication> app;
};

Display &display() {
  static Display d;
  return d;
}

bool pumpUntil(const std::function<bool()> &done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

QString runScript(WebViewContentController &page, const QString &script) {
  std::optional<QString> out;
  page.webView()->page()->runJavaScript(script, [&](const QVariant &v) { out = v.toString(); });
  pumpUntil([&] { return out.has_value(); });
  return out.value_or(QString());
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
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))] / 1000; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

struct OpenPage {
  OpenPage() : page("MainChat") {
    page.resize(640, 800);
    page.show();
    page.reloadScript();
    pumpUntil([&] { return page.initialised(); });
  }
  WebViewContentController page;
};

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
  OpenPage open;
  if (runScript(open.page, notePainted) != "ok") {
    state.SkipWithError("the page did not start");
    return;
  }
  measureTitles(state, open.page.webView()->page(), "painted", [&](int) { open.page.selectChat("9"); });
}
BENCHMARK(BM_First50Of10000Painted)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The peer: the same rows given to a bare page at once, drawn as text.
void BM_BarePageOf50Painted(benchmark::State &state) {
  if (!display().app) {
    state.SkipWithError("no Xvfb");
    return;
  }
  QWebEngineView view;
  view.resize(640, 800);
  view.show();
  bool loaded = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
  view.setHtml(R"(<html><body><div id="messages" style="height:760px;overflow:auto"></div><script>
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
    }</script></body></html>)");
  if (!pumpUntil([&] { return loaded; })) {
    state.SkipWithError("the bare page did not load");
    return;
  }
  const QString rows = QString::fromStdString(newest50());
  const QString call = "show(" + QString::fromUtf8(QJsonDocument(QJsonArray{rows}).toJson(QJsonDocument::Compact)) +
                       "[0]); ''";
  measureTitles(state, view.page(), "painted", [&](int) { view.page()->runJavaScript(call); });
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
  measureTitles(state, open.page.webView()->page(), "settled", [&](int n) {
    open.page.channel()->post(QJsonObject{{"type", "IMMessages"},
                                          {"promise_id", "bench" + QString::number(n)},
                                          {"convId", "9"},
                                          {"start", 1},
                                          {"count", 50}});
  });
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

}  // namespace

BENCHMARK_MAIN();
