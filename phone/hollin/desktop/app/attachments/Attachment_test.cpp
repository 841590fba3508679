// Files about to be sent: only local regular files are taken (links
// resolved, anything else refused), the description sent with each type,
// the check again at send, the core's refusal or silence reported, and
// pictures from the clipboard or rich text stored in a reserved file, never
// fetched from elsewhere. Against the recording fake of the local API.
#include "phone/hollin/desktop/app/attachments/Attachment.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_pump.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder and, once useFake has run, a scripted local API that records
// what it receives. dir is declared before fake, so the fake is destroyed while the folder still
// exists.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override { uiTestCoreApplication(); }
  QString file(const std::string &name, const std::string &bytes = "0123456789") {
    fs::path p = fs::path(dir.path) / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return QString::fromStdString(p.string());
  }
  // Writes a solid picture whose width and height the metadata checks can expect exactly.
  QString picture(const std::string &name, int w, int h, const char *format) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QString p = QString::fromStdString((fs::path(dir.path) / name).string());
    EXPECT_TRUE(image.save(p, format));
    return p;
  }
  // The port is set on the shared HTTP handler, so requests from the code under test reach this
  // fake. The assertion leaves only this helper when it fails, not the calling test.
  void useFake(const std::string &script) {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // Draining the queue first lets pending sends reach the fake before its record is read. The
  // parentheses around what keep a conditional expression passed by a test separate from the outer
  // one, which skips requests without a JSON body.
  std::vector<std::string> sent(const std::string &what = "r['json']") {
    messageSendQueue().drain();
    return fake->recorded("(" + what + ") if r['json'] else None");
  }
  temp_dir dir{"attach_"};
  std::unique_ptr<FakeLocalApi> fake;
};

