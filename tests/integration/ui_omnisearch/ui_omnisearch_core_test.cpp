// The search field in a small host window on the desktop session (Xvfb,
// openbox, a private session bus), against the real core signed in to the
// stand-in service: its directory, personal contacts and conversations from
// this folder's contacts fixture, dial strings for dialled texts, its IM
// role answering duologue requests. Typed with QTest; screenshots of the
// results, the no-result tip, the no-connection box and the call window of
// a dialled number are kept.

#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QListView>
#include <QTest>
#include <any>
#include <fstream>
#include <memory>
#include <thread>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchResultPainter.h"
#include "phone/hollin/desktop/app/omnisearch/OmnisearchViewController.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/signin/AppWindow.h"
#include "phone/hollin/desktop/app/states/StateListener.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_given_service.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_omnisearch_host.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_switchboard.h"
#include "tests/support/ui_window_picture.h"

namespace {

const std::string fixtureFile = std::string(QZ_SOURCE_DIR) + "/tests/integration/ui_omnisearch/omnisearch_contacts.json";

std::vector<uint32_t> kinds(const std::vector<SearchResults::Result> &results) {
  std::vector<uint32_t> out;
  for (const auto &r : results) out.push_back(resultType(r));
  return out;
}

QString mainText(const OmnisearchRow &row) {
  if (const auto *cell = std::get_if<OmnisearchResultCell>(&row)) return cell->mainText;
  return std::get<DialstringCell>(row).dialstringText;
}

class OmnisearchOnTheCore : public UiSessionOn<UiCoreFixture> {
 protected:

  std::vector<std::string> serviceArgs() const override {
    return {"--contacts", fixtureFile, "--contacts-control", control().string(), "--im-role", "--answer-dials"};
  }
  std::filesystem::path control() const { return root / "contacts-control.jsonl"; }

  void SetUp() override {
    UiSessionOn<UiCoreFixture>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(pump([] {
      std::optional<SearchResults> found = OmnisearchRequest("Dana").send();
      return found && !found->results.empty();
    }, 90)) << "the core never searched the service's directory\n" << out().substr(0, 8000);
    // The plus button's hint was seen before: no popup takes the input.
    SettingsSet(ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT, true).send();
    host = std::make_unique<OmnisearchHost>();
    ASSERT_TRUE(showExposed(*host));
    host->activateWindow();
    field()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(pump([&] { return field()->hasFocus(); }, 10));
    chats = NotificationCenter::defaultCenter().addObserver(
        Broadcasts::switchToChatRequest(), nullptr, [this](const ChatRequest &r) {
          requests.push_back(r.convid ? "convid=" + *r.convid : "uid=" + r.uid.value_or("?"));
        });
  }
  void TearDown() override {
    CallHelper::shared().viewModel = nullptr;
    board.reset();
    if (listener) {
      if (core > 0) kill(core, SIGTERM);
      listener->stop();
      listenerThread.join();
    }
    host.reset();
    QCoreApplication::processEvents();
    UiCoreFixture::TearDown();
  }

