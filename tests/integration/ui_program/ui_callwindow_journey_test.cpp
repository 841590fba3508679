// The call window as a user meets it, through the real programs: make run
// in its loopback mode with the call the service connects by itself (a
// G.711 voice call with Bea Example, QZ_RUN_CALL), on a machine without a
// camera, with a private sound server; the interface with the widget probe
// loaded, driven by xdotool. The call window comes up in front of the main
// window, both on the screen, titled as a voice call; the missing camera's
// warning sits under its button and ends with the call; a keypad digit
// does nothing but dial; Escape leaves full screen; the ended call is in
// the calls tab's history at once; and a video call shows no black self
// view, its camera button telling of the missing camera in a warning
// whose button opens the settings. On a machine whose sound devices do
// not open, a digit in a call without sound of its own still does
// nothing but dial. A clipping microphone's warning ends with its call,
// and a ringing call shows none. Screenshots of each step go to
// build/test/screens/UiCallWindowJourney/.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"

namespace fs = std::filesystem;

namespace {

class UiCallWindowJourney : public MakeRunJourney {
 protected:
  UiCallWindowJourney() : MakeRunJourney("UiCallWindowJourney") {}

  // The pixel of the screen at x, y, as RGB.
  std::string pixel(int x, int y) {
    const fs::path out = root / "pixel.rgb";
    std::string said;
    EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1x1", "-i",
                          std::string(getenv("DISPLAY")) + "+" + std::to_string(x) + "," + std::to_string(y),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()},
                         &said))
        << said;
    return read_file(out);
  }
  // The shown warning pop-ups (orange frames), any window.
  std::vector<QJsonObject> warnings() const {
    std::vector<QJsonObject> out;
    for (const QJsonValue w : probe->tree("*")["windows"].toArray())
      if (w["visible"].toBool() && w["name"].toString().endsWith("ErrorPopover")) out.push_back(w.toObject());
    return out;
  }
  // Presses 5 on the call's keypad: the keypad's field then shows `number`,
  // the keypad stays and no settings window opens; Escape closes it.
  void press_five(const QString &number, const std::string &shot) {
    ASSERT_TRUE(probe->click_when_settled("callWindow", "keypadButton")) << probe->dump();
    QJsonObject five;
    ASSERT_TRUE(probe->wait_shown("/keypadPopover/keypadViewController/key5", nullptr, &five, 10)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(five));
    EXPECT_TRUE(probe->wait_shown("/keypadViewController/keypadNumber", shows(number), nullptr, 10)) << probe->dump();
    EXPECT_TRUE(logged("Dialing digit", 10));
    // The fault showed within a second of the press: none may show within two.
    EXPECT_FALSE(wait_until(
        [&] {
          return probe->shown("/keypadPopover/keypadViewController/key5").isEmpty() ||
                 !probe->shown("/AudioVisualSettings").isEmpty();
        },
        std::chrono::seconds(2), std::chrono::milliseconds(200)))
        << "the keypad closed or the settings opened\n" << ui_log_end();
    screenshot(shot);
    EXPECT_TRUE(WidgetProbe::key("Escape"));
    ASSERT_TRUE(wait_until([&] { return probe->shown("/keypadPopover/keypadViewController").isEmpty(); },
                           std::chrono::seconds(10), std::chrono::milliseconds(200)));
  }
  // The calls tab, its hint put away.
  void open_calls_tab() {
    QJsonObject tab;
    ASSERT_TRUE(probe->wait_shown("/callsButton", nullptr, &tab)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(tab));
    if (probe->wait_shown("/PlusMenuHintController/hint", nullptr, nullptr, 5)) {
      EXPECT_TRUE(WidgetProbe::key("Escape"));
    }
  }
  // A video call from the history's second entry, connected: a call
  // without sound of its own.
  void video_call_from_history(int64_t *call) {
    QJsonObject rows;
    ASSERT_TRUE(probe->wait_shown(history, [](const QJsonObject &w) { return w["rows"].toArray().size() > 1; }, &rows))
        << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(rows["rows"][1].toObject()));
    QJsonObject video;
    ASSERT_TRUE(probe->wait_shown("/contactDetail/videoBtn", nullptr, &video)) << probe->dump();
    EXPECT_TRUE(WidgetProbe::click(video));
    *call = connected_call(30);
    ASSERT_NE(*call, 0) << callsText() << "\n" << ui_log_end();
    ASSERT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) {
      return w["title"].toString().startsWith("Video call with ");
    })) << probe->dump();
  }
  static constexpr const char *history = "/CallsHistoryTabController/listColumn/listContainer/ChatListController/table";
  static QRect rect(const QJsonObject &w) { return QRect(w["x"].toInt(), w["y"].toInt(), w["width"].toInt(), w["height"].toInt()); }

  // make run on a desktop session of its own with a private sound server,
  // its network a link named `link` on `net`.0/24 with a default route.
  void start_run(const std::string &link, const std::string &net, const std::string &extra, bool clipping = false) {
    ASSERT_TRUE(private_netns::add_default_route(link, net + ".2/24", net + ".1"));
    session = std::make_unique<UiSession>();
    ASSERT_TRUE(session->ready()) << "no Xvfb, openbox or dbus-daemon";
    run_on(*session);
    ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
    microphone = clipping ? clipping_microphone() : silent_microphone();
    run = start_make_run(extra);
  }
  // The core's log of its sound devices.
  std::string audioLog() const {
    std::istringstream in(read_file(data / "Logs/phone_log.txt"));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("udio") != std::string::npos && out.size() < 8000) out += line + "\n";
    return out;
  }
  bool audioWarningShown() const {
    for (const QJsonObject &w : warnings())
      if (w["name"].toString() == "audioErrorPopover") return true;
    return false;
  }
  // No warning comes up for a while; it came within a second of its cause.
  void noWarningFor(const std::string &step, int seconds) {
    std::vector<QJsonObject> shown;
    EXPECT_FALSE(wait_until([&] { return !(shown = warnings()).empty(); }, std::chrono::seconds(seconds),
                            std::chrono::milliseconds(200)))
        << step << ": " << (shown.empty() ? "" : shown[0]["name"].toString().toStdString()) << " at "
        << (shown.empty() ? 0 : shown[0]["x"].toInt()) << "," << (shown.empty() ? 0 : shown[0]["y"].toInt());
  }
  pid_t run = 0;
  std::unique_ptr<UiSession> session;
  std::unique_ptr<test_process> microphone;
};

