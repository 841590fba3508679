// Calls as a user places them, through the real programs: make run in its
// loopback mode (the stand-in answers dials; the supervisor runs the core
// and the interface on the session's display), the interface with the
// widget probe loaded, driven by xdotool where the widget tree says the
// controls are. A voice call from the calls tab's pane, from
// a number typed into the search field and from a one-to-one
// conversation's header each reaches the core's state and opens the
// call window; a video call from the pane shows the party's camera, which
// the stand-in plays as H.264, in the window, compared with the camera's
// picture, and the user's camera, the test card of the interface's journey
// build, in the self view and in what reaches the party; a group's header
// offers its meeting, not a call. A private
// sound server gives the calls their devices. Screenshots of each step go
// to build/test/screens/UiCallsJourney/.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"

namespace fs = std::filesystem;

namespace {

class UiCallsJourney : public MakeRunJourney {
 protected:
  UiCallsJourney() : MakeRunJourney("UiCallsJourney") {}
  void SetUp() override {
    MakeRunJourney::SetUp();
    use_test_card_camera();
  }
  // The call started by the click reaches the core and opens the call
  // window, which names whom it reaches in its title and, until a picture
  // comes, in its pane, with the initials the service gives that person
  // (none for a bare number); a video call then shows the party's camera.
  // From the first moment and while it rings, the window names the party
  // as the lists do. The core is then told to hang up, as the window's own
  // button would.
  void callThenHangUp(const std::string &step, const QString &who, const QString &initials = "",
                      bool video = false) {
    int64_t call = 0;
    // What the pane showed while the core said the call was being set up or
    // rang ("name / initials").
    std::set<std::string> ringing;
    wait_until(
        [&] {
          ignore_device_warning();
          const QJsonArray now = calls();
          const int state = now.size() == 1 ? now[0]["state"].toInt() : -1;
          // Connected (state 4), as the stand-in answers after its rings.
          if (state == 4) call = now[0]["id"].toInteger();
          if (!video && (state == 7 || state == 2)) {
            const QJsonObject name = probe->shown("/callInformationBox/callName");
            const QJsonObject avatar = probe->shown("/callInformationBox/callAvatar");
            if (!name.isEmpty()) {
              if (ringing.empty()) screenshot(step + "-ringing");
              ringing.insert((name["text"].toString() + " / " +
                              avatar["properties"].toObject()["initials"].toString()).toStdString());
            }
          }
          return call != 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100));
    ASSERT_NE(call, 0) << step << ": " << callsText() << "\n" << ui_log_end() << probe->dump();
    if (!video) {
      EXPECT_EQ(ringing, (std::set<std::string>{(who + " / " + initials).toStdString()})) << step;
    }
    ASSERT_TRUE(probe->wait_shown("/callWindow", nullptr, nullptr, 30)) << step << "\n" << probe->dump();
    QJsonObject window;
    EXPECT_TRUE(probe->wait_shown(
        "/callWindow",
        [&](const QJsonObject &w) {
          return w["title"].toString().startsWith((video ? "Video call with " : "Voice call with ") + who + " · ");
        },
        &window))
        << step << ": " << window["title"].toString().toStdString();
    if (video) {
      EXPECT_NO_FATAL_FAILURE(partyCameraShown(step));
      EXPECT_NO_FATAL_FAILURE(ownCameraShown(step));
    } else {
      EXPECT_TRUE(probe->wait_shown("/callInformationBox/callName", shows(who))) << step << "\n" << probe->dump();
      const QJsonObject avatar = probe->shown("/callInformationBox/callAvatar");
      EXPECT_EQ(avatar["properties"]["initials"].toString().toStdString(), initials.toStdString()) << step;
    }
    screenshot(step + "-call");
    hang_up(call);
    EXPECT_TRUE(wait_until([&] { return calls().empty() && probe->shown("/callWindow").isEmpty(); },
                           std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << step;
    if (video) {
      EXPECT_NO_FATAL_FAILURE(ownVideoDecodes(step));
    }
  }

  // What the client sent the party in the video call, which the stand-in
  // keeps once the call ends, is a stream ffmpeg decodes.
  void ownVideoDecodes(const std::string &step) {
    const fs::path record = stand_in_record();
    ASSERT_FALSE(record.empty()) << read_file(root / "out.txt");
    std::string line;
    ASSERT_TRUE(wait_until(
        [&] {
          const std::string text = read_file(record);
          const size_t found = text.find("\"what\": \"client_video\"");
          if (found == std::string::npos) return false;
          line = text.substr(text.rfind('\n', found) + 1, text.find('\n', found) - text.rfind('\n', found) - 1);
          return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << step;
    const std::string key = "\"file\": \"";
    const size_t file = line.find(key);
    ASSERT_NE(file, std::string::npos) << line;
    const std::string path = line.substr(file + key.size(), line.find('"', file + key.size()) - file - key.size());
    // Each picture as the party decodes it, against the card.
    const fs::path decoded = root / "client_video.yuv";
    std::string said;
    ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt",
                          "yuv420p", decoded.string()},
                         &said))
        << line << "\n" << said;
    const std::string pictures = read_file(decoded);
    const size_t size = size_t(OWN_W) * OWN_H * 3 / 2, count = pictures.size() / size;
    ASSERT_EQ(pictures.size() % size, 0u) << step << ": not " << OWN_W << "x" << OWN_H << " pictures: " << line;
    EXPECT_GE(count, 5u) << step << ": " << line;
    size_t cards = 0;
    double last = 0;
    for (size_t i = 0; i < count; i++)
      if ((last = psnr(pictures.substr(i * size, size), ownCardPicture())) >= 30) cards++;
    // The first pictures may still be on their way from the capture.
    EXPECT_GE(cards + 2, count) << step << ": pictures of the client's video that show the test card";
    printf("%s: %zu of %zu pictures of the client's video decoded at the party show the test card, the last at "
           "%.1f dB PSNR (%s)\n",
           step.c_str(), cards, count, last, line.c_str());
  }

  // The user's own camera in the self view, once it draws: its middle as
  // the screen shows it, against the card's colour as ffmpeg turns it to RGB.
  void ownCameraShown(const std::string &step) {
    QJsonObject view;
    ASSERT_TRUE(probe->wait_shown(
        "/callMainContent/containerView/selfView",
        [](const QJsonObject &w) { return w["properties"]["hasPicture"].toBool() && w["width"].toInt() >= 8; },
        &view, 30))
        << step << ": the self view draws no picture\n"
        << probe->dump();
    const int w = view["width"].toInt() / 2 & ~1, h = view["height"].toInt() / 2 & ~1;
    const std::string shown = grab(view["x"].toInt() + w / 2, view["y"].toInt() + h / 2, w, h);
    const fs::path card = root / "card.yuv", rgb = root / "card.rgb";
    write_file(card, std::string(4, char(OWN_CARD[0])) + char(OWN_CARD[1]) + char(OWN_CARD[2]));
    std::string said;
    ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                          "-s", "2x2", "-i", card.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", rgb.string()},
                         &said))
        << said;
    const std::string colour = read_file(rgb).substr(0, 3);
    std::string expected;
    for (size_t i = 0; i < shown.size() / 3; i++) expected += colour;
    const double measured = psnr(shown, expected);
    EXPECT_GE(measured, 30.0) << step << ": the self view against the test card";
    printf("%s: the test card in the self view at %.1f dB PSNR (%dx%d)\n", step.c_str(), measured,
           view["width"].toInt(), view["height"].toInt());
  }