// Runs one entry of each kind through fromUrl. A refusal must both return null and log its
// particular reason, so a file refused for the wrong cause fails the test.
TEST_F(Attachments, OnlyLocalRegularFilesAreTakenWithTheirLinksResolved) {
  const QString regular = file("notes.txt");
  const std::string d = dir.path;
  fs::create_directories(d + "/folder");
  ASSERT_EQ(mkfifo((d + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(d + "/folder", d + "/to_folder");
  fs::create_symlink(regular.toStdString(), d + "/to_notes.txt");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = d + "/sock";
  // Checked before the copy because sun_path is a small fixed array. The strict comparison leaves
  // room for the NUL, which the zeroed address supplies.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
  // Binding is what creates the socket's entry in the folder; it is not listened on.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  struct Case {
    QUrl url;
    const char *refusal;  // null: taken
  } cases[] = {
      {QUrl::fromLocalFile(regular), nullptr},
      {QUrl::fromLocalFile(QString::fromStdString(d + "/to_notes.txt")), nullptr},
      {QUrl::fromLocalFile(QString::fromStdString(d + "/folder")), "the path names a folder"},
      {QUrl::fromLocalFile(QString::fromStdString(d + "/to_folder")), "the path names a folder"},
      {QUrl::fromLocalFile(QString::fromStdString(d + "/pipe")), "the path names a pipe"},
      {QUrl::fromLocalFile(QString::fromStdString(sockPath)), "the path names a socket"},
      {QUrl::fromLocalFile("/dev/zero"), "the path names a device"},
      {QUrl::fromLocalFile(QString::fromStdString(d + "/missing")), "no such file"},
      {QUrl("http://example.org/x.png"), "not a local file (http)"},
      {QUrl("https://example.org/x.png"), "not a local file (https)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url.toString().toStdString());
    // A fresh capture for each case, so a message logged by an earlier one cannot satisfy the
    // check.
    UiLogCapture log;
    std::shared_ptr<Attachment> a = Attachment::fromUrl(c.url);
    if (!c.refusal) {
      ASSERT_TRUE(a);
      // Both accepted cases, the file itself and the link to it, must end at the same resolved
      // path, with the ten bytes file() writes by default.
      EXPECT_EQ(a->path.toStdString(), fs::canonical(regular.toStdString()).string());
      EXPECT_EQ(a->size, 10);
    } else {
      EXPECT_FALSE(a);
      EXPECT_NE(log.text().find(std::string("Not attaching: ") + c.refusal), std::string::npos) << log.text();
    }
  }
  close(sock);
}

// Compares the complete metadata text where possible, which also fixes the order of the fields.
// The photograph has a null meta and is checked in fragments, without its file size.
TEST_F(Attachments, EachKindOfFileIsDescribedForTheCore) {
  const QString jpeg = picture("photo.jpg", 64, 48, "JPEG");
  const QString png = picture("shot.png", 30, 20, "PNG");
  const QString svg = file("drawing.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"/>)");
  const QString pdf = file("report.pdf", "%PDF-1.4\n");
  const QString bare = file("notes", "plain");
  const QString odd = file("data.qzx", "odd");
  // The name says JPEG and the contents are plain text: the type follows the extension, and the
  // missing dimensions show that the header was really read.
  const QString notJpeg = file("fake.jpg", "not a picture");
  struct Case {
    QString path;
    bool isFile;
    const char *meta;
  } cases[] = {
      {jpeg, false, nullptr},
      {png, false, R"({"mimetype":"image/png","filename":"shot.png","filesize":%1,"image":{"height":20,"width":30}})"},
      {svg, false, R"({"mimetype":"image/svg+xml","filename":"drawing.svg","filesize":%1})"},
      {pdf, true, R"({"mimetype":"application/pdf","filename":"report.pdf","filesize":9})"},
      {bare, true, R"({"mimetype":"Application/","filename":"notes","filesize":5})"},
      {odd, true, R"({"mimetype":"Application/qzx","filename":"data.qzx","filesize":3})"},
      {notJpeg, false, R"({"mimetype":"image/jpeg","filename":"fake.jpg","filesize":13})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    UiLogCapture log;
    std::shared_ptr<Attachment> a = Attachment::fromPath(c.path);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->isFile, c.isFile);
    const std::string meta = *dataToJson(a->metadata());
    if (!c.meta) {
      EXPECT_NE(meta.find(R"("mimetype":"image/jpeg","filename":"photo.jpg")"), std::string::npos) << meta;
      EXPECT_NE(meta.find(R"("image":{"height":48,"width":64})"), std::string::npos) << meta;
      EXPECT_TRUE(a->canDisplayThumbnail);
      continue;
    }
    // %1 stands for the size on disk, used for the entries whose table text does not spell the
    // size out.
    EXPECT_EQ(meta, QString(c.meta).arg(QFileInfo(c.path).size()).toStdString());
    // A drawing has no pixel size, and a picture that is none has no header.
    const bool noSize = c.path == svg || c.path == notJpeg;
    // The comparison works in both directions: the message must appear for the two pictures
    // without a readable size and must be absent for the others, including the PDF, which is not
    // asked for dimensions.
    EXPECT_EQ(log.text().find("Failed to get image dimensions!") != std::string::npos, noSize) << log.text();
  }
}

// Takes one attachment through acceptance, refusal and a closed connection, then swaps its file
// for a pipe, and at last tries the queued form.
TEST_F(Attachments, ASendIsCheckedAgainAndReportsWhatTheCoreSaid) {
  const std::string copy = dir.path + "/store/a.txt";
  fs::create_directories(dir.path + "/store");
  // Quoted twice: the inner call makes the path a JSON string, which is the reply's body, and the
  // outer one makes that body a string inside the script.
  const std::string reserved = R"({"body": )" + jsonQuoted(jsonQuoted(copy)) + "}";
  // The answers to im_send_attachment match the first three sends in order. There is one
  // reservation for each of them, as each send copies the file anew; the pipe is refused before a
  // reservation is asked for.
  useFake(R"({"actions": {"im_send_attachment": [{"body": "null"}, {"status": 400, "body": "{\"error_code\": 8, \"error_message\": \"no\"}"}, {"close": true}], )"
          R"("im_store_reserve_path": [)" + reserved + ", " + reserved + ", " + reserved + "]}}");
  const QString path = file("a.txt", "abc");
  std::shared_ptr<Attachment> a = Attachment::fromPath(path);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->sendNow("first", "9"));
  EXPECT_FALSE(a->sendNow("refused", "9"));
  EXPECT_FALSE(a->sendNow("unanswered", "9"));
  // Replaced by a pipe after it was chosen: refused, nothing goes out.
  fs::remove(path.toStdString());
  ASSERT_EQ(mkfifo(path.toStdString().c_str(), 0600), 0);
  UiLogCapture log;
  EXPECT_FALSE(a->sendNow("pipe", "9"));
  EXPECT_NE(log.text().find("Not attaching: the path names a pipe"), std::string::npos) << log.text();
  std::vector<std::string> got = sent(
      "[r['json']['message'], r['json']['path'], r['json']['convid']] if r['json']['action'] == 'im_send_attachment' "
      "else None");
  // Requests with another action, here the reservations, are recorded as null by the expression
  // and have to go before the sends are compared.
  std::erase(got, "null");
  // The client asks again once when a connection closes unanswered.
  got.erase(std::unique(got.begin(), got.end()), got.end());
  // Each send names the copy in the store, not the file the user chose.
  const std::string p = copy;
  EXPECT_EQ(got, (std::vector<std::string>{"[\"first\", \"" + p + "\", \"9\"]", "[\"refused\", \"" + p + "\", \"9\"]",
                                           "[\"unanswered\", \"" + p + "\", \"9\"]"}));
  // The queued form calls back on the main queue with the outcome.
  std::optional<bool> outcome;
  // The attachment created here is released at the end of the statement, so the job depends on the
  // copy that send takes. The three scripted reservations have been used by then, and the outcome
  // expected is false.
  Attachment::fromPath(file("b.txt"))->send("x", "9", [&](bool ok) { outcome = ok; });
  // Draining finishes the worker's part only. The completion is posted to the main queue, so the
  // events have to be pumped before the outcome is there.
  messageSendQueue().drain();
  ASSERT_TRUE(ui_pump([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome, std::optional<bool>(false));
}

// The conversation page reads only the store's files: a file the user
// chose is sent as a copy there, its bytes and its description its own;
// without a place in the store nothing is sent.
TEST_F(Attachments, AChosenFileIsSentAsItsCopyInTheStore) {
  fs::create_directories(dir.path + "/store");
  // The name holds an accented letter and U+202E, the right-to-left override, to check that both
  // pass through to the core. The store's name for the copy, set below, differs from it, so the
  // two cannot be confused in the results.
  const std::string accented = "caf\u00e9 \u202eshot.png";
  const QString pic = picture("pic.png", 30, 20, "PNG");
  const QString shot = picture(accented, 8, 6, "PNG");
  const QString broken = file("broken.txt");
  const std::string picCopy = dir.path + "/store/pic(1).png", shotCopy = dir.path + "/store/caf\u00e9 shot.png";
  // Reservations are answered in the order of the sends below: a path for pic, a path for shot and
  // null for broken, which stands for a core that offers no place.
  useFake(fakeScript({{"im_store_reserve_path", {jsonQuoted(picCopy), jsonQuoted(shotCopy), "null"}},
                      {"im_send_attachment", {"null", "null"}}}));
  // All three files are accepted when chosen, including the one whose send fails later, because
  // the store is not asked until the send.
  for (const QString &chosen : {pic, shot, broken}) ASSERT_TRUE(Attachment::fromPath(chosen)) << chosen.toStdString();
  EXPECT_TRUE(Attachment::fromPath(pic)->sendNow("a picture", "9"));
  EXPECT_TRUE(Attachment::fromPath(shot)->sendNow("", "9"));
  UiLogCapture log;
  EXPECT_FALSE(Attachment::fromPath(broken)->sendNow("not sent", "9"));
  EXPECT_NE(log.text().find("Not attaching: the core gave no place in its store"), std::string::npos) << log.text();
  // Compares the bytes of copy and original, so a shortened or re-encoded copy would show.
  for (const auto &[copy, original] : {std::pair{picCopy, pic}, std::pair{shotCopy, shot}}) {
    std::ifstream a(copy, std::ios::binary), b(original.toStdString(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}))
        << copy;
  }
  // What reached the core: the place asked for by the chosen name, then
  // the copy's path with the chosen file's description.
  const std::string shown = "caf\\u00e9 \\u202eshot.png", shotShown = dir.path + "/store/caf\\u00e9 shot.png";
  EXPECT_EQ(sent("[r['json']['action'], r['json'].get('filename'), r['json'].get('extension'), r['json'].get('path'), "
                 "r['json'].get('attachment_meta', {}).get('filename'), r['json'].get('attachment_meta', {}).get('image')]"),
            (std::vector<std::string>{
                R"(["im_store_reserve_path", "pic.png", null, null, null, null])",
                R"(["im_send_attachment", null, null, ")" + picCopy + R"(", "pic.png", {"height": 20, "width": 30}])",
                R"(["im_store_reserve_path", ")" + shown + R"(", null, null, null, null])",
                R"(["im_send_attachment", null, null, ")" + shotShown + R"(", ")" + shown +
                    R"(", {"height": 6, "width": 8}])",
                R"(["im_store_reserve_path", "broken.txt", null, null, null, null])"}));
}

