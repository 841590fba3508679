// The screen-share picker on a real X server with openbox: two RandR
// monitors of the test's own and three xmessage windows are listed screens
// first, windows sorted by lower-cased "owner - title", with the rows and
// heights of the table; a click hands the engine its source before the
// core is asked to share ("on"), the same window can be picked twice in a
// row, a window closed while the sheet is open is gone at the next
// listing, and Cancel sends "off". Under Wayland the one entry runs the
// desktop portal's exchange (a recording stand-in on the session bus) and
// a missing portal shows as a share failure.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnectionInterface>
#include <QFocusEvent>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"
#include "phone/media/softphone_video/softphone_video.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/python_oracle.h"
#include "tests/support/saved_environment.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// Xlib names an event FocusIn as Qt does; the test means Qt's.
#undef FocusIn

namespace {

std::string hex(unsigned long id) {
  char text[32];
  snprintf(text, sizeof text, "0x%lx", id);
  return text;
}

std::string engineSource() {
  char text[300] = "";
  softphone_video_get_screen_capture_source(text, sizeof text);
  return text;
}

class SharePicker : public UiSessionTest {
 protected:
  static void SetUpTestSuite() {
    UiSessionTest::SetUpTestSuite();
    // The engine runs in this process as in the interface's, made once; its
    // files and sockets go to the test program's own folders.
    if (folder_ != nullptr) return;
    // Removed when the program ends, after the engine's last write.
    static temp_dir folder("sharepicker_");
    folder_ = &folder;
    env_ = new saved_environment();
    env_->set("HOME", folder_->path);
    env_->set("XDG_DATA_HOME", folder_->path + "/data");
    env_->set("TMPDIR", folder_->path);
    softphone_video_create(2048, 2048);
  }

  void SetUp() override {
    UiSessionTest::SetUp();
    if (IsSkipped()) return;
    fake_ = std::make_unique<FakeLocalApi>(R"({"actions": {"share_pc": [{"body": "{}"}]}})");
    ASSERT_NE(fake_->port(), 0);
    EcapiHttpHandler::shared().setPort(fake_->port());
    model_ = std::make_shared<CallViewModel>(std::make_shared<CallInfo>(State::Calls::Call{}), nullptr);
    main_.resize(900, 700);
    ASSERT_TRUE(showExposed(main_));
  }
  void TearDown() override {
    xmessages_.clear();
    portal_.reset();
  }

  // An xmessage window titled `title`; its client window's id.
  unsigned long xmessage(const std::string &title) {
    xmessages_.push_back(std::make_unique<test_process>(
        std::vector<std::string>{"xmessage", "-title", title, "-geometry", "+40+40", "text of " + title}));
    std::string out;
    unsigned long id = 0;
    wait_until(
        [&] {
          out.clear();
          if (!test_run({"xdotool", "search", "--name", "^" + title + "$"}, &out)) return false;
          id = strtoul(out.c_str(), nullptr, 10);
          return id != 0;
        },
        test_wait_limit, std::chrono::milliseconds(50));
    return id;
  }
  // A RandR monitor of the test's own; its name atom.
  static unsigned long monitor(Display *d, const char *name, int x, int w) {
    XRRMonitorInfo m{};
    m.name = XInternAtom(d, name, False);
    m.x = x;
    m.y = 0;
    m.width = w;
    m.height = 800;
    m.mwidth = w / 4;
    m.mheight = 200;
    XRRSetMonitor(d, DefaultRootWindow(d), &m);
    XSync(d, False);
    return m.name;
  }
  // The share_pc bodies the core was sent, in order.
  std::vector<std::string> shares() const {
    return fake_->recorded("{k: v for k, v in r['json'].items() if k != 'request_tag'} "
                           "if r['json'] and r['json'].get('action') == 'share_pc' else None");
  }
  bool waitShares(size_t n) {
    return pump([&] {
      size_t got = 0;
      for (const auto &s : shares()) got += s != "null";
      return got >= n;
    });
  }
  std::vector<std::string> shareBodies() const {
    std::vector<std::string> out;
    for (const auto &s : shares())
      if (s != "null") out.push_back(s);
    return out;
  }
  void click(ScreenShareViewController &sheet, int row) {
    QTableWidget *t = sheet.screenShareTable();
    const QRect r = t->visualRect(t->model()->index(row, 0));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
  }
  bool open(ScreenShareViewController &sheet) {
    model_->callToolbarsAreLocked = true;
    sheet.show();
    return QTest::qWaitForWindowExposed(&sheet, 5000);
  }