  static bool pump(const std::function<bool()> &done, int seconds) {
    return ui_pump(done, std::chrono::seconds(seconds), std::chrono::milliseconds(10));
  }
  QLineEdit *field() { return host->search->searchField(); }
  OmnisearchResultsViewController *results() { return host->search->resultsController(); }
  // Types the text into the empty field and waits for the rows of a reply
  // that satisfies `shown`.
  bool search(const QString &text, const std::function<bool(const std::vector<SearchResults::Result> &)> &shown) {
    host->search->clearSearch();
    // A row no reply has: gone once the reply is shown.
    SearchResults::DialString before;
    before.number.displayNumber = "before";
    results()->results = {before};
    auto replied = [&] {
      const auto &r = results()->results;
      return r.size() != 1 || !std::holds_alternative<SearchResults::DialString>(r[0]) ||
             std::get<SearchResults::DialString>(r[0]).number.displayNumber != "before";
    };
    QTest::keyClicks(field(), text);
    if (pump([&] { return host->search->searching() && replied() && shown(results()->results); }, 60)) return true;
    std::string rows;
    for (const OmnisearchRow &row : results()->rows()) rows += " [" + mainText(row).toStdString() + "]";
    for (const auto &r : results()->results) rows += " " + std::to_string(resultType(r));
    ADD_FAILURE() << "searching " << host->search->searching() << ", rows:" << rows << "\n"
                  << read_file(service.record()).substr(0, 6000);
    return false;
  }
  bool searchFor(const QString &text, size_t rows) {
    return search(text, [rows](const auto &r) { return r.size() == rows; });
  }
  void screenshot(const char *name) {
    // The field's clear button fades in as the first letter is typed.
    EXPECT_TRUE(pump([&] {
      for (QWidget *button : field()->findChildren<QWidget *>())
        if (button->isVisible() && button->property("opacity").isValid() && button->property("opacity").toReal() < 1)
          return false;
      return true;
    }, 10));
    EXPECT_FALSE(ui_save_window_picture(*host, UiSession::screens("omnisearch") / name).isNull());
  }
  // The titles of the rows the window's results list lays out within its
  // view, found through the widget tree.
  std::vector<std::string> shownRows() {
    std::vector<std::string> titles;
    auto *table = host->findChild<QListView *>(QStringLiteral("resultTable"));
    if (table == nullptr || !table->isVisible()) return titles;
    for (int row = 0; row < table->model()->rowCount(); row++) {
      QModelIndex index = table->model()->index(row, 0);
      if (!table->viewport()->rect().contains(table->visualRect(index))) break;
      titles.push_back(index.data(Qt::DisplayRole).toString().toStdString());
    }
    return titles;
  }
  // The picture once the list shows these rows, which it lays out on a
  // later turn of the event loop than the one their reply came in.
  void screenshotOfRows(const char *name, const std::vector<std::string> &titles) {
    std::vector<std::string> shown;
    EXPECT_TRUE(pump([&] { return (shown = shownRows()) == titles; }, 10)) << testing::PrintToString(shown);
    screenshot(name);
  }
  QPoint rowCentre(int row) {
    return results()->resultTable()->visualRect(results()->resultTable()->model()->index(row, 0)).center();
  }
  bool logged(const std::string &text) { return log.text().find(text) != std::string::npos; }
  std::vector<std::string> answeredSearches() {
    return record_values(service, "r.get('event') == 'answered' and r.get('list_type') == 5", "r['search']");
  }

  // The switchboard as the application view model makes it, with the call
  // window; the device warning answers "ignore".
  void makeSwitchboard() {
    mainModel->provisioningModel = std::make_shared<GivenService>();
    listener = std::make_unique<StateListener>(mainModel, EcapiHttpHandler::shared());
    listenerThread = std::thread([this] { listener->listen(); });
    ASSERT_TRUE(pump([&] { return mainModel->applicationModel() != nullptr; }, 60));
    std::shared_ptr<ApplicationModel> app = mainModel->applicationModel();
    board = switchboardIgnoringWarnings(app, callScreens());
    ASSERT_TRUE(pump([&] { return app->audioModel->initialised; }, 30));
    CallHelper::shared().viewModel = board;
  }

