// The chats list as a screen shows it: the chat list view model's rows for
// ten thousand conversations in a QListView over the list adapter, on a
// private X server. Row 42 is clicked; the selection becomes the view
// model's, and stays on its conversation when a new list moves the row.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QScreen>
#include <QTest>

#include "phone/hollin/desktop/app/models/listviews/ChatListViewModel.h"
#include "phone/hollin/desktop/app/view/lists/ListAdapter.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/wait.h"

namespace {

std::vector<SearchResults::Result> stubs(uint64_t first, size_t n) {
  std::vector<SearchResults::Result> out;
  for (size_t i = 0; i < n; i++) {
    SearchResults::Conversation c;
    c.id = first + i;
    c.convid = std::to_string(c.id);
    c.title = "Conversation " + std::to_string(c.id);
    c.memberFlags = 4;
    c.lastActivity = 1700000000 - static_cast<int64_t>(i) * 3600;
    c.avatar = Avatar::placeholder(5, c.convid);
    out.emplace_back(std::move(c));
  }
  return out;
}

class ChatsListOnScreen : public UiSessionTest {};

TEST_F(ChatsListOnScreen, TenThousandRowsAndASelectionThatStays) {
  UiLogCapture log;
  auto model = std::make_shared<ChatStubsModel>(ChatStubsModel::ChatListType::chats);
  auto vm = std::make_shared<ChatListViewModel>(model, MainWindowTab::chats);
  model->propertyChanged.addHandler(vm, &ChatListViewModel::modelChanged);
  model->conversationStubs = stubs(1000, 10000);
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  ASSERT_EQ(vm->chatList.size(), 10000u);

  ListAdapter adapter;
  adapter.setRows(ListAdapter::rowsOf(vm->chatList));
  QListView view;
  view.setModel(&adapter);
  view.setUniformItemSizes(true);
  view.resize(320, 480);
  QObject::connect(view.selectionModel(), &QItemSelectionModel::currentChanged, [&](const QModelIndex &now) {
    vm->setCurrentId(now.isValid() ? std::optional<uint64_t>(now.data(ListAdapter::IdRole).toULongLong())
                                   : std::nullopt);
  });
  ASSERT_TRUE(showExposed(view));
  view.scrollTo(adapter.index(42));
  const QRect at = view.visualRect(adapter.index(42));
  ASSERT_TRUE(at.isValid());
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at.center());
  ASSERT_TRUE(pump([&] { return vm->currentId() == 1042u; }));
  EXPECT_EQ(vm->convid(), "1042");
  // Focus may make the first row current before the click lands.
  const std::string text = log.text();
  EXPECT_TRUE(text.find("Changed selection in chats list: nil -> 1042") != std::string::npos ||
              text.find("Changed selection in chats list: 1000 -> 1042") != std::string::npos)
      << text;
  QCoreApplication::processEvents();
  QImage shot = view.screen()->grabWindow(view.winId()).toImage();
  EXPECT_FALSE(shot.isNull());
  shot.save(QString::fromStdString((UiSession::screens("chat_list") / "chats_row_42.png").string()));

  // A new message moves conversation 1042 to the top: the selection goes with it.
  std::vector<SearchResults::Result> moved = stubs(1000, 10000);
  std::rotate(moved.begin(), moved.begin() + 42, moved.begin() + 43);
  model->conversationStubs = moved;
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  adapter.setRows(ListAdapter::rowsOf(vm->chatList));
  EXPECT_EQ(view.currentIndex().row(), 0);
  EXPECT_EQ(view.currentIndex().data(ListAdapter::IdRole).toULongLong(), 1042u);
  EXPECT_EQ(vm->currentId(), 1042u);

  // A page more keeps the rows and inserts the new ones.
  model->conversationStubs.insert(model->conversationStubs.end(), 1, stubs(20000, 1)[0]);
  model->propertyChanged.raise(ChatStubsModel::StubProperties::chatStubs);
  int inserted = 0;
  QObject::connect(&adapter, &QAbstractItemModel::rowsInserted, [&](const QModelIndex &, int a, int b) {
    inserted += b - a + 1;
  });
  adapter.setRows(ListAdapter::rowsOf(vm->chatList));
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(adapter.rowCount(), 10001);
  EXPECT_EQ(view.currentIndex().row(), 0);
}

}  // namespace