  // The screen's pixels in a rectangle, as RGB.
  std::string grab(int x, int y, int w, int h) {
    const fs::path out = root / "grab.rgb";
    std::string said;
    EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0",
                          "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i",
                          std::string(getenv("DISPLAY")) + "+" + std::to_string(x) + "," + std::to_string(y),
                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()},
                         &said))
        << said;
    std::string bytes = read_file(out);
    EXPECT_EQ(bytes.size(), size_t(w) * size_t(h) * 3);
    return bytes;
  }

  static double psnr(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double squares = 0;
    for (size_t i = 0; i < a.size(); i++) {
      const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
      squares += d * d;
    }
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (squares / double(a.size())));
  }

  // One picture of the card in the size the engine captures it.
  static std::string ownCardPicture() {
    const size_t luma = size_t(OWN_W) * OWN_H;
    return std::string(luma, char(OWN_CARD[0])) + std::string(luma / 4, char(OWN_CARD[1])) +
           std::string(luma / 4, char(OWN_CARD[2]));
  }

  // The party's camera (the stand-in plays `clip`, a still picture) fills
  // the remote view once the caller's box gives way to it: the middle of
  // the picture as the screen shows it, against the clip's picture scaled
  // to the drawn size, away from the bars and the self view over its edges.
  void partyCameraShown(const std::string &step) {
    QJsonObject view;
    ASSERT_TRUE(wait_until(
        [&] {
          view = probe->shown("/callMainContent/containerView/remoteVideo");
          return !view.isEmpty() && probe->shown("/callMainContent/callInformationBox").isEmpty();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << step << ": no picture in the remote view\n"
        << probe->dump() << ui_log_end();
    const double scale = std::min(view["width"].toDouble() / CARD_W, view["height"].toDouble() / CARD_H);
    const int w = int(CARD_W * scale), h = int(CARD_H * scale);
    const int left = view["x"].toInt() + (view["width"].toInt() - w) / 2,
              top = view["y"].toInt() + (view["height"].toInt() - h) / 2;
    // The self view sits in the top right corner, reaching below a third
    // of the height; the toolbars run along the edges.
    const int cw = w / 2 & ~1, ch = h * 2 / 5 & ~1, cx = w / 8, cy = h * 3 / 10;
    const QJsonObject self = probe->shown("/callMainContent/containerView/selfView");
    if (!self.isEmpty()) {
      EXPECT_TRUE(left + cx + cw <= self["x"].toInt() || top + cy >= self["y"].toInt() + self["height"].toInt())
          << step << ": the compared middle runs under the self view";
    }
    const std::string a = grab(left + cx, top + cy, cw, ch);
    const fs::path expected = root / "expected.rgb";
    std::string said;
    ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip.string(), "-frames:v", "1",
                          "-vf",
                          "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bilinear,crop=" +
                              std::to_string(cw) + ":" + std::to_string(ch) + ":" + std::to_string(cx) + ":" +
                              std::to_string(cy),
                          "-f", "rawvideo", "-pix_fmt", "rgb24", expected.string()},
                         &said))
        << said;
    const std::string b = read_file(expected);
    ASSERT_EQ(a.size(), size_t(cw) * size_t(ch) * 3);
    ASSERT_EQ(a.size(), b.size());
    const double measured = psnr(a, b);
    EXPECT_GE(measured, 30.0) << step << ": the shown picture against the party's camera";
    printf("%s: the party's camera in the call window at %.1f dB PSNR (%dx%d drawn)\n", step.c_str(), measured, w, h);
  }

  // The party's camera of the stand-in's video calls: a still, soft test
  // card, so that what is shown does not hang on the moment or the scaler.
  static constexpr int CARD_W = 320, CARD_H = 240;
  // The user's camera in the journey build: the test card's flat colour
  // (Y, U, V) in the engine's capture size.
  static constexpr uint8_t OWN_CARD[3] = {0x6e, 0x3c, 0xc8};
  static constexpr int OWN_W = 352, OWN_H = 288;
  fs::path clip;
};