  UiLogCapture log;
  std::unique_ptr<OmnisearchHost> host;
  ObserverToken chats;
  std::vector<std::string> requests;
  std::shared_ptr<MainModel> mainModel = std::make_shared<MainModel>();
  std::unique_ptr<StateListener> listener;
  std::thread listenerThread;
  std::shared_ptr<SwitchboardViewModel> board;
};

TEST_F(OmnisearchOnTheCore, KindsComeInTheCoresOrderAndTheKeysDriveTheHighlight) {
  ASSERT_TRUE(searchFor("4242", 4)) << log.text();
  // Personal contacts, the directory, conversations, then the dial string.
  // The core lists personal contacts as directory entries.
  EXPECT_EQ(kinds(results()->results), (std::vector<uint32_t>{1, 1, 7, 15}));
  std::vector<OmnisearchRow> rows = results()->rows();
  EXPECT_EQ(mainText(rows[0]), "Lobby 4242");
  EXPECT_EQ(mainText(rows[1]), "Desk 4242");
  EXPECT_EQ(std::get<OmnisearchResultCell>(rows[1]).supplementaryText, "desk42@example.org");
  EXPECT_EQ(mainText(rows[2]), "Room 4242");
  // The last message's sender (origin 0) is not among the members the
  // preview names: the line is the user's own.
  EXPECT_EQ(std::get<OmnisearchResultCell>(rows[2]).supplementaryText, "You: See you at 4");
  EXPECT_EQ(mainText(rows[3]), "Call 4242");
  EXPECT_EQ(std::get<DialstringCell>(rows[3]).avatarImage, "searchResult_videoCall");
  EXPECT_EQ(results()->highlightedRow(), 0);
  // Read out as drawn: each name set apart from the row's other texts; the
  // dial string is the program's own sentence.
  screenshotOfRows("results_4242.png",
                   {"\u2068Lobby 4242\u2069", "\u2068Desk 4242\u2069", "\u2068Room 4242\u2069", "Call 4242"});

  struct Key {
    Qt::Key key;
    int row;
  };
  for (Key k : {Key{Qt::Key_Up, 0}, Key{Qt::Key_Down, 1}, Key{Qt::Key_Down, 2}, Key{Qt::Key_Down, 3},
                Key{Qt::Key_Down, 3}, Key{Qt::Key_Up, 2}, Key{Qt::Key_Up, 1}}) {
    QTest::keyClick(field(), k.key);
    EXPECT_EQ(results()->highlightedRow(), k.row) << k.key;
  }
  // Return chooses the highlighted directory entry, which opens its duologue.
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(requests, std::vector<std::string>{"convid=880000000201"});
  EXPECT_EQ(field()->text(), "");
  EXPECT_FALSE(host->search->searching());

  // One page of at most 50; the highlight starts again at the top.
  ASSERT_TRUE(searchFor("Crowd", 50)) << log.text();
  EXPECT_EQ(results()->highlightedRow(), 0);
  // Nothing found: the tip is what shows.
  ASSERT_TRUE(search("Nobody by this name", [](const auto &r) { return r.empty(); }));
  EXPECT_TRUE(results()->resultTable()->isHidden());
  EXPECT_TRUE(results()->noResultTip()->isVisible());
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(requests.size(), 1u);
  screenshot("no_result_tip.png");
}

TEST_F(OmnisearchOnTheCore, FastTypingShowsTheRowsOfTheLastTextOnly) {
  // The service holds back its next five answers, each until the typing is
  // over, so that they come after the answer to the last text. The typing
  // takes 0.6 s on a quiet machine and several seconds on a loaded one.
  std::ofstream(control(), std::ios::app) << R"({"slow_replies": [5, 6]})" << "\n";
  ASSERT_TRUE(wait_records(service, "\"slow_replies\"", 1, 30));
  const QString text = QStringLiteral("Crowd Member 0000007");
  ASSERT_EQ(text.size(), 20);
  log.clear();
  QTest::keyClicks(field(), text, Qt::NoModifier, 30);
  ASSERT_TRUE(pump([&] { return answeredSearches().size() >= 20 && records(service, "answered_late").size() >= 5; },
                   60))
      << log.text();
  // Every late answer has come; the last text's row is what shows.
  pump([] { return false; }, 2);
  ASSERT_EQ(results()->results.size(), 1u) << log.text();
  EXPECT_EQ(mainText(results()->rows()[0]), "Crowd Member 0000007");
  std::vector<std::string> expected;
  for (int n = 1; n <= text.size(); n++) expected.push_back("\"" + text.left(n).toStdString() + "\"");
  std::vector<std::string> answered = answeredSearches();
  ASSERT_GE(answered.size(), expected.size());
  // After the search the test began with.
  EXPECT_EQ(std::vector<std::string>(answered.end() - expected.size(), answered.end()), expected);
  EXPECT_TRUE(logged("Dropped an older reply to search_omni")) << log.text();
  std::vector<std::string> last = record_values(
      service, "r.get('event') == 'answered' and r.get('search') == '" + text.toStdString() + "'", "r['time']");
  std::vector<std::string> late = record_values(service, "r.get('event') == 'answered_late'", "r['time']");
  ASSERT_EQ(last.size(), 1u);
  ASSERT_EQ(late.size(), 5u);
  EXPECT_GT(atof(late.back().c_str()), atof(last[0].c_str())) << "an older answer came after the last one";
}

TEST_F(OmnisearchOnTheCore, AClickedDirectoryEntryOpensItsChatAndKeepsTheFocusInTheField) {
  // The uid as the core writes it, from the row's own record.
  struct Case {
    const char *name;
    const char *key;
    const char *line;
  };
  const Case cases[] = {
      {"Dana Lee", "convid", "Clicked user with duologue ID "},
      {"Ulla Berg", "uid", "Clicked user with User UID "},
      {"Nina Holt", nullptr, "Couldn't find any details to navigate to chat from search"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    requests.clear();
    log.clear();
    ASSERT_TRUE(searchFor(c.name, 1)) << log.text();
    const auto &entry = std::get<SearchResults::Global>(results()->results[0]);
    std::vector<std::string> expected;
    std::string line = c.line;
    if (c.key) {
      std::string value = std::string(c.key) == "convid" ? entry.duologueId.value_or("") : entry.userUid.value_or("");
      ASSERT_FALSE(value.empty());
      expected.push_back(std::string(c.key) + "=" + value);
      line += value;
    }
    QTest::mouseClick(results()->resultTable()->viewport(), Qt::LeftButton, {}, rowCentre(0));
    EXPECT_TRUE(field()->hasFocus());
    EXPECT_EQ(requests, expected);
    EXPECT_TRUE(logged(line)) << log.text();
    EXPECT_EQ(field()->text(), "");
    EXPECT_FALSE(host->search->searching());
  }
  EXPECT_EQ(std::get<SearchResults::Global>(results()->results[0]).duologueId, std::nullopt);
  // A conversation.
  requests.clear();
  ASSERT_TRUE(searchFor("Room 4242", 1));
  QTest::mouseClick(results()->resultTable()->viewport(), Qt::LeftButton, {}, rowCentre(0));
  EXPECT_EQ(requests, std::vector<std::string>{"convid=880000000042"});
  EXPECT_TRUE(logged("Omnisearch: Clicked conversation (880000000042)")) << log.text();
}

TEST_F(OmnisearchOnTheCore, WithoutTheServiceTheNoConnectionBoxShowsAndTryAgainSearchesOnceItIsBack) {
  std::vector<std::string> args = {"--address", service.address, "--folder", service.folder.string(),
                                    "--ready-file", (service.folder / "ready.json").string(), "--keep-certificates"};
  for (const std::string &a : serviceArgs()) args.push_back(a);
  ASSERT_EQ(kill(service.pid, SIGTERM), 0);
  wait_exit(service.pid);
  QTest::keyClicks(field(), QStringLiteral("Dana"));
  ASSERT_TRUE(pump([&] { return results()->noConnectionError()->isVisible(); }, 120)) << log.text();
  EXPECT_TRUE(logged("Got nil for omnisearch results. Showing connection error"));
  screenshot("no_connection.png");

  std::filesystem::remove(service.folder / "ready.json");
  size_t registered = records(service, "\"registration\"").size();
  service.pid = start("service", args);
  ASSERT_TRUE(wait_file(service.folder / "ready.json"));
  ASSERT_TRUE(wait_records(service, "\"registration\"", registered + 1, 120)) << out().substr(0, 8000);
  // The core answers searches again once its contact view is back.
  ASSERT_TRUE(pump([&] {
    QTest::mouseClick(results()->tryAgainButton(), Qt::LeftButton);
    pump([&] { return !results()->noConnectionError()->isVisible() && !results()->results.empty(); }, 3);
    return !results()->noConnectionError()->isVisible() && !results()->results.empty();
  }, 120)) << log.text();
  EXPECT_EQ(mainText(results()->rows()[0]), "Dana Lee");
  EXPECT_TRUE(field()->hasFocus());
}

// A list with info buttons, as the call window's add-participant sidebar
// shows it.
class InfoRecorder : public OmnisearchResultsDelegate {
 public:
  void omnisearchGlobalClicked(const SearchResults::Global &) override {}
  void omnisearchConversationClicked(const std::string &) override {}
  void omnisearchDialClicked(const UserNumber &, bool) override {}
  void omnisearchInfoClicked(const std::string &convid) override { infos.push_back(convid); }
  void omnisearchTryAgain() override {}
  std::vector<std::string> infos;
};

TEST_F(OmnisearchOnTheCore, TheInfoButtonAsksTheCoreForAMissingDuologueOnceAndWithoutWaiting) {
  InfoRecorder recorder;
  OmnisearchResultsViewController list;
  list.delegate = &recorder;
  list.showInfoButtonOnResults = true;
  list.resize(380, 300);
  for (const char *name : {"Ulla Berg", "Dana Lee"}) {
    std::optional<SearchResults> found = OmnisearchRequest(name).send();
    ASSERT_TRUE(found && found->results.size() == 1) << name;
    list.results.push_back(found->results[0]);
  }
  list.reloadResults();
  ASSERT_TRUE(showExposed(list));
  QWidget *viewport = list.resultTable()->viewport();
  QRect row0 = list.resultTable()->visualRect(list.resultTable()->model()->index(0, 0));
  QPoint info = OmnisearchResultPainter::infoRect(row0).center();
  QTest::mouseClick(viewport, Qt::LeftButton, {}, info);
  // The GUI thread went on at once, the button waiting for the answer.
  EXPECT_TRUE(list.infoPending(0));
  QTest::mouseClick(viewport, Qt::LeftButton, {}, info);
  ASSERT_TRUE(pump([&] { return !recorder.infos.empty() && !list.infoPending(0); }, 60)) << log.text();
  EXPECT_EQ(recorder.infos, std::vector<std::string>{"1000"});
  EXPECT_EQ(record_values(service, "r.get('event') == 'im_request' and r['name'] == 'IM_CREATE_DUOLOGUE'", "r['name']")
                .size(),
            1u);
  // An existing duologue needs no request; the click chose no row.
  QRect row1 = list.resultTable()->visualRect(list.resultTable()->model()->index(1, 0));
  QTest::mouseClick(viewport, Qt::LeftButton, {}, OmnisearchResultPainter::infoRect(row1).center());
  EXPECT_EQ(recorder.infos, (std::vector<std::string>{"1000", "880000000202"}));
  EXPECT_TRUE(list.resultTable()->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(OmnisearchOnTheCore, AContactIsFoundByNameAndItsNumberIsDialledWithReturn) {
  makeSwitchboard();
  ASSERT_TRUE(searchFor("Dana", 1)) << log.text();
  EXPECT_EQ(mainText(results()->rows()[0]), "Dana Lee");
  host->search->clearSearch();
  ASSERT_TRUE(search("+44 20 7946 0002", [](const auto &r) { return !r.empty() && resultType(r.back()) == 15; }));
  ASSERT_EQ(results()->results.size(), 1u);
  EXPECT_EQ(mainText(results()->rows()[0]), "Call +442079460002");
  EXPECT_EQ(std::get<DialstringCell>(results()->rows()[0]).avatarImage, "searchResult_voiceCall");
  screenshotOfRows("dial_string.png", {"Call +442079460002"});
  QTest::keyClick(field(), Qt::Key_Return);
  EXPECT_EQ(field()->text(), "");
  EXPECT_TRUE(logged("Calling +442079460002 via number object")) << log.text();
  // The service's signalling role takes the dial and answers it; the call
  // window shows the call.
  ASSERT_TRUE(pump([&] {
    for (const std::string &line : records(service, "2052 DIAL_CONTACT"))
      if (line.find("+442079460002") != std::string::npos) return true;
    return false;
  }, 120)) << log.text() << read_file(service.record()).substr(0, 6000);
  auto &calls = static_cast<CallWindowController &>(*board->callWindow);
  ASSERT_TRUE(pump([&] {
    return calls.window()->isVisible() && calls.viewModel && calls.viewModel->callInfo->state == 4;
  }, 90)) << log.text().substr(0, 8000);
  QCoreApplication::processEvents();
  calls.window()->grab().save(QString::fromStdString((UiSession::screens("omnisearch") / "call_window.png").string()));
  calls.window()->close();
  EXPECT_TRUE(pump([&] { return !records(service, "778 ENDCALL").empty(); }, 30)) << log.text().substr(0, 8000);
}

}  // namespace