// The picture is put in as PNG and must come out as JPEG, the first format storeImage tries, at
// the path the fake hands out.
TEST_F(Attachments, PicturesFromTheClipboardAreStoredInAReservedFileAndNeverFetched) {
  const std::string reserved = dir.path + "/store/pasted";
  fs::create_directories(dir.path + "/store");
  useFake(fakeScript({{"im_store_reserve_path", {jsonQuoted(reserved + ".jpeg")}}}));
  QImage image(20, 10, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(image.save(&buffer, "PNG"));
  std::shared_ptr<Attachment> a = Attachment::fromImageData(png);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path.toStdString(), reserved + ".jpeg");
  EXPECT_EQ(a->mimeType, QString("image/jpeg"));
  EXPECT_FALSE(a->isFile);
  // Reading the file back shows that a whole picture was written at the path, not merely that a
  // path was returned.
  EXPECT_EQ(QImage(a->path).size(), QSize(20, 10));
  // One request and no more: taking a picture from the clipboard reserves a file but sends
  // nothing.
  EXPECT_EQ(sent("[r['json']['action'], r['json'].get('extension')]"),
            std::vector<std::string>{R"(["im_store_reserve_path", "jpeg"])"});

  // Rich text: a picture carried as a data: URI is taken; one named by a
  // web or file address is passed over without a request.
  const QString dataUri = "data:image/png;base64," + QString::fromLatin1(png.toBase64());
  struct Case {
    QString html;
    bool made;
  } cases[] = {
      {"<p>hi</p><img src='http://127.0.0.1:9/x.png'>", false},
      {"<img src=\"file:///etc/passwd\"><img src=\"" + dataUri + "\">", true},
      {"<img src=\"data:image/png;base64,AAAA\">", false},
      {"<b>no picture</b>", false},
  };
  // The second case needs the search to go on past the file: address to the data: picture behind
  // it. In the third, "AAAA" is valid base64 for three bytes, so the refusal comes from the
  // picture reader.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.html.left(60).toStdString());
    EXPECT_EQ(Attachment::fromHtml(c.html) != nullptr, c.made);
  }
  // One reservation belongs to the clipboard picture above and one to the single accepted case;
  // the refused ones fail before a path is asked for.
  EXPECT_EQ(sent("r['json']['action']").size(), 2u);
  EXPECT_FALSE(Attachment::fromImageData("not a picture"));
}

}  // namespace
