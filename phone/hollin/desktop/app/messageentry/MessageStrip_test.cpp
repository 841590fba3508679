// The strip's widgets off screen against the recording fake of the local
// API: the container choosing its child by state and following only its
// own view model, the banners' texts, the entry's send rules, the sheet's
// send, close and failure, the paste rules, the thumbnail square and the
// emoji list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <algorithm>

#include <QBuffer>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentMessageController.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentThumbnails.h"
#include "phone/hollin/desktop/app/messageentry/EmojiPicker.h"
#include "phone/hollin/desktop/app/messageentry/EntryBanners.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_script.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_entry_detail.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_widget_app.h"

namespace {

namespace fs = std::filesystem;
using Vm = MessageEntryViewModel;

// Gives each test conversation "9", whose user is an active member allowed to message and upload,
// with a view model on it. A test calls useFake itself, before anything that would reach the core.
class MessageStrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts below are literals, so the language is fixed.
    l10n::useTables(StringTables::fromResources({"en-US"}));
    model = ChatModel::create("9");
    // Set before the view model is made, which is why the tests can use it as visible without a
    // broadcast first.
    model->detail = entryDetail(0, Vm::memberActive, Vm::mayMessage | Vm::mayUpload);
    vm = std::make_shared<Vm>(model);
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void useFake(const std::string &script = "{}") {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
  }
  // Returns, in order, the value of one expression for the recorded requests with the given
  // action. The send queue must settle first, or a request still under way would be missed. Values
  // come back as JSON text, so the conversation id 9 reads "\"9\"" with its quotes.
  std::vector<std::string> sent(const std::string &action, const std::string &what) {
    EXPECT_TRUE(ui_queue_settled(messageSendQueue()));
    std::vector<std::string> got =
        fake->recorded("(" + what + ") if r['json'] and r['json']['action'] == '" + action + "' else None");
    // Requests with another action evaluate to None and arrive as "null".
    got.erase(std::remove(got.begin(), got.end(), "null"), got.end());
    return got;
  }
  QString file(const std::string &name, const std::string &bytes = "abc") {
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // path is returned.
    std::ofstream(fs::path(dir.path) / name, std::ios::binary) << bytes;
    return QString::fromStdString((fs::path(dir.path) / name).string());
  }
  // Declared first so that it is destroyed last: widgets and the objects behind them need the
  // application to exist.
  UiWidgetApp app;
  temp_dir dir{"strip_"};
  std::shared_ptr<ChatModel> model;
  std::shared_ptr<Vm> vm;
  std::unique_ptr<FakeLocalApi> fake;
};

