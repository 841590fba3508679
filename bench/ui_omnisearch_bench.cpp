// The search field's GUI-thread work, off screen: a keystroke into the
// field while 50 results are shown (the key's handlers, QElapsedTimer
// around the event's delivery; the search itself runs on a worker and is
// not counted), and a reply of 50 directory entries out of 5,000 applied:
// decoded from the core's JSON text, stored, reloaded and the list painted.
// Beside them, the same 50 rows in a plain QListView over a
// QStringListModel, painted the same way.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"

namespace {

void application() {
  static QApplication *app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_omnisearch_bench";
    static char *argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

// A page of the core's reply to a directory search: 50 of 5,000 entries.
std::string replyText() {
  std::string out = R"({"view_sequence":11,"total_entries":5000,"results":[)";
  for (int i = 0; i < 50; i++) {
    std::string n = std::to_string(1000 + i);
    if (i) out += ",";
    out += R"({"result_type":1,"id":)" + n + R"(,"user_uid":"00000012-03776655443322)" + n +
           R"(","display_name":"Member )" + n + R"( Crowd","first_name":"Crowd","last_name":"Member )" + n +
           R"(","numbers":[{"type":4,"number":"+44 20 7946 )" + n + R"(","label":"work","display_number":"+44 20 7946 )" +
           n + R"("}],"email":"member)" + n + R"(@example.org","avatar":{"type":0,"colour":3368618,"initials":"CM"},)" +
           R"("im_presence":2,"im_capable":true})";
  }
  return out + "]}";
}

std::vector<SearchResults::Result> decodedReply(const std::string &text) {
  std::optional<JsonDocument> json = jsonDataToDocument(text, "search_omni");
  std::string why;
  std::optional<SearchResults> page = json ? SearchResults::decode(json->root().object(), &why) : std::nullopt;
  return page ? page->results : std::vector<SearchResults::Result>{};
}

// The host whose search answers at once with the same page.
class Host : public QWidget, public OmnisearchDelegate {
 public:
  explicit Host(DispatchQueue *worker) {
    resize(420, 3200);
    auto *column = new QVBoxLayout(this);
    search = new OmnisearchViewController(this, OmnisearchSeams{worker, {}});
    search->delegate = this;
    column->addWidget(search);
    list = new QLabel(this);
    column->addWidget(list, 1);
  }
  QWidget *omnisearchResultsContainer() override { return list; }
  // The page is shared with the worker, which copies it there.
  Search omnisearchSearch() const override {
    return [page = page](const std::string &) { return std::optional(*page); };
  }
  std::shared_ptr<const std::vector<SearchResults::Result>> page =
      std::make_shared<const std::vector<SearchResults::Result>>(decodedReply(replyText()));
  OmnisearchViewController *search;
  QLabel *list;
};

void paint(QWidget *view) {
  QImage frame(view->size(), QImage::Format_ARGB32_Premultiplied);
  view->render(&frame);
  benchmark::DoNotOptimize(frame.constBits());
}

void BM_KeystrokeWith50RowsShown(benchmark::State &state) {
  application();
  SerialQueue worker("search");
  Host host(&worker);
  host.show();
  QLineEdit *field = host.search->searchField();
  field->setText("Crowd");
  host.search->performOmnisearch();
  worker.drain();
  QCoreApplication::processEvents();
  if (host.search->resultsController()->results.size() != 50) state.SkipWithError("the rows were not shown");
  double worst = 0;
  bool add = true;
  for (auto _ : state) {
    QKeyEvent press(QEvent::KeyPress, add ? Qt::Key_M : Qt::Key_Backspace, Qt::NoModifier, add ? "M" : "");
    QElapsedTimer timer;
    timer.start();
    QApplication::sendEvent(field, &press);
    double ms = timer.nsecsElapsed() / 1e6;
    state.SetIterationTime(ms / 1000);
    worst = std::max(worst, ms);
    add = !add;
    state.PauseTiming();
    worker.drain();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_KeystrokeWith50RowsShown)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReplyOf50Applied(benchmark::State &state) {
  application();
  OmnisearchResultsViewController list;
  list.resize(420, 3200);
  list.show();
  const std::string text = replyText();
  for (auto _ : state) {
    list.results = decodedReply(text);
    list.reloadResults();
    paint(list.resultTable()->viewport());
  }
  if (list.results.size() != 50) state.SkipWithError("the reply did not decode");
}
BENCHMARK(BM_ReplyOf50Applied)->Unit(benchmark::kMillisecond);

// The peer: the same titles in a plain list, painted.
void BM_PlainListOf50Painted(benchmark::State &state) {
  application();
  QListView view;
  view.resize(420, 3200);
  QStringListModel model;
  view.setModel(&model);
  view.show();
  QStringList titles;
  for (int i = 0; i < 50; i++) titles << QString("Member %1 Crowd").arg(1000 + i);
  for (auto _ : state) {
    model.setStringList(titles);
    paint(view.viewport());
  }
}
BENCHMARK(BM_PlainListOf50Painted)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