  // The listing finds no X server and a Wayland display: the portal's way.
  // One suite for both ways: Qt keeps its first session bus connection.
  static void useWayland(saved_environment &env) {
    env.set("WAYLAND_DISPLAY", "wayland-quorvane-test");
    env.set("DISPLAY", ":99999");
  }
  bool startPortal(int node) {
    portal_ = std::make_unique<test_process>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QZ_SOURCE_DIR) + "/tests/support/fake_screencast_portal.py", "--record",
        record_.path + "/portal.jsonl", "--node", std::to_string(node)});
    return pump([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.portal.Desktop").value();
    });
  }
  std::vector<std::string> portalCalls(const std::string &what) const {
    return split_lines(python_output(
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    r = json.loads(line)\n"
        "    print(json.dumps(eval(sys.argv[2], {}, {'r': r}), sort_keys=True))\n",
        {record_.path + "/portal.jsonl", what}));
  }

  static inline temp_dir *folder_ = nullptr;
  static inline saved_environment *env_ = nullptr;
  std::unique_ptr<FakeLocalApi> fake_;
  std::shared_ptr<CallViewModel> model_;
  QWidget main_;
  std::vector<std::unique_ptr<test_process>> xmessages_;
  temp_dir record_{"portalrec_"};
  std::unique_ptr<test_process> portal_;
};