// Walks one strip through the states in order. Most steps change only part of what the step before
// left in the model, so they cannot be reordered freely.
TEST_F(MessageStrip, TheContainerShowsOneChildByStateAndHearsOnlyItsViewModel) {
  useFake();
  MessageEntryContainer strip;
  strip.resize(400, 200);
  std::shared_ptr<ChatModel> empty = ChatModel::create("10");
  auto hidden = std::make_shared<Vm>(empty);
  strip.setViewModel(hidden);
  // The switch runs on the main queue, so the test has to pump events until it has happened. A
  // conversation without a detail counts as hidden.
  ASSERT_TRUE(ui_pump([&] { return strip.collapsed(); }));
  EXPECT_EQ(strip.maximumHeight(), 0);
  EXPECT_EQ(strip.currentController(), nullptr);
  // The detail arrives: the entry shows and the height is released.
  empty->detail = entryDetail(0, Vm::memberActive, Vm::mayMessage);
  // Assigning the detail tells nobody; this call makes the view model work out its state again and
  // announce it.
  hidden->modelChanged(ChatModel::ChatProperties::Initialised);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  EXPECT_FALSE(strip.collapsed());
  // This conversation may message but not upload. isVisibleTo asks whether the button would be
  // visible if the strip were, as the strip is never shown here.
  EXPECT_FALSE(strip.messageController()->attachButton()->isVisibleTo(&strip));

  // A null bannerText means that the step has no text to compare.
  struct Step {
    const char *what;
    std::function<void()> act;
    QWidget *shown;
    const char *bannerText;
  } steps[] = {
      {"conversation 9", [&] { strip.setViewModel(vm); }, strip.messageController(), nullptr},
      {"a file", [&] { vm->setAttachment(Attachment::fromPath(file("a.txt"))); }, strip.attachmentsMessageController(),
       nullptr},
      {"no file", [&] { vm->setAttachment(nullptr); }, strip.messageController(), nullptr},
      {"messaging off",
       [&] {
         model->detail->flags = Vm::flagMessagingDisabled;
         vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
       },
       strip.messageDisabledController(), "Messaging is disabled in this conversation."},
      {"left privately",
       [&] {
         // The flag that turns messaging off is still set from the step before, yet the text
         // becomes the one for having left: membership is looked at before that flag.
         model->detail->memberFlags = 0;
         vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
       },
       strip.messageDisabledController(), "You are no longer a member of this group."},
      {"left publicly",
       [&] {
         // Replaces the flags, so messaging is no longer off. Membership is still 0, and a public
         // group then offers to rejoin.
         model->detail->flags = Vm::flagPublic;
         vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
       },
       strip.rejoinGroupController(), nullptr},
      {"back in",
       [&] {
         model->detail->memberFlags = Vm::memberActive;
         vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
       },
       strip.messageController(), nullptr},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    ASSERT_TRUE(ui_pump([&] { return strip.currentController() == s.shown; }));
    // Messaging off and having left privately show the same child, so the text alone tells those
    // two steps apart.
    if (s.bannerText) {
      EXPECT_EQ(strip.messageDisabledController()->message()->text().toStdString(), s.bannerText);
    }
    // The cast would give null for a child that does not take a view model, so this also checks
    // that all the children shown do.
    EXPECT_EQ(dynamic_cast<MessageBoxController *>(s.shown)->viewModel(), vm);
  }
  // Conversation "9" may upload, unlike "10" above.
  EXPECT_TRUE(strip.messageController()->attachButton()->isVisibleTo(&strip));
  // A visible view model given to the disabled banner keeps its text.
  strip.messageDisabledController()->setViewModel(vm);
  EXPECT_EQ(strip.messageDisabledController()->message()->text().toStdString(),
            "You are no longer a member of this group.");

  // Another conversation's broadcasts do not reload this strip; its own
  // reload shows the saved text again in the same entry.
  vm->state = MessageEntryState::disabled;
  // The state was changed just before without a broadcast. Had the strip heard this other view
  // model, its reload would have found "disabled" and swapped the entry for the banner.
  hidden->setAttachment(nullptr);
  broadcastFrom(hidden.get(), Broadcasts::shouldShowMessageEntryChanged(), ChatChange{"10"});
  // A strip that heard it would have handed its reload to the main queue.
  ASSERT_TRUE(ui_main_queue_ran());
  EXPECT_EQ(strip.currentController(), strip.messageController());
  vm->state = MessageEntryState::visible;
  vm->setSavedMessage("draft");
  {
    // Not an edit: the saved text stays "draft".
    QSignalBlocker quiet(strip.messageController()->messageEntryField());
    strip.messageController()->messageEntryField()->setPlainText("other");
  }
  // The child stays the same, so it is show() handing over the view model again that puts "draft"
  // back in place of "other".
  strip.reload();
  ASSERT_TRUE(ui_pump([&] { return strip.messageController()->messageEntryField()->toPlainText() == "draft"; }));
  EXPECT_EQ(strip.currentController(), strip.messageController());

  // Rejoin asks the core for this conversation.
  model->detail->flags = Vm::flagPublic;
  model->detail->memberFlags = 0;
  vm->modelChanged(ChatModel::ChatProperties::PermittedActions);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.rejoinGroupController(); }));
  QTest::mouseClick(strip.rejoinGroupController()->rejoinButton(), Qt::LeftButton);
  // The request leaves on the send queue, so it is polled for. Comparing the whole list also shows
  // that one click made one request.
  EXPECT_TRUE(ui_pump([&] {
    std::vector<std::string> joins = sent("im_join_conversation", "r['json']['convid']");
    return joins == std::vector<std::string>{"\"9\""};
  }));
}

