// The meetings tab on the real core signed in to the stand-in service: a
// meeting the service moves through its states, the badge count, Join
// reaching the service as a scheduled-conference join, the meeting still
// listed after the user interface starts again, and the scheduling page
// opened only when it is an https address.

#include <QCoreApplication>
#include <fstream>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"

namespace {

// EVSIP items as the service writes them.
std::string item(uint32_t key, const std::string &value) {
  std::string out;
  for (uint32_t v : {key, uint32_t(value.size())})
    for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
  return out + value;
}
std::string u32(uint32_t key, uint32_t value) {
  std::string v;
  for (int shift = 24; shift >= 0; shift -= 8) v += char((value >> shift) & 0xFF);
  return item(key, v);
}
std::string text(uint32_t key, const std::string &value) { return item(key, value + '\0'); }
std::string hex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

constexpr uint32_t meetingId = 41;
const std::string meetingUid(16, '\x07');

// The meeting in a state (its name tells the state), or with an empty name,
// which leaves it incomplete: the core drops it.
std::string meetingItems(uint32_t state, uint32_t start, const std::string &title = "") {
  std::string inner = u32(0x2C1, meetingId);
  if (!state) inner += text(0x2C2, "");
  if (state) {
    inner += text(0x2C2, title.empty() ? "Sync " + std::to_string(state) : title) + u32(0x2C3, start) +
             u32(0x2C4, start + 1800) +
             u32(0x2C5, state) + text(0x2C7, "123456789") + item(0x2D2, meetingUid);
  }
  return item(0x2C0, inner);
}

struct Core : UiCoreFixture {
  void TestBody() override {}
  std::vector<std::string> serviceArgs() const override {
    return {"--updates-control", (root / "updates.hex").string(), "--portal-url", "https://meet.example/c/page",
            "--portal-url", "file:///etc/passwd", "--portal-url", "quorvane-meet:open"};
  }
  void announce(uint32_t state, const std::string &title = "") {
    std::ofstream(root / "updates.hex", std::ios::app) << hex(meetingItems(state, start, title)) << "\n";
  }
  // One occurrence throughout a test: the tab's selection is the meeting's
  // uid with its start.
  const uint32_t start = uint32_t(time(nullptr)) + 120;
  // Ends the core and the service by their ids, leaving the desktop
  // session (also a child of this process) running for the next test.
  void stop() {
    for (pid_t pid : {core, service.pid}) {
      if (pid <= 0 || !alive(pid)) continue;
      kill(pid, SIGTERM);
      pid_t reaped = -1;
      if (wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10),
                     std::chrono::milliseconds(20)))
        continue;
      kill(pid, SIGKILL);
      wait_exit(pid, &reaped);
    }
    expect_no_client_violations();
    std::filesystem::remove_all(root);
  }
  using UiCoreFixture::SetUp;
  using UiCoreFixture::core;
  using UiCoreFixture::port;
  using UiCoreFixture::ready;
  using UiCoreFixture::record_values;
  using UiCoreFixture::records;
  using UiCoreFixture::service;
  using UiCoreFixture::wait_for;
};

// Join sends the dial the call helper builds for a listed meeting.
struct DialingCalls : MeetingCalls {
  void initiateCall(uint32_t conferenceId, bool audioOnly) override {
    CallCommand::toConference(conferenceId, audioOnly).send();
  }
  void initiateCall(const std::string &, bool) override {}
};