TEST_F(UiCallsJourney, AVoiceCallFromEachScreenThatOffersOne) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzcalls0", "10.206.0.2/24", "10.206.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  run_on(session);
  ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
  const std::unique_ptr<test_process> microphone = silent_microphone();
  clip = root / "party_camera.264";
  std::string said;
  ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=" + std::to_string(CARD_W) + "x" + std::to_string(CARD_H) +
                            ":rate=10,loop=loop=19:size=1,gblur=sigma=2",
                        "-frames:v", "20", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g",
                        "10", "-qp", "10", "-pix_fmt", "yuv420p", "-y", clip.string()},
                       &said))
      << said;
  pid_t run = start_make_run("QZ_RUN_VIDEO='" + clip.string() + "' ");
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());
  screenshot("00-main");

  // The calls tab: a person's entry fills the pane with the person.
  QJsonObject tab;
  ASSERT_TRUE(probe->wait_shown("/callsButton", nullptr, &tab)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(tab));
  // The one-time hint at the plus button goes as a popover does.
  ASSERT_TRUE(probe->wait_shown("/PlusMenuHintController/hint")) << probe->dump();
  EXPECT_TRUE(WidgetProbe::key("Escape"));
  const QString list = "/CallsHistoryTabController/listColumn/listContainer/ChatListController/table";
  QJsonObject rows;
  ASSERT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) { return w["rows"].toArray().size() > 2; }, &rows))
      << probe->dump();
  const QJsonObject lena = rows["rows"][1].toObject();
  ASSERT_TRUE(lena["text"].toString().contains("Lena Çelik")) << lena["text"].toString().toStdString();
  EXPECT_TRUE(WidgetProbe::click(lena));
  ASSERT_TRUE(probe->wait_shown("/contactDetail/contactTitle", shows("Lena Çelik"))) << probe->dump() << ui_log();
  // Her initials on a colour, in the pane as in the header below.
  const auto initialsLC = [](const QJsonObject &w) { return w["properties"]["initials"].toString() == "LÇ"; };
  EXPECT_TRUE(probe->wait_shown("/contactDetail/AvatarView", initialsLC)) << probe->dump();
  // Her number is among the pane's addresses; each button has its words.
  EXPECT_TRUE(probe->wait_shown("/address", shows("+44 20 7946 00110"))) << probe->dump();
  for (const char *button : {"/voiceBtn/QLabel", "/videoBtn/QLabel", "/messageBtn/QLabel"})
    EXPECT_TRUE(probe->wait_shown(button, [](const QJsonObject &w) { return !w["text"].toString().isEmpty(); }))
        << button;
  screenshot("01-calls-tab-pane");
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/contactDetail/voiceBtn")));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("02-calls-tab", "Lena Çelik", "LÇ"));
  // The call heads the history, its number of the kind her older calls
  // have (an internal number, 2837), so that its row reads as theirs do.
  const std::vector<std::string> history = recorded("\"what\": \"call_history\"");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_NE(history[0].find("\"key\": 2837"), std::string::npos) << history[0];
  EXPECT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) {
    return w["rows"][0]["text"].toString() == "Lena Çelik" && w["rows"][2]["text"].toString() == "Lena Çelik";
  })) << probe->dump();
  screenshot("02-calls-tab-history");
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/contactDetail/videoBtn")));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("02-calls-tab-video", "Lena Çelik", "LÇ", true));

  // The list is scrolled down; choosing the shown tab again takes it to its top.
  EXPECT_TRUE(WidgetProbe::scroll_down(rows, 10));
  ASSERT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) { return w["scroll"].toInt() > 0; })) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/callsButton")));
  EXPECT_TRUE(probe->wait_shown(list, [](const QJsonObject &w) { return w["scroll"].toInt() == 0; }));

  // A typed number: the field stays in view with what was typed, and its
  // one result offers the call a number of the telephone network gets.
  const QString field = "/CallsHistoryTabController/listColumn/OmnisearchViewController/searchField";
  EXPECT_TRUE(WidgetProbe::click(probe->shown(field)));
  EXPECT_TRUE(WidgetProbe::type("07700 900123"));
  QJsonObject results;
  ASSERT_TRUE(probe->wait_shown(
      "/listContainer/OmnisearchResultsViewController/resultTable",
      [](const QJsonObject &w) {
        return w["rows"].toArray().size() == 1 && w["rows"][0]["text"].toString().contains("07700");
      },
      &results))
      << probe->dump();
  EXPECT_EQ(results["rows"][0]["toolTip"].toString().toStdString(), "Voice call");
  EXPECT_TRUE(probe->wait_shown(field, [](const QJsonObject &w) {
    return w["text"].toString() == "07700 900123" && w["height"].toInt() > 0;
  })) << probe->dump();
  screenshot("03-search-number");
  EXPECT_TRUE(WidgetProbe::key("Return"));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("04-search-number", "07700900123"));

  // The person's conversation from the pane; its header's phone button.
  QJsonObject message;
  EXPECT_TRUE(probe->wait_shown("/contactDetail/messageBtn", nullptr, &message)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(message));
  ASSERT_TRUE(probe->wait_shown("/TopbarController/chatTitle", shows("Lena Çelik"))) << probe->dump();
  EXPECT_TRUE(probe->wait_shown("/TopbarController/chatAvatarButton/AvatarView", initialsLC)) << probe->dump();
  screenshot("05-duologue-header");
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/TopbarController/actionsStack/voiceCallButtonBacking")));
  ASSERT_NO_FATAL_FAILURE(callThenHangUp("06-duologue-header", "Lena Çelik", "LÇ"));
  EXPECT_TRUE(logged("Voice calling member ")) << ui_log();

  // A group: its header has no phone button, and its other button offers
  // the group's meeting.
  ASSERT_NO_FATAL_FAILURE(open_from_chats_search("Room 1", "Room 1 — café"));
  EXPECT_TRUE(probe->shown("/TopbarController/actionsStack/voiceCallButtonBacking").isEmpty());
  const QJsonObject meeting = probe->shown("/TopbarController/actionsStack/callButtonBacking/callButton");
  ASSERT_FALSE(meeting.isEmpty());
  EXPECT_TRUE(meeting["hasIcon"].toBool());
  EXPECT_TRUE(WidgetProbe::click(meeting));
  EXPECT_TRUE(probe->wait_shown("/TopbarMeetNowController/meetNowButton"));
  screenshot("07-group-header");
  EXPECT_TRUE(WidgetProbe::key("Escape"));

  // No reply of the core was taken for a failure.
  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos) << ui_log();
  stop_make_run(run);
}

}  // namespace