// Real key events are used, so that the path from the field's key handling through sendMessage to
// the queue is covered, not just the last call.
TEST_F(MessageStrip, TheEntrySendsWhatWasTypedAndNothingBlank) {
  useFake();
  MessageEntryController entry;
  entry.resize(400, 80);
  entry.setViewModel(vm);
  MessageEntryTextView *field = entry.messageEntryField();
  // The cases share one entry and one fake, so a case also depends on the field having been
  // emptied by the one before.
  struct Case {
    const char *what;
    QString typed;
    const char *sent;  // null: nothing
  } cases[] = {
      {"plain", "hello", "hello"},
      {"spaces and a break kept", "  two", "  two\n"},
      {"white space only", "   ", nullptr},
      {"nothing", "", nullptr},
      {"two lines", "a", "a\nb"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The fake keeps the requests of earlier cases, so a case is judged by how far the count
    // grows: by one if something was sent, by none if not.
    const size_t before = sent("im_send_message", "r['json']['message']").size();
    QTest::keyClicks(field, c.typed);
    // The extra keys are chosen by the case's name; renaming a case means changing it here too.
    // For this one the leading spaces and the final break must both survive, giving "  two\n".
    if (std::string(c.what) == "spaces and a break kept") QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    if (std::string(c.what) == "two lines") {
      QTest::keyClick(field, Qt::Key_Return, Qt::AltModifier);
      QTest::keyClicks(field, "b");
    }
    QTest::keyClick(field, Qt::Key_Return);
    // Holds for the blank cases too: white space is cleared although it is not sent.
    EXPECT_TRUE(field->toPlainText().isEmpty());
    // Equals heightAfterSend, also where nothing was sent.
    EXPECT_EQ(entry.messageEntryFieldHeight(), 34);
    const std::vector<std::string> got = sent("im_send_message", "[r['json']['convid'], r['json']['message']]");
    if (c.sent) {
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), "[\"9\", " + jsonQuoted(c.sent) + "]");
    } else {
      EXPECT_EQ(got.size(), before);
    }
  }
}