class MeetingsOnTheCore : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    core = std::make_unique<Core>();
    core->SetUp();
    ASSERT_TRUE(core->ready);
    if (startsUiAtOnce()) startUi();
  }
  virtual bool startsUiAtOnce() const { return true; }
  void TearDown() override {
    tab.reset();
    vm.reset();
    if (onCore) onCore->stop(core ? core->core : -1);
    onCore.reset();
    fake.reset();
    if (core) core->stop();
    core.reset();
  }
  // The user interface's models on the core, and the tab on its view model.
  void startUi() {
    onCore = std::make_unique<UiRootOnCore>();
    onCore->start();
    ASSERT_TRUE(pump([&] { return onCore->root->applicationModel() != nullptr; }));
    std::shared_ptr<ConferencesModel> model = onCore->root->applicationModel()->conferencesModel;
    vm = std::make_shared<ConferencesViewModel>(model);
    model->propertyChanged.addHandler(vm, &ConferencesViewModel::modelChanged);
    MeetingsTabSeams seams{&calls};
    seams.links = UrlOpener([this](const QUrl &url) {
      opened.push_back(url.toString());
      return true;
    });
    tab = std::make_unique<MeetingsTabController>(vm, std::move(seams));
    tab->resize(900, 500);
    ASSERT_TRUE(showExposed(*tab));
  }
  bool shows(const std::string &name) {
    return pump([&] {
      if (vm->renderedConferences.size() != 1 || vm->renderedConferences[0].name != name) return false;
      auto found = tab->meetingsListEntries.find(meetingId);
      return found != tab->meetingsListEntries.end() && found->second && found->second->data &&
             found->second->data->name == name && found->second->isVisible();
    });
  }

  // The scheduled-conference ids of the joins the service received.
  std::vector<std::string> joins() {
    return Core::record_values(core->service, "r.get('name') == 'JOIN_SCHEDULED_CONF'",
                               "[i['value'] for i in r['items'] if i['key'] == 705]");
  }

  DialingCalls calls;
  std::vector<QString> opened;
  std::unique_ptr<Core> core;
  std::unique_ptr<UiRootOnCore> onCore;
  std::shared_ptr<ConferencesViewModel> vm;
  std::unique_ptr<MeetingsTabController> tab;
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(MeetingsOnTheCore, AMeetingMovesThroughItsStates) {
  std::vector<int64_t> badges;
  ObserverToken token = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::updateSidebarBadgeMeetings(), vm.get(),
      [&](const BadgeCount &b) { badges.push_back(b.count); });
  struct Row {
    uint32_t state;
    bool running, join;
  };
  const Row rows[] = {{SCHEDULED_CONF_NORMAL, false, false}, {SCHEDULED_CONF_SOON, false, true},
                      {SCHEDULED_CONF_NOW, true, true},      {SCHEDULED_CONF_NOW_QUIET, true, true},
                      {SCHEDULED_CONF_ENDED, false, false}};
  for (const Row &row : rows) {
    core->announce(row.state);
    const std::string name = "Sync " + std::to_string(row.state);
    ASSERT_TRUE(shows(name)) << name;
    const ConferenceInfo &info = vm->renderedConferences[0];
    EXPECT_EQ(info.active, row.running) << name;
    EXPECT_EQ(info.showJoin, row.join) << name;
    EXPECT_EQ(info.dn, "123456789");
    MeetingsListEntry *entry = tab->meetingsListEntries.at(meetingId).data();
    EXPECT_EQ(entry->actionButton->isVisibleTo(entry), row.join) << name;
    EXPECT_EQ(entry->activehighlight->isVisibleTo(entry), row.running) << name;
    EXPECT_EQ(vm->currentActiveConferences, row.join ? 1 : 0);
    if (row.state == SCHEDULED_CONF_NOW) {
      QCoreApplication::processEvents();
      tab->grab().save(QString::fromStdString((UiSession::screens("meetings_tab") / "running_on_core.png").string()));
    }
  }
  core->announce(0);
  ASSERT_TRUE(pump([&] { return vm->renderedConferences.empty(); }));
  EXPECT_TRUE(pump([&] { return tab->conferenceListEmptyHint->isVisible(); }));
  // Told only when the number of joinable meetings changed.
  EXPECT_EQ(badges, (std::vector<int64_t>{1, 0}));
}

TEST_F(MeetingsOnTheCore, JoinReachesTheServiceAndTheMeetingOutlivesTheUserInterface) {
  core->announce(SCHEDULED_CONF_SOON);
  ASSERT_TRUE(shows("Sync 2"));
  QTest::mouseClick(tab->meetingsListEntries.at(meetingId)->actionButton, Qt::LeftButton);
  ASSERT_TRUE(core->wait_for([&] {
    return !joins().empty();
  }, 30, "the join"));
  EXPECT_EQ(joins(), std::vector<std::string>{"[" + std::to_string(meetingId) + "]"});

  // The user interface starts again on the same core.
  tab.reset();
  vm.reset();
  onCore->stop();
  startUi();
  ASSERT_TRUE(shows("Sync 2"));
  EXPECT_EQ(vm->currentActiveConferences, 1);
}