TEST_F(UiCallWindowJourney, TheServicesVoiceCallOnAMachineWithoutACamera) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_NO_FATAL_FAILURE(start_run("qzcallw0", "10.207.0", "QZ_RUN_CALL=40 "));
  ASSERT_TRUE(logged("Main view ready", 120)) << read_file(root / "out.txt") << ui_log();
  // The call the service connected while the client started is in front,
  // over the main window, and both windows are on the screen; its title
  // says what kind of call it is.
  QJsonObject window;
  ASSERT_TRUE(probe->wait_shown(
      "/callWindow", [](const QJsonObject &w) { return w["title"].toString().contains(" · 00:0"); }, &window, 30))
      << probe->dump() << ui_log_end();
  EXPECT_TRUE(window["title"].toString().startsWith("Voice call with Bea Example · "))
      << window["title"].toString().toStdString();
  // What shows in the middle of the call window is its dark pane, not the
  // light main window over it.
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string p = pixel(window["x"].toInt() + window["width"].toInt() / 2, window["y"].toInt() + 60);
        return p.size() == 3 && uint8_t(p[0]) < 80 && uint8_t(p[1]) < 80 && uint8_t(p[2]) < 80;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(300)))
      << "the call window is not in front";
  const QRect screen(0, 0, 1280, 800);
  for (const char *name : {"MainWindow", "callWindow"}) {
    const QJsonObject w = WidgetProbe::find(probe->tree(name), name, "");
    EXPECT_TRUE(screen.contains(rect(w))) << name << " at " << w["x"].toInt() << "," << w["y"].toInt() << " "
                                          << w["width"].toInt() << "x" << w["height"].toInt();
  }
  // A voice call offers no camera; the missing camera's warning sits under
  // its button, off the call's controls, and leaves the pointer to them.
  QJsonObject camera, bar;
  ASSERT_TRUE(probe->wait_shown("/bottomBar/videoMuteButton", nullptr, &camera)) << probe->dump();
  EXPECT_FALSE(camera["properties"].toObject()["boxEnabled"].toBool());
  std::vector<QJsonObject> shown;
  ASSERT_TRUE(wait_until([&] { return !(shown = warnings()).empty(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(200)))
      << probe->dump();
  // The bar's buttons end at the window's lower edge, the warning's arrow
  // reaching up to them.
  bar = WidgetProbe::find(probe->tree("callWindow"), "callWindow", "");
  for (const QJsonObject &w : shown) {
    EXPECT_GE(w["y"].toInt(), bar["y"].toInt() + bar["height"].toInt() - 24) << w["name"].toString().toStdString();
    for (const QJsonObject &o : shown) {
      if (&o != &w) {
        EXPECT_FALSE(rect(o).intersects(rect(w))) << "two warnings over each other";
      }
    }
  }
  screenshot("00-call-in-front");

  // A keypad digit goes out and the keypad stays, with nothing else opening.
  ASSERT_NO_FATAL_FAILURE(press_five("5", "01-keypad-digit"));

  // Full screen, and Escape back out of it.
  ASSERT_TRUE(probe->click_when_settled("callWindow", "fullscreenButton")) << probe->dump();
  ASSERT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) { return w["width"].toInt() == 1280; }, &window,
                                10))
      << window["width"].toInt();
  screenshot("02-full-screen");
  EXPECT_TRUE(WidgetProbe::key("Escape"));
  EXPECT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) { return w["width"].toInt() < 1280; }, &window,
                                10))
      << window["width"].toInt();
  screenshot("03-full-screen-left");

  // The calls tab is open while the call goes on.
  ASSERT_NO_FATAL_FAILURE(open_calls_tab());
  const QString list = history;
  QJsonObject rows;
  ASSERT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) { return w["rows"].toArray().size() > 1; }, &rows))
      << probe->dump();
  EXPECT_FALSE(rows["rows"][0]["text"].toString().contains("Bea Example")) << "in the history before it ended";

  // The service ends the call; its warnings go with it, and the calls tab
  // lists it at once, as an incoming voice call of today.
  ASSERT_TRUE(wait_until([&] { return calls().empty(); }, std::chrono::seconds(60), std::chrono::milliseconds(50)));
  EXPECT_TRUE(probe->wait_shown(
      list, [](const QJsonObject &w) { return w["rows"][0]["text"].toString().contains("Bea Example"); }, &rows, 1))
      << rows["rows"][0]["text"].toString().toStdString();
  screenshot("04-history");
  EXPECT_TRUE(wait_until([&] { return warnings().empty(); }, std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << probe->dump();
  screenshot("05-call-ended");

  // A video call from the pane on this machine without a camera: no black
  // self view, and the camera button says there is no camera.
  int64_t call = 0;
  ASSERT_NO_FATAL_FAILURE(video_call_from_history(&call));
  EXPECT_FALSE(wait_until([&] { return !probe->shown("/containerView/selfView").isEmpty(); }, std::chrono::seconds(2),
                          std::chrono::milliseconds(200)))
      << "a self view without a camera";
  // This call has no sound of its own: a digit's click opens the sound
  // devices for itself alone, and still nothing but the keypad shows.
  ASSERT_NO_FATAL_FAILURE(press_five("55", "06-keypad-digit-without-call-sound"));
  for (const QJsonObject &w : warnings()) {
    EXPECT_TRUE(WidgetProbe::click(probe->shown("/callMainContent/callInformationBox")));
    (void)w;
  }
  EXPECT_TRUE(wait_until([&] { return warnings().empty(); }, std::chrono::seconds(5), std::chrono::milliseconds(100)));
  ASSERT_TRUE(probe->click_when_settled("callWindow", "videoMuteButton")) << probe->dump();
  EXPECT_TRUE(wait_until(
      [&] {
        for (const QJsonObject &w : warnings())
          if (w["name"].toString() == "cameraErrorPopover") return true;
        return false;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << "the camera button said nothing\n" << probe->dump();
  screenshot("07-video-call-without-camera");
  // The warning's button opens the audio and video settings.
  QJsonObject open;
  ASSERT_TRUE(probe->wait_shown("/cameraErrorPopover/audioWarning/warningButton", shows("Open settings"), &open, 10))
      << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(open));
  EXPECT_TRUE(probe->wait_shown("/AudioVisualSettings", nullptr, nullptr, 10)) << "the button did nothing\n"
                                                                             << probe->dump();
  screenshot("08-camera-warning-opens-settings");
  hang_up(call);
  EXPECT_TRUE(wait_until([&] { return calls().empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  stop_make_run(run);
}

// A microphone that clips in the service's voice call: the warning comes up
// in the call and goes with it, and does not come back while the core
// still reports the clipping; a call that only rings shows none, nor does
// its declining.
TEST_F(UiCallWindowJourney, AClippingMicrophonesWarningEndsWithItsCall) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  // The service's call with Bea carries sound, which the microphone feeds.
  ASSERT_NO_FATAL_FAILURE(start_run("qzcallw2", "10.207.2", "QZ_RUN_CALL=60 ", true));
  ASSERT_TRUE(logged("Main view ready", 120)) << read_file(root / "out.txt") << ui_log();
  const int64_t call = connected_call(60, "Bea Example");
  ASSERT_NE(call, 0) << callsText() << "\n" << ui_log_end();
  ASSERT_TRUE(probe->wait_shown("/callWindow", [](const QJsonObject &w) {
    return w["title"].toString().startsWith("Voice call with Bea Example · ");
  })) << probe->dump();
  ASSERT_TRUE(wait_until([&] { return audioWarningShown(); }, std::chrono::seconds(40), std::chrono::milliseconds(200)))
      << "the clipping was not told: " << state("audio")["audio_error"].toInt() << "\n" << audioLog();
  QJsonObject title;
  EXPECT_TRUE(probe->wait_shown("/audioErrorPopover/audioWarning/warningTitle", nullptr, &title)) << probe->dump();
  EXPECT_EQ(title["text"].toString().toStdString(), "Microphone clipping");
  screenshot("20-clipping-warning-in-call");

  // Hung up: the warning goes with the call, and stays away while the core
  // still reports the clipping.
  hang_up(call);
  ASSERT_TRUE(wait_until([&] { return calls().empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_TRUE(wait_until([&] { return warnings().empty(); }, std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << probe->dump();
  noWarningFor("21-call-ended", 5);
  screenshot("21-call-ended");

  // The service rings: the ringing call shows no warning, nor does its
  // declining.
  std::string hex;
  ASSERT_TRUE(test_run({"python3", "-c",
                        "import sys; sys.path.insert(0, '" QZ_SOURCE_DIR "/tools/service'); import scenarios_calls as s; "
                        "print(s.INCOMING[0][1].hex())"},
                       &hex));
  write_file(stand_in_record().parent_path() / "updates.hex", hex);
  QJsonObject decline;
  ASSERT_TRUE(probe->wait_for(
      "incomingCallWindow", "rejectButton", [](const QJsonObject &w) { return w["visible"].toBool(); }, &decline, 30))
      << probe->dump();
  noWarningFor("22-ringing", 5);
  screenshot("22-ringing");
  EXPECT_TRUE(WidgetProbe::click(decline));
  EXPECT_TRUE(probe->wait_for("incomingCallWindow", "", [](const QJsonObject &w) { return !w["visible"].toBool(); },
                              nullptr, 30));
  noWarningFor("23-declined", 5);
  screenshot("23-declined");
  stop_make_run(run);
}

// The sound server goes away during a call without sound of its own, so
// the core's devices, still listed, cannot open: a digit wants them only
// for its click. The click is dropped quietly: no settings window over the
// call, the keypad stays, and the devices are not tried again and again.
TEST_F(UiCallWindowJourney, AKeypadDigitWhenTheSoundDevicesCannotOpen) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_NO_FATAL_FAILURE(start_run("qzcallw1", "10.207.1", ""));
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());
  ASSERT_NO_FATAL_FAILURE(open_calls_tab());
  int64_t call = 0;
  ASSERT_NO_FATAL_FAILURE(video_call_from_history(&call));
  const auto opens = [&] {
    const std::string log = read_file(data / "Logs/phone_log.txt");
    size_t n = 0;
    for (size_t at = log.find("Opening audio IO"); at != std::string::npos; at = log.find("Opening audio IO", at + 1))
      n++;
    return n;
  };
  // The server crashes; the core still lists its devices.
  pulse->kill_daemon();
  const size_t before = opens();
  ASSERT_NO_FATAL_FAILURE(press_five("5", "10-keypad-digit-without-sound-devices"));
  // The press did try the devices, once.
  EXPECT_EQ(opens(), before + 1);
  hang_up(call);
  EXPECT_TRUE(wait_until([&] { return calls().empty(); }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  stop_make_run(run);
}

}  // namespace
