// The share sheet on a headless Wayland desktop, against the real desktop
// portal, as an unprivileged user: with the wlroots back end the portal is
// asked for a session, for sources and to start, in that order and with the
// sheet's options, each answer coming to the request the call named; the
// sheet then does what the portal's answer to Start says (without a GPU
// that back end cannot capture, and the sheet shows the refusal). With no
// back end the portal has no screen-cast interface, and the sheet says the
// desktop offers no screen sharing, in the user's language.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLibraryInfo>
#include <QTest>
#include <filesystem>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "tests/support/gl_drivers_kept.h"
#include "tests/support/free_port.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_app_end.h"
#include "tests/support/ui_pump.h"
#include "tests/support/unprivileged_run.h"
#include "tests/support/wayland_session.h"
// The portal's own words, which only the log keeps.
#include "tests/support/ui_log_capture.h"

// Qt's Wayland platform leaves objects of the Wayland client library to the
// end of the process; leaks of our own are still reported.
extern "C" const char *__lsan_default_suppressions() { return "leak:libwayland-client.so\n"; }

namespace {

std::string engineSource() {
  char text[300] = "";
  softphone_video_get_screen_capture_source(text, sizeof text);
  return text;
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class WaylandShare : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = WaylandSession::missing();
    const QString plugin = QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqwayland-generic.so";
    if (!QFileInfo::exists(plugin)) missing_ += std::string(missing_.empty() ? "" : " ") + "qt6-wayland";
    if (!missing_.empty()) return;
    session_ = new WaylandSession();
    if (!session_->ready()) return;
    static int argc = 1;
    static char name[] = "ui_wayland_portal_test";
    static char *argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    // The engine runs in this process as in the interface's; its files go to
    // this run's own folders.
    softphone_video_create(2048, 2048);
    EcapiHttpHandler::shared().setPort(free_tcp_port());
  }
  static void TearDownTestSuite() {
    // The application goes before its compositor does.
    keep_gl_drivers_loaded();
    ui_end_application(app_);
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) GTEST_SKIP() << "not installed: " << missing_;
    ASSERT_TRUE(session_->ready()) << session_->why();
    model_ = std::make_shared<CallViewModel>(std::make_shared<CallInfo>(State::Calls::Call{}), nullptr);
    main_ = std::make_unique<QWidget>();
    main_->resize(900, 700);
    main_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main_.get(), 30000));
  }
  void TearDown() override {
    main_.reset();
    if (session_ != nullptr) session_->stop_portal();
  }

  static bool pump(const std::function<bool()> &done) {
    return ui_pump(done, std::chrono::seconds(60), std::chrono::milliseconds(10));
  }
  // The sheet, shown, with its one entry: the portal's chooser.
  void open(ScreenShareViewController &sheet) {
    sheet.viewModel = model_;
    model_->callToolbarsAreLocked = true;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, 30000));
    ASSERT_EQ(sheet.screenShareTable()->rowCount(), 3);
    ASSERT_EQ(sheet.screens().size(), 1u);
    ASSERT_EQ(sheet.screens()[0].type, ShareInfo::ShareType::portal);
  }
  static void pick(ScreenShareViewController &sheet) {
    QTableWidget *t = sheet.screenShareTable();
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualRect(t->model()->index(1, 0)).center());
  }
  static void keep(QWidget &window, const char *file) {
    window.grab().save(QString::fromStdString((unprivileged_screens("wayland_share") / file).string()));
  }

  static inline std::string missing_;
  static inline WaylandSession *session_ = nullptr;
  static inline QApplication *app_ = nullptr;
  std::shared_ptr<CallViewModel> model_;
  std::unique_ptr<QWidget> main_;
};

// A message busctl recorded: a call's name, its options but the request's
// token, and that token; or an answer ("Response"), its code and results
// and the token its request's path ends in.
struct Message {
  std::string name, token, json;
  int code = -1;
};

std::vector<Message> summary(const std::vector<std::string> &record) {
  std::string text;
  for (const auto &line : record) text += line + "\n";
  const char *script = R"(
import json, sys
for line in sys.argv[1].splitlines():
    m = json.loads(line)
    data = m["payload"]["data"]
    if m["type"] == "method_call":
        options = [d for d in data if isinstance(d, dict)]
        options = {k: v["data"] for k, v in (options[-1] if options else {}).items()}
        token = options.pop("handle_token", "")
        options.pop("session_handle_token", None)
        print("\t".join([m["member"], token, "-1", json.dumps(options, sort_keys=True)]))
    elif m["member"] == "Response":
        print("\t".join(["Response", m["path"].rsplit("/", 1)[1], str(data[0]), json.dumps(data[1], sort_keys=True)]))
)";
  std::vector<Message> out;
  for (const auto &line : lines(python_output(script, {text}, "/usr/bin/python3"))) {
    Message m;
    const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    m.name = line.substr(0, a);
    m.token = line.substr(a + 1, b - a - 1);
    m.code = atoi(line.substr(b + 1, c - b - 1).c_str());
    m.json = line.substr(c + 1);
    out.push_back(m);
  }
  return out;
}

