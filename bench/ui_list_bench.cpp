// The sidebar lists: 1,000 chat rows built from search results (names,
// previews and date texts), and scrolling a QListView of 10,000 rows over
// the list adapter, a page a frame, each frame painted off screen; beside
// the same view over a plain QStringListModel of the same titles. The
// scroll rows report the 99th percentile of the frame times ("p99_ms")
// and the memory the view and its rows added ("rss_mb").

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"

namespace {

void application() {
  static QApplication *app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "ui_list_bench";
    static char *argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

std::vector<SearchResults::Result> stubs(size_t n) {
  std::vector<SearchResults::Result> out;
  const int64_t now = DateHelper::now().toSecsSinceEpoch();
  for (size_t i = 0; i < n; i++) {
    SearchResults::Conversation c;
    c.id = 1000 + i;
    c.convid = std::to_string(c.id);
    c.title = "Conversation with someone " + std::to_string(i);
    c.memberFlags = 4;
    c.lastActivity = now - static_cast<int64_t>(i) * 5400;  // today, yesterday, this week, older
    c.avatar = Avatar::placeholder(5);
    SearchResults::Conversation::MessagePreview p;
    p.stringPayload = SearchResults::Conversation::MessagePreview::StringPayload{1, "See you at the review\nlater"};
    c.preview = p;
    out.emplace_back(std::move(c));
  }
  return out;
}

double rssMb() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_BuildThousandEntries(benchmark::State &state) {
  application();
  auto model = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  auto vm = std::make_shared<ChatListViewModel>(model, MainWindowTab::chats);
  model->conversationStubs = stubs(1000);
  for (auto _ : state) {
    vm->modelChanged(ChatStubsModel::StubProperties::chatStubs);
    benchmark::DoNotOptimize(vm->chatList.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BuildThousandEntries)->Unit(benchmark::kMillisecond);

// Scrolls the view a page a frame through its rows and paints each frame.
void scroll(benchmark::State &state, QAbstractItemModel &rows, double rssBefore) {
  QListView view;
  view.setUniformItemSizes(true);
  view.setModel(&rows);
  view.resize(320, 720);
  view.show();
  QCoreApplication::processEvents();
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  std::vector<double> frames;
  QScrollBar *bar = view.verticalScrollBar();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int next = bar->value() + bar->pageStep();
    bar->setValue(next > bar->maximum() ? 0 : next);
    view.render(&frame);
    frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(frames.begin(), frames.end());
  if (!frames.empty()) state.counters["p99_ms"] = frames[std::min(frames.size() - 1, frames.size() * 99 / 100)];
  state.counters["rss_mb"] = rssMb() - rssBefore;
}

void BM_ScrollTenThousandRows(benchmark::State &state) {
  application();
  const double before = rssMb();
  auto model = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  auto vm = std::make_shared<ChatListViewModel>(model, MainWindowTab::chats);
  model->conversationStubs = stubs(10000);
  vm->modelChanged(ChatStubsModel::StubProperties::chatStubs);
  ListAdapter adapter;
  adapter.setRows(ListAdapter::rowsOf(vm->chatList));
  scroll(state, adapter, before);
}
BENCHMARK(BM_ScrollTenThousandRows)->Unit(benchmark::kMillisecond)->Iterations(600);

// The peer: the same titles in a plain string list model.
void BM_PeerScrollStringList(benchmark::State &state) {
  application();
  const double before = rssMb();
  QStringList titles;
  for (int i = 0; i < 10000; i++) titles << QString("Conversation with someone %1").arg(i);
  QStringListModel rows(titles);
  scroll(state, rows, before);
}
BENCHMARK(BM_PeerScrollStringList)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

BENCHMARK_MAIN();