// Follows one sheet through closing, a blank try, two accepted sends, a refusal and a retry. The
// replies scripted below are used up in order, so adding or removing a send shifts them all.
TEST_F(MessageStrip, TheSheetSendsTheFileWithItsMessageAndKeepsItWhenRefused) {
  // Each send first copies its file into a place the core gives in its store.
  fs::create_directories(fs::path(dir.path) / "store");
  // Four paths for the four sends that reach the core. The inner quoting makes the path a JSON
  // string, as the core would answer it; the outer one makes that answer a string inside the
  // script.
  std::string places;
  for (int i = 0; i < 4; i++)
    places += std::string(i ? ", " : "") + R"({"body": )" +
              jsonQuoted(jsonQuoted(dir.path + "/store/sent" + std::to_string(i))) + "}";
  // The third reply is the refusal and falls to the first try with c.txt; the fourth accepts the
  // retry. The white-space try must reach the core with nothing, or it would use up a reply.
  useFake(R"({"actions": {"im_store_reserve_path": [)" + places + R"(],)"
          R"( "im_send_attachment": [{"body": "null"}, {"body": "null"},)"
          R"( {"status": 400, "body": "{\"error_code\": 7, \"error_message\": \"refused\"}"}, {"body": "null"}]}})");
  MessageEntryContainer strip;
  strip.resize(400, 300);
  strip.setViewModel(vm);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  QTest::keyClicks(strip.messageController()->messageEntryField(), "draft");
  vm->setAttachment(Attachment::fromPath(file("report.pdf", "%PDF")));
  AttachmentMessageController *sheet = strip.attachmentsMessageController();
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == sheet; }));
  EXPECT_EQ(sheet->dialogTitle()->text(), "Send file");
  // The sheet has its own field; the text got there through the view model's saved text.
  EXPECT_EQ(sheet->messageEntryField()->toPlainText(), "draft");
  auto *thumb = qobject_cast<FileAttachmentThumbnail *>(sheet->thumbnail());
  ASSERT_TRUE(thumb);
  // The name is set apart from the text around it.
  EXPECT_EQ(thumb->fileNameTextField()->text(), QChar(0x2068) + QStringLiteral("report.pdf") + QChar(0x2069));
  // Closing keeps the unsent text for the entry.
  QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  EXPECT_EQ(strip.messageController()->messageEntryField()->toPlainText(), "draft");
  // Closing drops the file, which is what brings the entry back.
  EXPECT_FALSE(vm->attachment());

  const std::string what = "r['json']['message']";
  vm->setAttachment(Attachment::fromPath(file("report.pdf", "%PDF")));
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == sheet; }));
  // "draft" came back along with the file, so it is removed before the next keys.
  sheet->messageEntryField()->clear();
  // White space alone: emptied, nothing sent, the file stays.
  QTest::keyClicks(sheet->messageEntryField(), "   ");
  QTest::keyClick(sheet->messageEntryField(), Qt::Key_Return);
  // sent() waits for the queue, so an empty list means that nothing was sent, not that it is still
  // on its way.
  EXPECT_TRUE(sent("im_send_attachment", what).empty());
  EXPECT_EQ(strip.currentController(), sheet);
  // An empty field sends the file alone.
  QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  // One request whose message is the empty JSON string. The plain entry sends nothing in this
  // case, but here the file is content enough.
  EXPECT_EQ(sent("im_send_attachment", what), std::vector<std::string>{"\"\""});
  // Two lines go unchanged.
  vm->setAttachment(Attachment::fromPath(file("b.txt")));
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == sheet; }));
  QTest::keyClicks(sheet->messageEntryField(), "one");
  QTest::keyClick(sheet->messageEntryField(), Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(sheet->messageEntryField(), "two");
  QTest::keyClick(sheet->messageEntryField(), Qt::Key_Return);
  // The sheet gives way once the send has succeeded, so this wait also keeps the next file from
  // being attached too early.
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  EXPECT_EQ(sent("im_send_attachment", what).back(), "\"one\\ntwo\"");
  // Refused by the core: the sheet stays with its file and message, and says so.
  std::shared_ptr<Attachment> kept = Attachment::fromPath(file("c.txt"));
  vm->setAttachment(kept);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == sheet; }));
  QTest::keyClicks(sheet->messageEntryField(), "caption");
  QTest::keyClick(sheet->messageEntryField(), Qt::Key_Return);
  ASSERT_TRUE(ui_pump([&] { return sheet->sendFailedText()->isVisibleTo(sheet); }));
  EXPECT_EQ(sheet->sendFailedText()->text(), "The file was not sent. Try again.");
  // The same object as before, not a new attachment made from the same path.
  EXPECT_EQ(vm->attachment(), kept);
  EXPECT_EQ(sheet->messageEntryField()->toPlainText(), "caption");
  EXPECT_EQ(strip.currentController(), sheet);
  // Sent again, it goes.
  QTest::keyClick(sheet->messageEntryField(), Qt::Key_Return);
  ASSERT_TRUE(ui_pump([&] { return strip.currentController() == strip.messageController(); }));
  // The refused try carried the same caption, so it is the return to the entry just above that
  // shows the second one was accepted.
  EXPECT_EQ(sent("im_send_attachment", what).back(), "\"caption\"");
}