TEST_F(SharePicker, ListsPicksTwiceAndDropsClosedWindows) {
  UiLogCapture log;
  Display *d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const unsigned long left = monitor(d, "QZ-LEFT", 0, 640), right = monitor(d, "QZ-RIGHT", 640, 640);
  int count = 0;
  XRRMonitorInfo *all = XRRGetMonitors(d, DefaultRootWindow(d), False, &count);
  std::vector<unsigned long> monitors;
  for (int i = 0; i < count; i++) monitors.push_back(all[i].name);
  XRRFreeMonitors(all);
  XCloseDisplay(d);
  ASSERT_NE(std::find(monitors.begin(), monitors.end(), left), monitors.end());
  ASSERT_NE(std::find(monitors.begin(), monitors.end(), right), monitors.end());
  // Mixed case: a byte order would put "Mid" first. A title that already
  // ends with the program's name is shown alone.
  const unsigned long zeta = xmessage("zeta"), alpha = xmessage("alpha"), mid = xmessage("Mid"),
                      named = xmessage("notes - Xmessage");
  ASSERT_NE(zeta * alpha * mid * named, 0u);

  ScreenShareViewController sheet(&main_);
  sheet.viewModel = model_;
  ASSERT_TRUE(pump([&] {
    sheet.reload();
    return sheet.windows().size() == 4;
  })) << "the manager lists the four windows";
  ASSERT_TRUE(open(sheet));
  ASSERT_EQ(sheet.screens().size(), monitors.size());
  for (size_t i = 0; i < monitors.size(); i++) {
    EXPECT_EQ(sheet.screens()[i].handle, monitors[i]) << "the server's order";
    EXPECT_EQ(sheet.screens()[i].name.toStdString(), "Screen " + std::to_string(i + 1));
  }
  const int screens = static_cast<int>(monitors.size());
  QTableWidget *t = sheet.screenShareTable();
  ASSERT_EQ(t->rowCount(), screens + 4 + 2);
  for (int row = 0; row < t->rowCount(); row++) {
    const bool heading = row == 0 || row == screens + 1;
    EXPECT_EQ(t->rowHeight(row), heading ? 30 : 48) << row;
  }
  auto rowText = [&](int row, const char *name) {
    QLabel *l = t->cellWidget(row, 0)->findChild<QLabel *>(name);
    return l ? l->text().toStdString() : std::string("(none)");
  };
  EXPECT_EQ(rowText(0, "headerText"), "Screens");
  EXPECT_EQ(rowText(screens + 1, "headerText"), "Applications");
  const std::vector<std::pair<std::string, unsigned long>> windows = {
      {"notes - Xmessage", named}, {"Xmessage - alpha", alpha}, {"Xmessage - Mid", mid}, {"Xmessage - zeta", zeta}};
  for (size_t i = 0; i < windows.size(); i++) {
    EXPECT_EQ(sheet.windows()[i].name.toStdString(), windows[i].first);
    EXPECT_EQ(sheet.windows()[i].handle, windows[i].second) << "the client window, not the manager's frame";
  }
  EXPECT_FALSE(t->cellWidget(screens, 0)->findChild<QWidget *>("divider")->isVisibleTo(t)) << "last screen row";
  EXPECT_TRUE(t->cellWidget(screens + 2, 0)->findChild<QWidget *>("divider")->isVisibleTo(t));
  // A screen row shows the screen picture; a window row its owner's icon.
  for (int row = 1; row <= screens; row++) {
    auto *image = t->cellWidget(row, 0)->findChild<QLabel *>("image");
    EXPECT_EQ(image->property("imageName").toString().toStdString(), "screen") << row;
    EXPECT_FALSE(image->pixmap().isNull()) << row;
  }
  EXPECT_TRUE(t->cellWidget(screens + 2, 0)->findChild<QLabel *>("image")->property("imageName").isNull());
  // The list takes the focus with nothing drawn as picked: a heading can be
  // neither the selection nor the current row. (The event itself, so that
  // no window manager decides whether the sheet is active.)
  QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
  QApplication::sendEvent(t, &focusIn);
  EXPECT_FALSE(t->selectionModel()->hasSelection());
  EXPECT_NE(t->currentRow(), 0);
  for (int row : {0, screens + 1}) EXPECT_FALSE(t->model()->flags(t->model()->index(row, 0)) & Qt::ItemIsSelectable) << row;
  sheet.grab().save(QString::fromStdString((UiSession::screens("share_picker") / "x11_sheet.png").string()));

  // Headings do nothing.
  click(sheet, 0);
  click(sheet, screens + 1);
  EXPECT_TRUE(sheet.isVisible());

  // A screen: the engine has its source at once, before the command goes.
  click(sheet, 1 + static_cast<int>(std::find(monitors.begin(), monitors.end(), right) - monitors.begin()));
  EXPECT_EQ(engineSource(), "monitor=" + hex(right));
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_FALSE(model_->callToolbarsAreLocked) << "the picker unlocks the bars when it goes";
  EXPECT_TRUE(sheet.screens().empty() && sheet.windows().empty());
  ASSERT_TRUE(waitShares(1));

  // The same window twice in a row starts it twice.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(open(sheet));
    click(sheet, screens + 2 + 2);
    EXPECT_EQ(engineSource(), "window=" + hex(mid));
    EXPECT_FALSE(sheet.isVisible());
  }
  ASSERT_TRUE(waitShares(3));
  const std::vector<std::string> want = {
      R"({"action": "share_pc", "monitor_handle": ")" + hex(right) + R"(", "on": true})",
      R"({"action": "share_pc", "on": true, "window_handle": ")" + hex(mid) + R"("})",
      R"({"action": "share_pc", "on": true, "window_handle": ")" + hex(mid) + R"("})"};
  EXPECT_EQ(shareBodies(), want);

  // A window closed while the sheet is open is gone at the next listing.
  ASSERT_TRUE(open(sheet));
  ASSERT_EQ(sheet.windows().size(), 4u);
  xmessages_.erase(xmessages_.begin());  // zeta
  ASSERT_TRUE(pump([&] {
    sheet.reload();
    return sheet.windows().size() == 3;
  }));
  EXPECT_EQ(sheet.windows()[1].handle, alpha);
  EXPECT_EQ(sheet.windows()[2].handle, mid);
  EXPECT_EQ(t->rowCount(), screens + 3 + 2);

  // Close shares nothing and unlocks the bars; the toolbar's Cancel sends "off".
  sheet.closeButton()->click();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_FALSE(model_->callToolbarsAreLocked);
  CancelSharingCommand(0).sendAsync(DispatchQos::defaultQos);
  ASSERT_TRUE(waitShares(4));
  EXPECT_EQ(shareBodies().back(), R"({"action": "share_pc", "off": true})");
  EXPECT_EQ(shareBodies().size(), 4u);
}

