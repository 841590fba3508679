// The small windows a new user meets under make run, through the real
// programs (the supervisor runs the core and the interface on the
// session's display, the stand-in plays the service), the interface with
// the widget probe loaded and driven by xdotool: the preferences window
// closes with Escape; the attach dialog of a conversation opens in the
// user's own folder, never in the folder make run was started from, so a
// picture there is taken by its bare name; the attachment sheet then shows
// the picture's centred square. Screenshots
// of each step go to build/test/screens/UiSheetsJourney/.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/make_run_journey.h"
#include "tests/support/private_netns.h"

namespace fs = std::filesystem;

namespace {

// Four upright stripes, each a quarter of the width: the centred square of
// the picture is the second stripe on its left half and the third on its
// right half.
const unsigned long STRIPES[4] = {0xD02020, 0x20B040, 0x2050D0, 0xE0C020};
constexpr int PICTURE_W = 480, PICTURE_H = 240;

class UiSheetsJourney : public MakeRunJourney {
 protected:
  UiSheetsJourney() : MakeRunJourney("UiSheetsJourney") {}
  void SetUp() override {
    MakeRunJourney::SetUp();
    use_test_card_camera();
  }
  // The striped picture as a PNG, made by ffmpeg from a PPM written here.
  void writeStripes(const fs::path &png) {
    const fs::path ppm = root / "stripes.ppm";
    {
      std::ofstream out(ppm, std::ios::binary);
      out << "P6\n" << PICTURE_W << " " << PICTURE_H << "\n255\n";
      for (int y = 0; y < PICTURE_H; y++)
        for (int x = 0; x < PICTURE_W; x++) {
          const unsigned long c = STRIPES[x * 4 / PICTURE_W];
          out.put(char((c >> 16) & 0xFF)).put(char((c >> 8) & 0xFF)).put(char(c & 0xFF));
        }
    }
    std::string said;
    ASSERT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", ppm.string(), png.string()}, &said))
        << said;
  }
  // The screen's pixels under a widget, as RGB rows, from a screenshot.
  std::vector<uint8_t> pixelsOf(const QJsonObject &w, const std::string &step) {
    screenshot(step);
    const fs::path shot = UiSession::screens("UiSheetsJourney") / (step + ".png"), raw = root / (step + ".rgb");
    std::string said;
    EXPECT_TRUE(test_run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", shot.string(), "-vf",
                          "crop=" + std::to_string(w["width"].toInt()) + ":" + std::to_string(w["height"].toInt()) +
                              ":" + std::to_string(w["x"].toInt()) + ":" + std::to_string(w["y"].toInt()),
                          "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                         &said))
        << said;
    const std::string bytes = read_file(raw);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  QJsonObject fileDialog() const {
    for (const QJsonValue w : probe->tree("*")["windows"].toArray())
      if (w["class"] == "QFileDialog" && w["visible"].toBool()) return w.toObject();
    return {};
  }
};

TEST_F(UiSheetsJourney, PreferencesCloseWithEscapeAndAPictureIsAttachedFromTheUsersFolder) {
  QZ_IN_PRIVATE_NETNS_OR_RETURN();
  ASSERT_TRUE(private_netns::add_default_route("qzsheet0", "10.210.0.2/24", "10.210.0.1"));
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  run_on(session);
  ASSERT_TRUE(start_sound()) << "pulseaudio did not start";
  const std::unique_ptr<test_process> microphone = silent_microphone();
  const fs::path home = root / "home";
  fs::create_directories(home);
  ASSERT_NO_FATAL_FAILURE(writeStripes(home / "stripes.png"));
  pid_t run = start_make_run();
  ASSERT_NO_FATAL_FAILURE(wait_main_view_on_meetings());

  // Preferences from the main window's shortcut; Escape closes them.
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/meetingsButton")));
  EXPECT_TRUE(WidgetProbe::key("ctrl+comma"));
  ASSERT_TRUE(probe->wait_for("AudioVisualSettings", "", [](const QJsonObject &w) { return w["active"].toBool(); }))
      << probe->dump() << ui_log_end();
  screenshot("00-preferences");
  EXPECT_TRUE(WidgetProbe::key("Escape"));
  EXPECT_TRUE(probe->wait_for("AudioVisualSettings", "", [](const QJsonObject &w) { return !w["visible"].toBool(); }))
      << probe->dump();
  screenshot("01-preferences-closed");

  // The attach dialog of a conversation lists the user's own folder.
  ASSERT_NO_FATAL_FAILURE(open_from_chats_search("Room 1", "Room 1 — café"));
  QJsonObject attach;
  ASSERT_TRUE(probe->wait_shown("/attachButton", nullptr, &attach)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(attach));
  ASSERT_TRUE(wait_until([&] { return !fileDialog().isEmpty(); }, std::chrono::seconds(30),
                         std::chrono::milliseconds(200)))
      << probe->dump();
  screenshot("02-attach-dialog");
  // A bare name is taken in the folder the dialog shows: the picture is
  // found only when that is the user's own.
  EXPECT_TRUE(WidgetProbe::type("stripes.png"));
  EXPECT_TRUE(WidgetProbe::key("Return"));
  ASSERT_TRUE(wait_until([&] { return fileDialog().isEmpty(); }, std::chrono::seconds(20),
                         std::chrono::milliseconds(200)));

  // The sheet's thumbnail: the picture's centred square, whole stripes on
  // either side of its middle.
  QJsonObject thumbnail;
  ASSERT_TRUE(probe->wait_shown("/AttachmentMessageController/dialogTitle", shows("Send image"))) << probe->dump();
  ASSERT_TRUE(probe->wait_shown("/imageThumbnail", [](const QJsonObject &w) { return w["hasPicture"].toBool(); },
                                &thumbnail))
      << probe->dump();
  const std::vector<uint8_t> rgb = pixelsOf(thumbnail, "03-attachment-sheet");
  const int w = thumbnail["width"].toInt(), h = thumbnail["height"].toInt();
  ASSERT_EQ(rgb.size(), size_t(w * h * 3));
  const auto near = [&](int x, int y, unsigned long c) {
    const uint8_t *p = &rgb[size_t((y * w + x) * 3)];
    return std::abs(p[0] - int((c >> 16) & 0xFF)) < 40 && std::abs(p[1] - int((c >> 8) & 0xFF)) < 40 &&
           std::abs(p[2] - int(c & 0xFF)) < 40;
  };
  for (int y : {h / 4, h / 2, 3 * h / 4}) {
    EXPECT_TRUE(near(4, y, STRIPES[1])) << "left edge, row " << y;
    EXPECT_TRUE(near(w / 2 - 6, y, STRIPES[1])) << "left of the middle, row " << y;
    EXPECT_TRUE(near(w / 2 + 6, y, STRIPES[2])) << "right of the middle, row " << y;
    EXPECT_TRUE(near(w - 5, y, STRIPES[2])) << "right edge, row " << y;
  }
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/AttachmentMessageController/closeButton")));
  EXPECT_TRUE(wait_until([&] { return probe->shown("/imageThumbnail").isEmpty(); }, std::chrono::seconds(20),
                         std::chrono::milliseconds(200)));
  screenshot("04-sheet-closed");

  EXPECT_EQ(ui_log().find("Unexpected response type"), std::string::npos) << ui_log_end();
  stop_make_run(run);
}

}  // namespace
