// The chats list with 5,000 conversations, through its own controller and
// row painter: the core's reply (the real core's rendering of a list
// element, repeated) read, applied and the list first painted with
// QWidget::grab, beside a QListView over a QStringListModel of the titles
// read from the same text by QJsonDocument; scrolling a page a frame, each
// frame grabbed and timed ("p99_ms") with the rows' paint timed inside the
// painter ("row_paint_us"), beside the same plain view; and the heap the
// list's models hold per row ("bytes_per_row").

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPixmap>
#include <QScrollBar>
#include <QStringListModel>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/ui_offscreen.h"
#include "phone/hollin/desktop/app/chatstab/ChatListController.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/replies/SearchResults.h"

namespace {

constexpr size_t rowCount = 5000;

void application() { offscreenApplication("ui_chat_list_bench"); }

// The "all" view's reply: each element as the core renders a group's
// entry, with its avatar; the titles differ between the two versions so
// that every application is a new list.
std::string reply(int version) {
  std::string out = R"({"local_start": 0, "local_count": 5000, "badge_count": 0, "search_sequence": )" +
                    std::to_string(version) + R"(, "initialised": true, "total_entries": 5000, "results": [)";
  for (size_t i = 0; i < rowCount; i++) {
    const std::string id = std::to_string(880000000000 + i);
    if (i) out += ',';
    out += R"({"index": )" + std::to_string(i) + R"(, "result_type": 7, "search_sequence": )" +
           std::to_string(version) + R"(, "id": )" + id + R"(, "conversation_id": ")" + id +
           R"(", "type": 1, "title": "Room )" + std::to_string(i) + " v" + std::to_string(version) +
           R"( \u2014 caf\u00e9", "unread_messages": )" + std::to_string(i % 3) + R"(, "last_activity": )" +
           std::to_string(1760000000000 - static_cast<int64_t>(i) * 60000) +
           R"(, "member_flags": 4, "flags": )" + std::to_string(i % 7 == 0 ? 8 : 0) +
           R"(, "message_preview": {"member_list": []}, "typing": false, "typing_count": 0, "avatar": {"type": 3, "colour": )" +
           std::to_string((i * 2654435761u) & 0xffffff) + R"(, "initials": "R", "target_id": "ImConvId-)" + id + R"("}})";
  }
  return out + "]}";
}

std::vector<SearchResults::Result> decode(const std::string &text) {
  JsonDocument document;
  std::string why;
  if (!document.read(text, false, &why) || !document.root().object()) return {};
  std::optional<ImSearchResults> read = ImSearchResults::decode(document.root().object(), &why);
  return read ? std::move(read->results) : std::vector<SearchResults::Result>();
}

// Times every row it paints.
class TimedRows : public ChatListRowDelegate {
 public:
  using ChatListRowDelegate::ChatListRowDelegate;
  void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
    QElapsedTimer timer;
    timer.start();
    ChatListRowDelegate::paint(painter, option, index);
    nanoseconds += timer.nsecsElapsed();
    rows++;
  }
  mutable int64_t nanoseconds = 0;
  mutable int64_t rows = 0;
};

struct ChatsList {
  ChatsList() {
    model = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
    vm = std::make_shared<ChatListViewModel>(model, MainWindowTab::chats);
    model->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
    list.signedIn = [] { return true; };
    list.viewModel = vm;
    list.resize(320, 720);
  }
  void apply(std::vector<SearchResults::Result> rows) {
    model->conversationStubs = std::move(rows);
    model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  }
  std::shared_ptr<ChatStubsModel> model;
  std::shared_ptr<ChatListViewModel> vm;
  ChatListController list;
};

void BM_FirstPaintFromReply(benchmark::State &state) {
  application();
  const std::string replies[2] = {reply(1), reply(2)};
  ChatsList chats;
  chats.list.bindViewModel();
  chats.list.show();
  QCoreApplication::processEvents();
  int version = 0;
  for (auto _ : state) {
    chats.apply(decode(replies[version]));
    QPixmap shot = chats.list.grab();
    benchmark::DoNotOptimize(shot.cacheKey());
    version ^= 1;
  }
  state.counters["rows"] = chats.list.adapter()->rowCount();
}
BENCHMARK(BM_FirstPaintFromReply)->Unit(benchmark::kMillisecond);

void BM_PeerFirstPaintStringList(benchmark::State &state) {
  application();
  const QByteArray replies[2] = {QByteArray::fromStdString(reply(1)), QByteArray::fromStdString(reply(2))};
  QStringListModel rows;
  QListView view;
  plainListView(view, rows);
  view.show();
  QCoreApplication::processEvents();
  int version = 0;
  for (auto _ : state) {
    QStringList titles;
    for (const QJsonValue &element : QJsonDocument::fromJson(replies[version]).object().value("results").toArray())
      titles << element.toObject().value("title").toString();
    rows.setStringList(titles);
    QPixmap shot = view.grab();
    benchmark::DoNotOptimize(shot.cacheKey());
    version ^= 1;
  }
}
BENCHMARK(BM_PeerFirstPaintStringList)->Unit(benchmark::kMillisecond);

// Shows the list and grabs a frame at each page.
void scroll(benchmark::State &state, QWidget &shown, QAbstractItemView &view) {
  shown.show();
  QCoreApplication::processEvents();
  scrollPages(state, view.verticalScrollBar(), [&] {
    QPixmap shot = shown.grab();
    benchmark::DoNotOptimize(shot.cacheKey());
  });
}

void BM_ScrollFiveThousand(benchmark::State &state) {
  application();
  ChatsList chats;
  auto *rows = new TimedRows(
      [&chats](int row) -> const ListEntry * {
        const auto &list = chats.vm->chatList;
        return row >= 0 && static_cast<size_t>(row) < list.size() ? list[static_cast<size_t>(row)].get() : nullptr;
      },
      chats.list.table());
  chats.list.table()->setItemDelegate(rows);
  chats.list.bindViewModel();
  chats.apply(decode(reply(1)));
  scroll(state, chats.list, *chats.list.table());
  state.counters["row_paint_us"] = rows->rows ? rows->nanoseconds / 1e3 / rows->rows : 0;
}
BENCHMARK(BM_ScrollFiveThousand)->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_PeerScrollStringList(benchmark::State &state) {
  application();
  QStringList titles;
  for (size_t i = 0; i < rowCount; i++) titles << QString("Room %1 v1 — café").arg(i);
  QStringListModel rows(titles);
  QListView view;
  plainListView(view, rows);
  scroll(state, view, view);
}
BENCHMARK(BM_PeerScrollStringList)->Unit(benchmark::kMillisecond)->Iterations(600);

// The heap that the decoded rows, the view model's entries and the
// adapter's rows hold, the reply's text not counted.
void BM_ModelMemoryPerRow(benchmark::State &state) {
  application();
  const std::string text = reply(1);
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto chats = std::make_unique<ChatsList>();
    chats->list.bindViewModel();
    chats->apply(decode(text));
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_row"] = (double(after) - double(before)) / rowCount;
    state.PauseTiming();
    chats.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ModelMemoryPerRow)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