// Window titles are other programs' text: shown as written, never as markup.
TEST_F(SharePicker, WindowTitlesArePlainText) {
  const std::string title = "<b>bold</b> & <img src=x>";
  ASSERT_NE(xmessage(title), 0u);
  ScreenShareViewController sheet(&main_);
  sheet.viewModel = model_;
  ASSERT_TRUE(pump([&] {
    sheet.reload();
    return !sheet.windows().empty();
  }));
  ASSERT_TRUE(open(sheet));
  QTableWidget *t = sheet.screenShareTable();
  QLabel *name = t->cellWidget(static_cast<int>(sheet.screens().size()) + 2, 0)->findChild<QLabel *>("name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->textFormat(), Qt::PlainText);
  EXPECT_TRUE(QString::fromStdString("Xmessage - " + title).startsWith(name->text().chopped(1)) ||
              name->text().toStdString() == "Xmessage - " + title)
      << name->text().toStdString();
  sheet.cancelPressed();
}

TEST_F(SharePicker, UnderWaylandTheOneEntryRunsThePortalAndSharesItsNode) {
  saved_environment wayland;
  useWayland(wayland);
  ASSERT_TRUE(startPortal(0x57));
  ScreenShareViewController sheet(&main_);
  sheet.viewModel = model_;
  for (int share = 0; share < 2; share++) {
    SCOPED_TRACE(share);
    ASSERT_TRUE(open(sheet));
    QTableWidget *t = sheet.screenShareTable();
    ASSERT_EQ(t->rowCount(), 3);
    ASSERT_EQ(sheet.screens().size(), 1u);
    EXPECT_EQ(sheet.screens()[0].type, ShareInfo::ShareType::portal);
    if (share == 0)
      sheet.grab().save(QString::fromStdString((UiSession::screens("share_picker") / "portal_sheet.png").string()));
    click(sheet, 1);
    ASSERT_TRUE(pump([&] { return !sheet.isVisible(); })) << sheet.failureText()->text().toStdString();
    EXPECT_EQ(engineSource(), "pipewire=0x57");
    ASSERT_TRUE(waitShares(static_cast<size_t>(share + 1)));
  }
  EXPECT_EQ(shareBodies().back(), R"({"action": "share_pc", "monitor_handle": "0x57", "on": true})");
  const std::vector<std::string> order = portalCalls("r['method']");
  const std::vector<std::string> want = {"\"CreateSession\"", "\"SelectSources\"", "\"Start\"",
                                         "\"OpenPipeWireRemote\"", "\"CreateSession\"", "\"SelectSources\"",
                                         "\"Start\"", "\"OpenPipeWireRemote\""};
  EXPECT_EQ(order, want);
  const std::vector<std::string> select = portalCalls(
      "{k: v for k, v in r['args'][1].items() if k != 'handle_token'} if r['method'] == 'SelectSources' else None");
  ASSERT_GE(select.size(), 6u);
  EXPECT_EQ(select[1], R"({"cursor_mode": 2, "multiple": false, "persist_mode": 1, "types": 3})");
  EXPECT_EQ(select[5],
            R"({"cursor_mode": 2, "multiple": false, "persist_mode": 1, "restore_token": "restore-1", "types": 3})")
      << "the second share reuses the first choice";
  // The token is kept in memory only: no file of the program's holds it.
  // The test's own records (the portal's and the core's stand-ins) aside.
  const std::string fakeFolder = std::filesystem::path(fake_->record()).parent_path().string();
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder_->path)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || path.rfind(record_.path, 0) == 0 || path.rfind(fakeFolder, 0) == 0) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("restore-1"), std::string::npos) << entry.path();
  }
}

TEST_F(SharePicker, UnderWaylandAMissingPortalIsAShareFailure) {
  UiLogCapture log;
  saved_environment wayland;
  useWayland(wayland);
  ScreenShareViewController sheet(&main_);
  sheet.viewModel = model_;
  ASSERT_TRUE(open(sheet));
  click(sheet, 1);
  ASSERT_TRUE(pump([&] { return sheet.failureText()->isVisible(); }));
  EXPECT_NE(sheet.failureText()->text().toStdString().find("Sharing could not start"), std::string::npos);
  EXPECT_TRUE(sheet.isVisible()) << "the sheet stays for another try or Close";
  sheet.grab().save(QString::fromStdString((UiSession::screens("share_picker") / "portal_failure.png").string()));
  EXPECT_TRUE(shareBodies().empty());
  sheet.cancelPressed();
}

}  // namespace