TEST_F(WaylandShare, ThePortalIsAskedInOrderAndTheSheetFollowsItsStart) {
  ASSERT_TRUE(session_->start_portal(true));
  ASSERT_TRUE(session_->record_bus(
      {"interface=org.freedesktop.portal.ScreenCast", "type=signal,interface=org.freedesktop.portal.Request"}));
  ScreenShareViewController sheet(main_.get());
  open(sheet);
  keep(sheet, "portal_sheet.png");
  const std::string before = engineSource();
  pick(sheet);
  ASSERT_TRUE(pump([&] { return !sheet.isVisible() || sheet.failureText()->isVisible(); }));

  // Each call, its options, then the answer to the request it named.
  ASSERT_TRUE(wait_until([&] { return session_->recorded().size() >= 6; }, std::chrono::seconds(30),
                         std::chrono::milliseconds(20)));
  std::vector<Message> messages = summary(session_->recorded());
  ASSERT_GE(messages.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CreateSession", "{}"},
      {"SelectSources", R"({"cursor_mode": 2, "multiple": false, "persist_mode": 1, "types": 3})"},
      {"Start", "{}"}};
  for (size_t i = 0; i < want.size(); i++) {
    const Message &call = messages[2 * i], &answer = messages[2 * i + 1];
    SCOPED_TRACE(call.name + " " + call.json + " / " + answer.name + " " + answer.json);
    EXPECT_EQ(call.name, want[i].first);
    EXPECT_EQ(call.json, want[i].second);
    EXPECT_FALSE(call.token.empty()) << "every call names its request";
    EXPECT_EQ(answer.name, "Response");
    EXPECT_EQ(answer.token, call.token) << "the answer came to the request the call named";
    if (i < 2) {
      EXPECT_EQ(answer.code, 0);
    }
  }
  // The back end itself got the sheet's choice.
  const std::string log = session_->backend_log();
  for (const char *line : {"option types:3", "option multiple: 0", "option cursor_mode:2", "option persist_mode:1",
                           "start method invoked"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // Start's answer decides: a stream is shared through its node; a refusal
  // (a back end that cannot capture here) is shown and shares nothing.
  const Message started = messages[5];
  if (started.code == 0) {
    const std::string node =
        python_output("import json, sys\nprint(hex(json.loads(sys.argv[1])['streams']['data'][0][0]))", {started.json},
                      "/usr/bin/python3");
    ASSERT_TRUE(pump([&] { return !sheet.isVisible(); }));
    EXPECT_EQ(engineSource() + "\n", "pipewire=" + node);
  } else {
    EXPECT_TRUE(sheet.isVisible()) << "the sheet stays for another try or Close";
    EXPECT_EQ(sheet.failureText()->text(),
              l10n::localizedFormat("call_shareScreen_failed", {l10n::localized("call_shareScreen_failed_refused")}));
    EXPECT_EQ(engineSource(), before);
    EXPECT_TRUE(model_->callToolbarsAreLocked) << "the bars stay locked while the sheet is up";
    keep(sheet, "portal_refused.png");
    // Another try goes through the whole exchange again, in a new session.
    pick(sheet);
    ASSERT_TRUE(pump([&] { return session_->recorded().size() >= 12 && sheet.failureText()->isVisible(); }));
    messages = summary(session_->recorded());
    ASSERT_GE(messages.size(), 12u);
    EXPECT_EQ(messages[6].name, "CreateSession");
    EXPECT_EQ(messages[10].name, "Start");
    EXPECT_EQ(messages[11].code, started.code);
    EXPECT_TRUE(sheet.isVisible());
    sheet.closeButton()->click();
    EXPECT_FALSE(model_->callToolbarsAreLocked);
  }
  EXPECT_EQ(messages.size() > 6 && messages[6].name == "OpenPipeWireRemote", started.code == 0)
      << "the connection is asked for only once a stream started";
}

TEST_F(WaylandShare, WithoutABackendThePortalsMissingInterfaceIsAShareFailure) {
  ASSERT_TRUE(session_->start_portal(false));
  UiLogCapture log;
  ScreenShareViewController sheet(main_.get());
  open(sheet);
  const std::string before = engineSource();
  // Twice: a failed exchange leaves the portal client ready for another.
  for (int attempt = 0; attempt < 2; attempt++) {
    SCOPED_TRACE(attempt);
    sheet.failureText()->hide();
    pick(sheet);
    ASSERT_TRUE(pump([&] { return sheet.failureText()->isVisible(); }));
    EXPECT_EQ(sheet.failureText()->text(),
              l10n::localizedFormat("call_shareScreen_failed", {l10n::localized("call_shareScreen_failed_unavailable")}));
    EXPECT_NE(log.text().find("No such interface"), std::string::npos) << "the portal's own words are logged";
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(engineSource(), before);
  }
  keep(sheet, "portal_missing.png");
  sheet.cancelPressed();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_FALSE(model_->callToolbarsAreLocked);
}

}  // namespace

int main(int argc, char **argv) {
  if (const auto status = rerun_unprivileged(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
