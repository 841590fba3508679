// Pictures in a conversation as a person sees them in the real programs:
// the supervisor in front of the core and quorvane-u on a private display,
// against the stand-in's IM and storage roles. One picture arrives from
// another member with its small preview, one the user attaches through the
// attach button's file dialog and sends; both show in their bubbles as
// their own pixels, read off the screen, also once the programs have been
// stopped and started again. Screenshots go to
// build/test/screens/UiPicturesJourney/.

#include <gtest/gtest.h>
#include <signal.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "phone/preview/preview.h"
#include "tests/support/hex_text.h"
#include "tests/support/jpeg_photo.h"
#include "tests/support/ui_conversation_journey.h"
#include "tests/support/wait.h"
#include "tests/support/x11_screenshot.h"

namespace fs = std::filesystem;

namespace {

// Flat colours, far from the page's greys and from each other.
const char *const SENT_RGB = "200, 40, 40";
const char *const RECEIVED_RGB = "40, 150, 60";

class UiPicturesJourney : public UiConversationJourney {
 protected:
  // A picture of one colour, in the format the name's extension gives.
  void picture(const fs::path &file, const char *rgb, int w, int h) {
    python_output("import sys; from PIL import Image\n"
                  "Image.new('RGB', (int(sys.argv[3]), int(sys.argv[4])), tuple(int(c) for c in "
                  "sys.argv[2].split(','))).save(sys.argv[1], quality=95)\n",
                  {file.string(), rgb, std::to_string(w), std::to_string(h)}, jpeg_photo_python());
    EXPECT_TRUE(fs::exists(file)) << file;
  }
  // Conversation 9, where the user may send files; Bob has sent a photo
  // whose preview the service carries.
  std::string pictures_conversation() {
    // The small preview a sender's client makes of a photo, made by the
    // same coder from a photo of one colour.
    picture(root / "photo.jpg", RECEIVED_RGB, 640, 480);
    preview_result made{};
    EXPECT_EQ(generate_preview((root / "photo.jpg").c_str(), &made), ERROR_SUCCESS);
    const std::string preview =
        made.preview ? hex_text(std::vector<uint8_t>(made.preview, made.preview + made.length)) : "";
    free(made.preview);
    const QJsonObject photo{{"id", "attachment-photo"}, {"name", "photo.jpg"}, {"size", 48213},
                            {"mime", "image/jpeg"},    {"iv", "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
                            {"width", 640},            {"height", 480},
                            {"preview", QString::fromStdString(preview)}};
    const QJsonObject cycle{
        {"change_sequence", 7}, {"type", 1}, {"title", "Pictures"}, {"flags", 2}, {"permitted", 1049088},
        {"members", QJsonArray{QJsonObject{{"index", 0}, {"name", "Ada"}, {"flags", 12}, {"read", 2}},
                               QJsonObject{{"index", 1}, {"name", "Bob"}, {"flags", 4}}}},
        {"messages", QJsonArray{QJsonObject{{"index", 1}, {"origin", 1}, {"text", "look"}},
                                QJsonObject{{"index", 2}, {"origin", 1}, {"attachment", photo}}}}};
    return conversation_nine(cycle, 3);
  }
  fs::path screenshot(const std::string &name) {
    const fs::path shot = UiSession::screens("UiPicturesJourney") / (name + ".png");
    x11_screenshot(shot);
    return shot;
  }
  // The lines of the programs' logs that hold the text.
  std::string core_lines(const std::string &text) const {
    std::string found;
    for (const auto &log : fs::directory_iterator(data / "Logs"))
      for (const std::string &line : split_lines(read_file(log.path())))
        if (line.find(text) != std::string::npos) found += log.path().filename().string() + ": " + line.substr(0, 300) + "\n";
    return found;
  }
  void start_programs(const std::string &im, const std::string &contacts) {
    ASSERT_NO_FATAL_FAILURE(
        start_all(im, contacts, {"--storage-port", "0", "--history-port", "0"}, "quorvane"));
    ASSERT_TRUE(wait_until([&] { return ui_log().find("Main view ready") != std::string::npos; },
                           std::chrono::seconds(120), std::chrono::milliseconds(100)))
        << read_file(root / "out.txt") << ui_log_end();
  }
  // The conversation chosen in the chats tab's list, its page on show.
  void open_pictures() {
    const QJsonObject row = chats_row("Pictures");
    ASSERT_FALSE(row.isEmpty());
    EXPECT_TRUE(WidgetProbe::click(row));
    ASSERT_TRUE(probe->wait_shown("/TopbarController/chatTitle",
                                  [](const QJsonObject &w) { return w["text"].toString() == "Pictures"; }))
        << probe->dump();
  }
  // Waits until the page's pictures are `count` and all have loaded; their
  // names.
  std::vector<std::string> loaded_pictures(int count) {
    QJsonArray shown;
    const std::string read = R"((() => Array.from(document.querySelectorAll('#messages .picture'),
        p => [p.alt, p.complete && p.naturalWidth > 0]))())";
    const bool all = wait_until(
        [&] {
          shown = QJsonDocument::fromJson(QByteArray::fromStdString(page(read))).array();
          int ready = 0;
          for (const QJsonValue p : shown) ready += p[1].toBool() ? 1 : 0;
          return ready == count && shown.size() == count;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300));
    EXPECT_TRUE(all) << QJsonDocument(shown).toJson().toStdString()
                     << page("document.getElementById('messages').innerHTML.slice(0, 3000)")
                     << post("/action", R"({"action":"im_messages","convid":9,"start":0,"count":5})")
                     << core_lines("preview") << core_lines("set_props") << ui_log_end();
    std::vector<std::string> names;
    for (const QJsonValue p : shown) names.push_back(p[0].toString().toStdString());
    return names;
  }
  // The picture named `alt` scrolled into the middle of the page, a
  // screenshot then, and the colour the screen has in the middle of the
  // picture as "r,g,b".
  std::string colour_on_screen(const std::string &alt, const std::string &shot_name) {
    const QJsonObject view = probe->shown("/MessageWebView");
    EXPECT_FALSE(view.isEmpty()) << probe->dump();
    const QJsonArray at = QJsonDocument::fromJson(QByteArray::fromStdString(page(
        "(() => { const p = Array.from(document.querySelectorAll('#messages .picture')).find(e => e.alt === " +
        QJsonDocument(QJsonArray{QString::fromStdString(alt)}).toJson(QJsonDocument::Compact).toStdString() +
        "[0]); p.scrollIntoView({block: 'center'}); const r = p.getBoundingClientRect(); "
        "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"))).array();
    EXPECT_EQ(at.size(), 2) << alt;
    // Scrolled and painted before the shot.
    page("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))");
    const fs::path shot = screenshot(shot_name);
    return python_output("import sys; from PIL import Image\n"
                         "print(','.join(str(c) for c in Image.open(sys.argv[1]).convert('RGB').getpixel("
                         "(int(sys.argv[2]), int(sys.argv[3])))), end='')",
                         {shot.string(), std::to_string(view["x"].toInt() + at[0].toInt()),
                          std::to_string(view["y"].toInt() + at[1].toInt())},
                         jpeg_photo_python());
  }
  // Whether "r,g,b" is within the coders' error of the colour "r, g, b".
  static bool near(const std::string &seen, const char *want) {
    int a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    if (sscanf(seen.c_str(), "%d,%d,%d", &a[0], &a[1], &a[2]) != 3) return false;
    sscanf(want, "%d, %d, %d", &b[0], &b[1], &b[2]);
    for (int i = 0; i < 3; i++)
      if (std::abs(a[i] - b[i]) > 24) return false;
    return true;
  }
  // Both bubbles show their pictures' own colours, each in a screenshot.
  void expect_both_pictures(const std::string &step) {
    EXPECT_EQ(loaded_pictures(2), (std::vector<std::string>{"photo.jpg", "pic.png"}));
    const std::string received = colour_on_screen("photo.jpg", step + "-received");
    EXPECT_TRUE(near(received, RECEIVED_RGB)) << received << " at the received picture, " << step;
    const std::string sent = colour_on_screen("pic.png", step + "-sent");
    EXPECT_TRUE(near(sent, SENT_RGB)) << sent << " at the sent picture, " << step;
  }
  // The last start line of the interface, with its pid.
  std::string started_interface() const {
    const std::string log = ui_log();
    const size_t at = log.rfind("quorvane-u starting, pid ");
    return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
  }
};