TEST_F(MeetingsOnTheCore, TheSchedulingPageOpensOnlyAsHttps) {
  UiLogCapture log;
  const char *success = "0 VIEW scheduleClicked() | Manage Conferences button opened browser successfully";
  const char *failure = "2 VIEW scheduleClicked() | Manage Conferences button failed to open browser";
  auto count = [&](const char *line) {
    std::string all = log.text();
    size_t n = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) n++;
    return n;
  };
  QTest::mouseClick(tab->scheduleButton, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return count(success) == 1; })) << log.text();
  EXPECT_EQ(opened, std::vector<QString>{"https://meet.example/c/page"});
  QTest::mouseClick(tab->scheduleButton, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return count(failure) == 1; })) << log.text();
  QTest::mouseClick(tab->scheduleButton, Qt::LeftButton);
  ASSERT_TRUE(pump([&] { return count(failure) == 2; })) << log.text();
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(Core::records(core->service, "portal_page").size(), 3u);
}

// The core has no handler for a meeting's details or its update: the
// recording fake answers those in front of the real core and passes the
// rest on. A title edited from the tab goes out as the series update, and
// once the service announces it the list shows it, also after the user
// interface starts again.
class MeetingEditsOnTheCore : public MeetingsOnTheCore {
 protected:
  bool startsUiAtOnce() const override { return false; }
};

TEST_F(MeetingEditsOnTheCore, AnEditedTitleReachesTheServiceAndIsListedAfterARestart) {
  const char *details =
      R"({"status": 200, "body": "{\"owner\": {\"email\": \"ola@example.org\", \"reply\": \"attending\"}, \"settings\": {\"title\": \"Sync\", \"timezone\": \"Europe/London\", \"permanent\": false, \"start\": \"2026-12-01T10:00:00\", \"end\": \"2026-12-01T11:00:00\", \"participants\": []}}"})";
  fake = std::make_unique<FakeLocalApi>(std::string(R"({"actions": {"conference_detail_occurrence": [)") + details +
                                            R"(], "conference_update_series": [{"body": "{}"}]}})",
                                        core->port);
  ASSERT_NE(fake->port(), 0);
  EcapiHttpHandler::shared().setPort(fake->port());
  startUi();
  core->announce(SCHEDULED_CONF_NORMAL);
  ASSERT_TRUE(shows("Sync 1"));
  // The first row's details follow the next change of the list.
  core->announce(SCHEDULED_CONF_SOON);
  ASSERT_TRUE(shows("Sync 2"));
  ASSERT_TRUE(pump([&] { return tab->detailsTitle->text() == "Sync" && tab->detailsEditButton->isVisible(); }));
  const std::string uid = vm->renderedConferences[0].uid;
  QTest::mouseClick(tab->detailsEditButton, Qt::LeftButton);
  MeetingsEditController *editor = tab->editController;
  ASSERT_TRUE(pump([&] { return editor->isVisible(); }));
  widgetNamed<QLineEdit>(*editor, "titleText")->selectAll();
  QTest::keyClicks(widgetNamed<QLineEdit>(*editor, "titleText"), "Planning review");
  widgetNamed<QPushButton>(*editor, "confirmButton")->click();
  ASSERT_TRUE(pump([&] { return !editor->isVisible(); }));
  std::vector<std::string> updates = fake->recorded(
      "[r['json']['uid'], r['json']['conference']['settings']['title']] "
      "if (r['json'] or {}).get('action') == 'conference_update_series' else None");
  std::erase(updates, "null");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], R"([")" + uid + R"(", "Planning review"])");

  core->announce(SCHEDULED_CONF_SOON, "Planning review");
  ASSERT_TRUE(shows("Planning review"));
  tab.reset();
  vm.reset();
  onCore->stop();
  startUi();
  ASSERT_TRUE(shows("Planning review"));
}

}  // namespace