// Checks three things after a paste, which can differ: the attachment, the text in the field and
// the saved text.
TEST_F(MessageStrip, PastesBecomeAttachmentsOrText) {
  // Pasted pictures have no path of their own and are stored at the one the core reserves, so
  // "pasted" in the attachment's path marks them.
  const std::string reserved = dir.path + "/pasted.jpeg";
  useFake(fakeScript({{"im_store_reserve_path", {jsonQuoted(reserved)}}}));
  MessageEntryController entry;
  entry.resize(400, 80);
  entry.setViewModel(vm);
  MessageEntryTextView *field = entry.messageEntryField();
  QImage picture(12, 8, QImage::Format_RGB32);
  picture.fill(Qt::green);
  // A real PNG, made in memory, because the bytes have to decode for the paste to count as a
  // picture.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "PNG"));
  // The picture is inside the HTML itself. The last case names one on the web instead; it makes no
  // attachment, and the words are pasted.
  const QString dataImg = "<img src=\"data:image/png;base64," + QString::fromLatin1(png.toBase64()) + "\">";
  const QString local = file("notes.txt");
  struct Case {
    const char *what;
    std::function<void(QMimeData &)> fill;
    const char *typedBefore;
    const char *attachmentPath;  // null: none
    const char *text;            // the field afterwards
    const char *saved;           // the saved text afterwards
  } cases[] = {
      {"plain text", [](QMimeData &m) { m.setText("just words"); }, "", nullptr, "just words", "just words"},
      {"the first of two files",
       [&](QMimeData &m) { m.setUrls({QUrl::fromLocalFile(local), QUrl::fromLocalFile("/etc/hostname")}); }, "",
       "notes", "", ""},
      {"a web address is text", [](QMimeData &m) { m.setUrls({QUrl("https://example.org/")}); m.setText("https://example.org/"); },
       "", nullptr, "https://example.org/", "https://example.org/"},
      {"picture bytes", [&](QMimeData &m) { m.setData("image/png", png); }, "", "pasted", "", ""},
      {"rich text with a picture into an empty field",
       [&](QMimeData &m) { m.setHtml("<p>look</p>" + dataImg); m.setText("look"); }, "", "pasted", "", "look"},
      {"rich text with a picture after typing",
       [&](QMimeData &m) { m.setHtml("<p>look</p>" + dataImg); m.setText("look"); }, "mine", "pasted", "mine", "mine"},
      {"rich text naming a web picture",
       [&](QMimeData &m) { m.setHtml("<b>bold</b><img src='http://127.0.0.1:9/x.png'>"); m.setText("bold"); }, "",
       nullptr, "bold", "bold"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Both are reset, since the cases share a view model. Clearing the field counts as an edit and
    // so empties the saved text as well; without that, "just words" would still be there in the
    // next case.
    vm->setAttachment(nullptr);
    field->clear();
    // Typed rather than set, so that it becomes the saved text as typing does.
    QTest::keyClicks(field, c.typedBefore);
    // The clipboard owns what it is given.
    auto *data = new QMimeData;
    c.fill(*data);
    QApplication::clipboard()->setMimeData(data);
    field->paste();
    QApplication::clipboard()->clear();
    if (c.attachmentPath) {
      ASSERT_TRUE(vm->attachment());
      // For the two files "notes" shows that the first was taken and not the second.
      EXPECT_NE(vm->attachment()->path.toStdString().find(c.attachmentPath), std::string::npos);
    } else {
      EXPECT_FALSE(vm->attachment());
    }
    EXPECT_EQ(field->toPlainText().toStdString(), c.text);
    // Rich text pasted into the empty field leaves the field empty but "look" saved; after typing
    // "mine" it is "mine" in both.
    EXPECT_EQ(vm->savedMessage(), c.saved);
  }
}

TEST_F(MessageStrip, ThumbnailsShowTheCentredSquareOfLargePicturesAndAFilesImage) {
  // The expected origin is half of what is cut off, rounded down: 400 by 300 gives (400 - 300) / 2
  // = 50, 121 by 10 gives 111 / 2 = 55, and 30 by 500 gives 470 / 2 = 235 from the top. 100 by 80
  // is returned whole, though it is not square.
  struct Case {
    QSize picture, shown;
    QPoint from;
  } cases[] = {
      {{400, 300}, {300, 300}, {50, 0}},
      {{100, 80}, {100, 80}, {0, 0}},
      {{121, 10}, {10, 10}, {55, 0}},
      {{30, 500}, {30, 30}, {0, 235}},
  };
  for (const Case &c : cases) {
    QImage picture(c.picture, QImage::Format_RGB32);
    picture.fill(Qt::white);
    // The one red pixel marks the expected corner: if the square is cut a pixel off, white turns
    // up at 0, 0 instead.
    picture.setPixelColor(c.from, Qt::red);
    const QImage square = thumbnailSquare(picture);
    EXPECT_EQ(square.size(), c.shown);
    EXPECT_EQ(square.pixelColor(0, 0), QColor(Qt::red));
  }
  // A file the desktop has no icon for shows the "attach" image, drawn.
  FileAttachmentThumbnail file;
  file.setFile("notes.xyz", QIcon());
  // The image takes the place of a text label, so there must be no text.
  EXPECT_TRUE(file.fileIconView()->text().isEmpty());
  const QImage attach = file.fileIconView()->pixmap().toImage();
  ASSERT_FALSE(attach.isNull());
  // A pixmap can exist and still be fully transparent, so the pixels that are more than half
  // opaque are counted.
  int inked = 0;
  for (int y = 0; y < attach.height(); y++)
    for (int x = 0; x < attach.width(); x++) inked += attach.pixelColor(x, y).alpha() > 128;
  EXPECT_GT(inked, 100) << "the image is blank";
}

TEST_F(MessageStrip, TheEmojiListIsReadFromTheUnicodeDataAndSearchedByName) {
  // Three lines of this sample should be kept. The group heading, the unqualified 263A without its
  // FE0F, and the line whose code is not hexadecimal are passed over.
  const QString sample = file("emoji-test.txt",
                              "# group: Smileys\n"
                              "1F600                                                  ; fully-qualified     # \xF0\x9F\x98\x80 E1.0 grinning face\n"
                              "263A FE0F                                              ; fully-qualified     # \xE2\x98\xBA\xEF\xB8\x8F E0.6 smiling face\n"
                              "263A                                                   ; unqualified         # \xE2\x98\xBA E0.6 smiling face\n"
                              "1F468 200D 1F469 200D 1F467                            ; fully-qualified     # x E2.0 family: man, woman, girl\n"
                              "ZZZZ ; fully-qualified # broken\n");
  std::vector<EmojiEntry> all = EmojiPicker::parse(sample);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text, QString::fromUtf8("\U0001F600"));
  // Two code points make one entry: the variation selector FE0F has to be kept with 263A.
  EXPECT_EQ(all[1].text, QString::fromUtf8("\u263A\uFE0F"));
  // The name is everything after the version mark, with its own colon and commas.
  EXPECT_EQ(all[2].name, "family: man, woman, girl");
  // Words match in any order and any case, and all must be found: "grinning face" has FACE but not
  // smiling, so one entry is left.
  EXPECT_EQ(EmojiPicker::search(all, "FACE smiling").size(), 1u);
  // An empty search filters nothing out.
  EXPECT_EQ(EmojiPicker::search(all, "").size(), 3u);
  // The real list is read only where it is installed, so the test passes without it and logs that
  // this part was left out.
  if (fs::exists(EmojiPicker::defaultSource)) {
    std::vector<EmojiEntry> real = EmojiPicker::parse(EmojiPicker::defaultSource);
    EXPECT_GT(real.size(), 3000u);
    EXPECT_FALSE(EmojiPicker::search(real, "grinning face").empty());
  } else {
    GTEST_LOG_(INFO) << "no " << EmojiPicker::defaultSource << " (package unicode-data): the real list is not read";
  }
}

}  // namespace