TEST_F(UiPicturesJourney, ASentAndAReceivedPictureShowInTheirBubblesAlsoAfterARestart) {
  UiSession session;
  ASSERT_TRUE(session.ready()) << "no Xvfb, openbox or dbus-daemon";
  run_on(session);
  // The user's own picture, outside the client's data folder.
  fs::create_directories(root / "Pictures");
  const fs::path pic = root / "Pictures/pic.png";
  picture(pic, SENT_RGB, 300, 200);
  const std::string im = pictures_conversation(), contacts = contacts_listing_nine("Pictures", 0);
  ASSERT_NO_FATAL_FAILURE(start_programs(im, contacts));
  ASSERT_NO_FATAL_FAILURE(open_pictures());
  ASSERT_EQ(loaded_pictures(1), std::vector<std::string>{"photo.jpg"});
  const std::string received = colour_on_screen("photo.jpg", "01-received-picture");
  EXPECT_TRUE(near(received, RECEIVED_RGB)) << received;

  // Attached through the attach button's file dialog, then sent.
  ASSERT_TRUE(probe->wait_shown("/MessageEntryController/attachButton")) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(probe->shown("/MessageEntryController/attachButton")));
  QJsonObject name;
  ASSERT_TRUE(probe->wait_shown("/fileNameEdit", nullptr, &name)) << probe->dump();
  EXPECT_TRUE(WidgetProbe::click(name));
  EXPECT_TRUE(WidgetProbe::type(pic.string()));
  screenshot("02-file-dialog");
  EXPECT_TRUE(WidgetProbe::key("Return"));
  QJsonObject send;
  ASSERT_TRUE(probe->wait_shown("/AttachmentMessageController/sendButton", nullptr, &send)) << probe->dump();
  screenshot("03-attachment-sheet");
  EXPECT_TRUE(WidgetProbe::click(send));
  expect_both_pictures("04-picture-sent");
  EXPECT_EQ(ui_log().find("Refused a store file for the page"), std::string::npos) << ui_log_end();
  // The service has the picture: the core's upload went through.
  ASSERT_TRUE(wait_for(
      [&] { return !records(s, "\"im_attachment_checked\"").empty(); }, 60, "the sent picture at the service"));

  // Both programs stopped as a user quits, then started again on the same
  // data: the conversation shows both pictures from the store.
  const std::string first = started_interface();
  kill(core, SIGINT);
  EXPECT_EQ(wait_exit(core), 0) << read_file(root / "out.txt");
  core = start_core(s.address, s,
                    {"--control-bind-address", "127.0.0.1", "--control-ports",
                     std::to_string(port) + "," + std::to_string(free_tcp_port("127.0.0.1"))},
                    "quorvane");
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = ui_log(), now = started_interface();
        return !now.empty() && now != first && log.find("Main view ready", log.rfind(now)) != std::string::npos;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << read_file(root / "out.txt") << ui_log_end();
  ASSERT_NO_FATAL_FAILURE(open_pictures());
  expect_both_pictures("05-after-restart");
  EXPECT_EQ(ui_log().find("Refused a store file for the page"), std::string::npos) << ui_log_end();
}

}  // namespace
