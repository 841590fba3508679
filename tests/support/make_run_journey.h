#pragma once

// A journey through the real programs as make run starts them in its
// loopback mode: the supervisor runs the core and the interface on the
// test's desktop session, the stand-in plays the service, the interface has
// the widget probe loaded and is driven by xdotool where the widget tree
// says the controls are. The core's state is read through its local API.

#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/support/free_port.h"
#include "tests/support/process_fixture.h"
#include "tests/support/pulse_server.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_session.h"
#include "tests/support/wait.h"
#include "tests/support/web_engine_environment.h"
#include "tests/support/widget_probe.h"
#include "tests/support/x11_screenshot.h"
#include "tests/support/shown_name.h"

class MakeRunJourney : public ProcessFixture {
 protected:
  // Screenshots go to build/test/screens/<screens>/.
  explicit MakeRunJourney(std::string screens) : screens_(std::move(screens)) {}

  void SetUp() override {
    ProcessFixture::SetUp();
    web_engine_test_environment();
    for (const char *program : {"quorvane", "quorvane-c", "quorvane-u"}) install(program);
    probe = std::make_unique<WidgetProbe>(root);
    // Where make run keeps the client's data: next to the programs it runs.
    data = bin.parent_path() / "run-data/Quorvane/Quorvane";
  }
  // The interface whose camera is the test card, so that a call starts
  // without a camera warning.
  void use_test_card_camera() {
    std::filesystem::copy_file(std::filesystem::path(QZ_BIN_DIR) / "quorvane-u-app-testcard", bin / "quorvane-u-app",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The programs run on the session's display and bus, with the probe; the
  // runtime folder stays the test's own.
  void run_on(const UiSession &session) {
    extra_environment.clear();
    for (const std::string &e : session.environment())
      if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) extra_environment.push_back(e);
    for (const std::string &e : probe->environment()) extra_environment.push_back(e);
  }
  // A private sound server with a speaker and a microphone for the calls;
  // false if it did not start.
  bool start_sound() {
    pulse = pulse_server_for_child({"spk0"}, {"mic0"}, &extra_environment);
    return pulse->ok();
  }
  // A microphone that hears silence for as long as the process given lives.
  std::unique_ptr<test_process> silent_microphone() const { return paced_microphone("anullsrc=r=48000:cl=mono"); }
  // A microphone turned up too far: a slow square wave (480 samples up,
  // 480 down) whose samples sit at one level, 20016, short of full scale
  // (mid-step of the core's level buckets, so that a resampler's rounding
  // keeps them together), which the core takes for clipping rather than for
  // mere loudness.
  std::unique_ptr<test_process> clipping_microphone() const {
    return paced_microphone("aevalsrc=exprs=if(lt(mod(n\\,960)\\,480)\\,20016/32768\\,-20016/32768):s=48000");
  }
  // A microphone fed from an ffmpeg audio source read at its own rate (-re),
  // as a real device delivers. The pipe source reads as fast as it is
  // written: a writer unpaced floods the core's capture with thousands of
  // seconds of sound a second, keeping the sound server's thread, and the
  // lock the core's main loop also needs, busy with it.
  std::unique_ptr<test_process> paced_microphone(const std::string &source) const {
    return std::make_unique<test_process>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", source, "-f", "s16le", "-ac", "1",
        "-ar", "48000", "-y", pulse->dir.path + "/mic0.fifo"});
  }
  // make run, its core's local API on `api`; `env` ("NAME='value' " each)
  // is added to its environment.
  pid_t start_make_run(const std::string &env = "") {
    api = free_tcp_port();
    script(bin / "make-run", "exec setsid env QZ_RUN_NETWORK=loopback " + env + "QZ_RUN_BIN='" + bin.string() +
                                 "' '" QZ_SOURCE_DIR "/scripts/run' --control-ports " + std::to_string(api) + "," +
                                 std::to_string(free_tcp_port()));
    return start("make-run");
  }
  // The main window is up and has restored its last tab, the meetings tab
  // on a first start; a click before that is undone by the restore.
  void wait_main_view_on_meetings() {
    ASSERT_TRUE(logged("Main view ready", 120)) << read_file(root / "out.txt") << ui_log();
    ASSERT_TRUE(logged("defaulting to meetings tab")) << ui_log();
  }
  // make run stopped as a user does, with Ctrl+C; it ends cleanly.
  void stop_make_run(pid_t run) {
    kill(-run, SIGINT);
    EXPECT_EQ(wait_exit(run), 0) << read_file(root / "out.txt");
  }

  std::string ui_log() const { return read_file(data / "Logs/ui_log.txt"); }
  std::string ui_log_end() const {
    const std::string log = ui_log();
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }
  bool logged(const std::string &text, int seconds = 60) {
    return wait_until([&] { return ui_log().find(text) != std::string::npos; }, std::chrono::seconds(seconds),
                      std::chrono::milliseconds(100));
  }
  void screenshot(const std::string &name) { x11_screenshot(UiSession::screens(screens_) / (name + ".png")); }

  // A part of the core's state document, as the local API gives it.
  QJsonObject state(const std::string &part) const {
    const std::string text = run_curl({"http://127.0.0.1:" + std::to_string(api) + "/state?filter=" + part}).output;
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object()[QString::fromStdString(part)].toObject();
  }
  // The calls the core lists now; a state that cannot be read is one entry
  // that is no call, never an empty list.
  QJsonArray calls() const {
    const std::string text = run_curl({"http://127.0.0.1:" + std::to_string(api) + "/state?filter=calls"}).output;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
    if (!doc.isObject()) {
      QJsonArray unreadable;
      unreadable.append(QJsonObject{{"unreadable", QString::fromStdString(text)}});
      return unreadable;
    }
    return doc.object()["calls"].toObject()["list"].toArray();
  }
  std::string callsText() const { return QJsonDocument(calls()).toJson(QJsonDocument::Compact).toStdString(); }
  void action(const std::string &json) const {
    run_curl({"-d", json, "http://127.0.0.1:" + std::to_string(api) + "/action"});
  }
  // As the call window's own button would.
  void hang_up(int64_t call) const { action(R"({"action":"hangup","callid":)" + std::to_string(call) + "}"); }

  // The call-start gate may warn of a device (a camera the session lacks);
  // the user goes on without it.
  void ignore_device_warning() {
    const QJsonObject ignore = probe->shown("/QMessageBox/qt_msgbox_buttonbox/QPushButton", "Ignore");
    if (!ignore.isEmpty()) {
      EXPECT_TRUE(WidgetProbe::click(ignore));
    }
  }
  // The id of the only call the core lists, once it is connected (state 4,
  // as the stand-in answers after its rings) with a title that starts with
  // `title`; 0 if it is not within `seconds`.
  int64_t connected_call(int seconds, const QString &title = "") {
    int64_t id = 0;
    wait_until(
        [&] {
          ignore_device_warning();
          const QJsonArray now = calls();
          if (now.size() == 1 && now[0]["state"].toInt() == 4 && now[0]["title"].toString().startsWith(title))
            id = now[0]["id"].toInteger();
          return id != 0;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(200));
    return id;
  }

  // The file where the stand-in records what the client sends; empty
  // while it has not said.
  std::filesystem::path stand_in_record() const {
    const std::string out = read_file(root / "out.txt"), marker = "what the client sends is recorded in ";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    return out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  }
  // The lines of that record that hold `text`.
  std::vector<std::string> recorded(const std::string &text) const {
    const std::filesystem::path record = stand_in_record();
    std::vector<std::string> lines;
    std::istringstream in(record.empty() ? "" : read_file(record));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }

  // The chats tab, and in it the conversation that the search field's
  // first result for `typed` names `title`.
  void open_from_chats_search(const QString &typed, const QString &title) {
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/chatButton")));
    QJsonObject search;
    ASSERT_TRUE(probe->wait_shown("/listColumn/OmnisearchViewController/searchField", nullptr, &search))
        << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(search));
    EXPECT_TRUE(WidgetProbe::type(typed.toStdString()));
    QJsonObject found;
    ASSERT_TRUE(probe->wait_shown(
        "/OmnisearchResultsViewController/resultTable",
        [&](const QJsonObject &w) { return shown_name(w["rows"][0]["text"].toString()) == title; }, &found))
        << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(found["rows"][0].toObject()));
    ASSERT_TRUE(probe->wait_shown("/TopbarController/chatTitle", shows(title))) << probe->dump();
  }

  // A widget that shows exactly `text`.
  static std::function<bool(const QJsonObject &)> shows(const QString &text) {
    return [text](const QJsonObject &w) { return w["text"].toString() == text; };
  }

  std::unique_ptr<WidgetProbe> probe;
  std::unique_ptr<pulse_server> pulse;
  int api = 0;

 private:
  std::string screens_;
};
