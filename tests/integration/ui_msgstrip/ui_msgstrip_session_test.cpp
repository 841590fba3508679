// The message strip on a private X server beside the chat page, with the
// real core and the stand-in service's IM role and storage server: typed
// texts reaching the service in order and in their conversation, the
// service's reply shown in the page, the length limits and growth as a
// table, typing notices, files and pictures pasted through the X clipboard
// (and refused where they are no regular file), the description of each
// kind of file at the service, the two banners, and files dropped on the
// entry, the attachment sheet and its thumbnail.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QVariantAnimation>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <filesystem>
#include <fstream>

#include "phone/hollin/desktop/app/attachments/MessageSendQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentMessageController.h"
#include "phone/hollin/desktop/app/messageentry/AttachmentThumbnails.h"
#include "phone/hollin/desktop/app/messageentry/DragView.h"
#include "phone/hollin/desktop/app/messageentry/EntryBanners.h"
#include "phone/hollin/desktop/app/messageentry/EntryLimits.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryContainer.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryController.h"
#include "phone/hollin/desktop/app/messageentry/MessageEntryTextView.h"
#include "phone/hollin/desktop/app/replies/Requests.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/webview/MessageWebView.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"
#include "tests/integration/im/im_api_fixture.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/test_process.h"
#include "tests/support/ui_chat_page_app.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_page_painted.h"
#include "tests/support/ui_picture_button.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_session.h"
#include "tests/support/x_bell_watch.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_window_picture.h"
#include "tests/support/wait.h"

// The web engine's own code frees objects with a sized delete of a base
// type, which the sanitizer reports; its threads keep allocations to the end.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;

// Conversations 9 and 10 take texts and files (SEND_MESSAGE and
// ATTACHMENT_UPLOAD); 11 is a public group the user left; 12 has
// messaging disabled.
const char *const OPEN_CYCLE = R"({"change_sequence": 7, "type": 1, "title": "%s", "flags": 0, "permitted": 1049088,
  "members": [{"index": 0, "name": "Ada", "flags": 12, "read": 1}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "hello from Bob"}]})";
const char *const LEFT_CYCLE = R"({"change_sequence": 2, "type": 1, "title": "Left", "flags": 4, "permitted": 512,
  "members": [{"index": 0, "name": "Ada", "flags": 8}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "bye"}]})";
const char *const DISABLED_CYCLE = R"({"change_sequence": 2, "type": 1, "title": "Quiet", "flags": 128,
  "permitted": 1049088, "members": [{"index": 0, "name": "Ada", "flags": 12}, {"index": 1, "name": "Bob", "flags": 4}],
  "messages": [{"index": 1, "origin": 1, "text": "shh"}]})";

std::string cycle(const char *pattern, const std::string &title) {
  std::string c = pattern;
  size_t at = c.find("%s");
  if (at != std::string::npos) c.replace(at, 2, title);
  return c;
}

class StripOnScreen : public WithChatPageApp<ImApiFixture> {
 protected:
  // The session's processes (and the web engine's) live for the suite.
  void TearDown() override {
    EcapiHttpHandler::shared().setPort(port);
    stop_core_and_service();
  }

  // The core signed in, conversations 9 to 12 subscribed with their detail.
  void startCore() {
    std::string path = (root / "im.json").string();
    python_output(
        "import json,sys; f=json.load(open(sys.argv[1])); c=f['conversations']\n"
        "c[0]['cycle']=json.loads(sys.argv[2]); c[1]['cycle']=json.loads(sys.argv[3])\n"
        "c.append(dict(c[1], id=11, key='11' * 16, cycle=json.loads(sys.argv[4])))\n"
        "c.append(dict(c[1], id=12, key='12' * 16, cycle=json.loads(sys.argv[5])))\n"
        "f['first_cloud_index']=2; json.dump(f, open(sys.argv[6], 'w'))",
        {im_fixture, cycle(OPEN_CYCLE, "Team"), cycle(OPEN_CYCLE, "Other"), LEFT_CYCLE, DISABLED_CYCLE, path});
    start_all(path, source_dir + "/tools/service/contacts.json", {"--storage-port", "0", "--history-port", "0"});
    ASSERT_FALSE(HasFatalFailure());
    EcapiHttpHandler::shared().setPort(port);
    for (const char *id : {"9", "10", "11", "12"}) {
      post("/action", std::string(R"({"action":"im_subscribe","convid":)") + id + "}");
      ASSERT_TRUE(wait_for(
          [&] {
            std::optional<IMDetail> d = ImDetailRequest(id).send();
            return d && d->messageRange && d->messageRange->end >= 2 && d->memberFlags;
          },
          60, std::string("conversation ") + id));
    }
  }
  // A conversation's models as the subscriptions would build them.
  static std::shared_ptr<ChatViewModel> open(const std::string &id, MessageEntryViewModel::Clock clock = {}) {
    std::shared_ptr<ChatModel> model = ChatModel::create(id);
    model->detail = ImDetailRequest(id).send();
    auto vm = std::make_shared<ChatViewModel>(model, std::shared_ptr<SubscriptionsViewModel>(), ChatCallStarters{},
                                              std::move(clock));
    vm->modelChanged(ChatModel::ChatProperties::Initialised);
    return vm;
  }

  // The pane: the drop target holding the page (when wanted) over the strip.
  struct Pane {
    explicit Pane(bool withPage) {
      window.resize(520, withPage ? 720 : 360);
      auto *outer = new QVBoxLayout(&window);
      outer->setContentsMargins(0, 0, 0, 0);
      drag = new DragView(&window);
      outer->addWidget(drag);
      auto *inner = new QVBoxLayout(drag);
      inner->setContentsMargins(0, 0, 0, 0);
      if (withPage) {
        page = new WebViewContentController("MainChat", drag, UrlOpener());
        inner->addWidget(page, 1);
      } else {
        inner->addStretch(1);
      }
      strip = new MessageEntryContainer(drag);
      strip->dragHandler = drag;
      inner->addWidget(strip);
    }
    void show(const std::shared_ptr<ChatViewModel> &chat) {
      drag->viewModel = chat;
      strip->setViewModel(chat->messageEntryViewModel);
    }
    // Shown at a fixed place on the screen, for drags by screen position.
    bool placedAndShown(const std::shared_ptr<ChatViewModel> &chat) {
      window.move(20, 40);
      show(chat);
      return showExposed(window) && pump([&] { return strip->currentController() == strip->messageController(); });
    }
    MessageEntryTextView *field() const { return strip->messageController()->messageEntryField(); }
    // The pane once its layout is done and the page in it has painted.
    void shot(const std::string &name) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
      if (page) {
        EXPECT_TRUE(ui_page_painted(*page->webView()->page())) << name;
      }
      ui_save_window_picture(window, UiSession::screens("message_strip") / (name + ".png"));
    }
    QWidget window;
    DragView *drag = nullptr;
    WebViewContentController *page = nullptr;
    MessageEntryContainer *strip = nullptr;
  };

  static bool pump(const std::function<bool()> &done) { return UiSessionTest::pump(done); }
  static bool showExposed(QWidget &window) { return UiSessionTest::showExposed(window); }

  // The texts the IM role received, as "conversation text", in order.
  std::vector<std::string> sentTexts() {
    std::vector<std::string> out;
    static const QRegularExpression conv(R"(5121:u64=(\d+))"), text(R"(5179:enc=\\"(.*?)\\")");
    for (const std::string &line :
         record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line']")) {
      const QString l = QString::fromStdString(line);
      out.push_back((conv.match(l).captured(1) + " " + text.match(l).captured(1)).toStdString());
    }
    return out;
  }
  std::vector<std::string> sends() {
    return record_values(s, "r['event'] == 'im_request' and r['action'] == 3081", "r['line']");
  }
  // Types the text and presses Return, as a user would.
  static void typeAndSend(QWidget *field, const QString &text) {
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
  }
  // Puts the text on the clipboard and pastes it into the emptied field.
  static void pasteInto(QWidget *field, const QString &text) {
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    QApplication::clipboard()->setText(text);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
  }

};

TEST_F(StripOnScreen, TypedTextsReachTheServiceInOrderInTheirConversationAndTheReplyShowsInThePage) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9"), ten = open("10");
  ASSERT_EQ(nine->messageEntryViewModel->state, MessageEntryState::visible);
  Pane pane(true);
  pane.show(nine);
  ASSERT_TRUE(showExposed(pane.window));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  EXPECT_TRUE(pane.strip->messageController()->attachButton()->isVisible());
  pane.page->reloadScript();
  pane.page->selectChat("9");
  ASSERT_TRUE(pump([&] { return pane.page->initialised(); }));

  // A hundred texts as fast as keys can be typed; the conversation changes
  // half way, while earlier texts may still be on their way.
  std::vector<std::string> expected;
  for (int i = 0; i < 100; i++) {
    if (i == 50) {
      pane.show(ten);
      ASSERT_TRUE(pump([&] { return pane.strip->messageController()->viewModel() == ten->messageEntryViewModel; }));
    }
    typeAndSend(pane.field(), QString("m%1").arg(i));
    expected.push_back(std::string(i < 50 ? "9" : "10") + " m" + std::to_string(i));
  }
  EXPECT_TRUE(pane.field()->toPlainText().isEmpty());
  std::vector<std::string> got;
  ASSERT_TRUE(wait_for(
      [&] {
        QCoreApplication::processEvents();
        got = sentTexts();
        return got.size() >= expected.size();
      },
      120, "a hundred texts at the service"));
  EXPECT_EQ(got, expected);

  // Bob answers in conversation 9; the page shows it under the texts sent.
  pane.show(nine);
  command(R"({"conversation": 9, "cycle": {"change_sequence": 9, "type": 1, "title": "Team", "permitted": 1049088, )"
          R"("message_count": 52, "members": [{"index": 0, "name": "Ada", "flags": 12}, )"
          R"({"index": 1, "name": "Bob", "flags": 4}], "messages": [{"index": 52, "origin": 1, "text": "got them all"}]}})");
  std::optional<IMDetail> d;
  ASSERT_TRUE(wait_for(
      [&] {
        d = ImDetailRequest("9").send();
        return d && d->messageRange && d->messageRange->end >= 53;
      },
      60, "the reply in the core"));
  pane.page->updateState(100, QString(R"([{"id":"9","change_seq":%1}])").arg(d->changeSeq));
  auto shown = [&] {
    std::optional<QVariant> out;
    pane.page->webView()->page()->runJavaScript("document.body.innerText", [&](const QVariant &v) { out = v; });
    pump([&] { return out.has_value(); });
    return out ? out->toString() : QString();
  };
  EXPECT_TRUE(pump([&] { return shown().contains("got them all"); })) << shown().right(300).toStdString();
  pane.shot("entry_and_reply");
  const QString text = shown();
  EXPECT_LT(text.lastIndexOf("m49"), text.lastIndexOf("got them all"));
}

TEST_F(StripOnScreen, TheLimitsAndTheGrowthOfTheEntryAsATable) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9");
  Pane pane(false);
  pane.show(nine);
  ASSERT_TRUE(showExposed(pane.window));
  MessageEntryController *entry = pane.strip->messageController();
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == entry; }));
  MessageEntryTextView *field = pane.field();
  // Empty: one line of at least 17 points within the insets of 6.
  EXPECT_EQ(entry->messageEntryFieldHeight(), 29);
  EXPECT_EQ(entry->emojiButtonRightInset(), 9);
  EXPECT_EQ(pictureControlFault(entry->findChild<QWidget *>("emojiButton")), "");

  const QString zwj(QChar(0x200D));
  struct Row {
    const char *what;
    QString text;
    qsizetype scalarsKept;
    const char *limitText;  // null: none shown
    bool sent;
    bool bell;  // rung when the hard limit cut the text
    // A send leaves 34 while the growth rule's last height stays 90: the
    // next tall text, measured at 90 again, does not change it.
    double height;
  } rows[] = {
      {"4000 is sent", QString(4000, 'a'), 4000, nullptr, true, false, 90},
      {"4001 is one too long", QString(4001, 'b'), 4001, "This message is 1 character too long.", false, false, 34},
      {"4002 is two too long", QString(4002, 'c'), 4002, "This message is 2 characters too long.", false, false, 90},
      {"9000 are cut to 8000", QString(9000, 'd'), 8000, "This message is 4,000 characters too long.", false, true,
       90},
      {"a joiner at the cut goes", QString(7999, 'e') + zwj + QString(1000, 'f'), 7999,
       "This message is 3,999 characters too long.", false, true, 90},
  };
  XBellWatch bells;
  ASSERT_TRUE(bells.ok()) << "no keyboard extension on the test's X server";
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const size_t before = sends().size();
    const int rungBefore = bells.rung();
    pasteInto(field, r.text);
    ASSERT_TRUE(pump([&] { return EntryLimits::scalarCount(field->toPlainText()) == r.scalarsKept; }))
        << EntryLimits::scalarCount(field->toPlainText());
    if (r.bell) {
      EXPECT_TRUE(pump([&] { return bells.rung() > rungBefore; })) << "no bell for the cut";
    } else {
      // Once the server has done all the application asked, a bell the
      // paste rang has been told to the watch.
      QGuiApplication::sync();
      EXPECT_EQ(bells.rung(), rungBefore);
    }
    EXPECT_EQ(entry->isMessageOverLimit(), r.limitText != nullptr);
    EXPECT_EQ(entry->wordLimitText()->isVisible(), r.limitText != nullptr);
    if (r.limitText) {
      EXPECT_EQ(entry->wordLimitText()->text().toStdString(), r.limitText);
    }
    EXPECT_FALSE(field->toPlainText().endsWith(zwj));
    EXPECT_EQ(entry->messageEntryFieldHeight(), r.height);
    EXPECT_TRUE(field->verticalScrollBar()->isVisible());
    EXPECT_EQ(entry->emojiButtonRightInset(), 24);
    if (r.limitText && std::string(r.what).find("4002") != std::string::npos) {
      // The over-limit text has slid all the way in.
      auto *slide = entry->findChild<QVariantAnimation *>("wordLimitSlide");
      ASSERT_TRUE(slide);
      ASSERT_TRUE(pump([&] {
        return slide->state() == QAbstractAnimation::Stopped &&
               entry->wordLimitText()->maximumHeight() == slide->endValue().toInt();
      }));
      pane.shot("entry_over_limit");
    }
    QTest::keyClick(field, Qt::Key_Return);
    if (r.sent) {
      EXPECT_TRUE(field->toPlainText().isEmpty());
      EXPECT_EQ(entry->messageEntryFieldHeight(), 34);
      ASSERT_TRUE(wait_for([&] { return sends().size() == before + 1; }, 60, "the long text at the service"));
      EXPECT_NE(sends().back().find(std::string(4000, 'a')), std::string::npos);
    } else {
      // Kept in the field, emptied from the saved text, nothing sent.
      EXPECT_EQ(EntryLimits::scalarCount(field->toPlainText()), r.scalarsKept);
      EXPECT_TRUE(nine->messageEntryViewModel->savedMessage().empty());
    }
  }

  // Growth: a family emoji is one character; lines grow the field to 90,
  // then it scrolls; deleting them shrinks it again.
  pasteInto(field, QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467"));
  ASSERT_TRUE(pump([&] { return entry->lastNumChars == 1; })) << entry->lastNumChars;
  EXPECT_EQ(entry->messageEntryFieldHeight(), 29);
  pane.shot("entry_emoji");
  QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(field, Qt::Key_Delete);
  QTest::keyClicks(field, "one");
  for (int i = 0; i < 8; i++) {
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(field, "more");
  }
  EXPECT_EQ(field->toPlainText().count('\n'), 8);
  EXPECT_EQ(entry->messageEntryFieldHeight(), 90);
  EXPECT_EQ(entry->emojiButtonRightInset(), 24);
  for (int i = 0; i < 36; i++) QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_LT(entry->messageEntryFieldHeight(), 90);
  EXPECT_EQ(entry->emojiButtonRightInset(), 9);
  EXPECT_FALSE(field->verticalScrollBar()->isVisible());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(entry->messageEntryFieldHeight(), 34);
  pane.shot("entry_after_send");
  // The texts reach the service in order: once this last one is there, an
  // over-limit text sent before would be there too.
  ASSERT_TRUE(wait_for([&] { return sends().size() >= 2; }, 60, "the shrunk text at the service"));
  EXPECT_EQ(sends().size(), 2u);
  EXPECT_NE(sends().back().find("one"), std::string::npos) << sends().back();
}

TEST_F(StripOnScreen, TypingNoticesFollowTheRuleAndTheStopNamesNoConversation) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  // The recording fake in front of the core sees what the strip sends.
  FakeLocalApi fake("{}", port);
  ASSERT_NE(fake.port(), 0);
  EcapiHttpHandler::shared().setPort(fake.port());
  const auto start = std::chrono::system_clock::now();
  auto now = start;
  std::shared_ptr<ChatViewModel> nine = open("9", [&] { return now; });
  Pane pane(false);
  pane.show(nine);
  ASSERT_TRUE(showExposed(pane.window));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  for (auto [seconds, key] : std::vector<std::pair<int, char>>{{0, 'a'}, {2, 'b'}, {6, 'c'}}) {
    now = start + std::chrono::seconds(seconds);
    QTest::keyClicks(pane.field(), QString(key));
  }
  QTest::keyClick(pane.field(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(pane.field(), Qt::Key_Delete);
  messageSendQueue().drain();
  std::vector<std::string> notices = fake.recorded(
      "[r['json'].get('typing'), r['json'].get('convid')] if r['json'] and "
      "r['json'].get('action') == 'im_set_typing' else None");
  notices.erase(std::remove(notices.begin(), notices.end(), "null"), notices.end());
  EXPECT_EQ(notices, (std::vector<std::string>{R"([true, "9"])", R"([true, "9"])", R"([false, null])"}));
  // The core passes the notice and the stop on to the service.
  auto statuses = [&] { return record_values(s, "r['event'] == 'request' and r.get('name') == 'STATUS'", "r['summary']"); };
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 2; }, 30, "the status reports"));
  std::vector<std::string> got = statuses();
  EXPECT_NE(got.front().find("314:u64=9"), std::string::npos) << got.front();
  EXPECT_NE(got.back().find("276:u32=3"), std::string::npos) << got.back();
}

// The picture and file kinds as the service receives them.
TEST_F(StripOnScreen, FilesArePastedThroughTheClipboardDescribedAndRefusedUnlessRegular) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9");
  Pane pane(false);
  pane.show(nine);
  ASSERT_TRUE(showExposed(pane.window));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  AttachmentMessageController *sheet = pane.strip->attachmentsMessageController();

  const fs::path files = root / "files";
  fs::create_directories(files);
  auto picture = [&](const std::string &name, int w, int h, const char *format) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    EXPECT_TRUE(image.save(QString::fromStdString((files / name).string()), format));
    return (files / name).string();
  };
  auto plain = [&](const std::string &name, const std::string &bytes) {
    std::ofstream(files / name, std::ios::binary) << bytes;
    return (files / name).string();
  };
  // Puts the data on the X clipboard with xclip, and pastes it.
  auto paste = [&](const char *type, const std::string &data) {
    test_process xclip({"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i"});
    xclip.send(data);
    xclip.close_input();
    ASSERT_TRUE(pump([&] {
      const QMimeData *m = QApplication::clipboard()->mimeData();
      return m && m->hasFormat(type);
    })) << type;
    // The field reads the clipboard while it handles the key.
    QTest::keyClick(pane.field(), Qt::Key_V, Qt::ControlModifier);
    if (xclip.pid > 0) kill(xclip.pid, SIGTERM);
  };

  // Refused: what is no local regular file never becomes an attachment.
  fs::create_directories(files / "folder");
  ASSERT_EQ(mkfifo((files / "pipe").c_str(), 0600), 0);
  fs::create_symlink(files / "folder", files / "link");
  for (const std::string &uri : {"file://" + (files / "folder").string(), "file://" + (files / "pipe").string(),
                                 std::string("file:///dev/zero"), "file://" + (files / "link").string()}) {
    SCOPED_TRACE(uri);
    UiLogCapture log;
    ASSERT_NO_FATAL_FAILURE(paste("text/uri-list", uri + "\r\n"));
    // A file taken would have the strip change on the main queue.
    ASSERT_TRUE(ui_main_queue_ran());
    EXPECT_FALSE(nine->messageEntryViewModel->attachment());
    EXPECT_EQ(pane.strip->currentController(), pane.strip->messageController());
    Logger::shared().flush();
    EXPECT_NE(log.text().find("Not attaching: the path names a"), std::string::npos) << log.text();
  }

  // A file by its URL (the first of two), sent with a message.
  const std::string png = picture("shot.png", 300, 200, "PNG");
  ASSERT_NO_FATAL_FAILURE(paste("text/uri-list", "file://" + png + "\r\nfile://" + plain("second.txt", "x") + "\r\n"));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == sheet; }));
  EXPECT_EQ(sheet->dialogTitle()->text(), "Send image");
  ASSERT_TRUE(pump([&] {
    auto *thumb = qobject_cast<QLabel *>(sheet->thumbnail());
    return thumb && !thumb->pixmap().isNull();
  }));
  EXPECT_EQ(qobject_cast<QLabel *>(sheet->thumbnail())->pixmap().size(), QSize(120, 120));
  pane.shot("attachment_sheet");
  // Its buttons are pictures, found by name as a screen reader does.
  for (const char *name : {"closeButton", "sendButton", "emojiButton"})
    EXPECT_EQ(pictureControlFault(sheet->findChild<QWidget *>(name)), "") << name;
  size_t before = sends().size();
  typeAndSend(sheet->messageEntryField(), "with a caption");
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  ASSERT_TRUE(wait_for([&] { return sends().size() > before; }, 60, "the file at the service"));
  std::string line = sends().back();
  EXPECT_NE(line.find("5240:str=\\\"image/png\\\""), std::string::npos) << line;
  EXPECT_NE(line.find("5249:u32=300 5250:u32=200"), std::string::npos) << line;
  EXPECT_NE(line.find("with a caption"), std::string::npos) << line;

  // A picture's bytes: stored where the core says, then sent.
  std::ifstream in(png, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_NO_FATAL_FAILURE(paste("image/png", bytes));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == sheet; }));
  ASSERT_TRUE(nine->messageEntryViewModel->attachment());
  EXPECT_EQ(nine->messageEntryViewModel->attachment()->fileType, "jpeg");
  before = sends().size();
  QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return sends().size() > before; }, 60, "the pasted picture at the service"));
  line = sends().back();
  EXPECT_NE(line.find("5240:str=\\\"image/jpeg\\\""), std::string::npos) << line;
  EXPECT_NE(line.find("5249:u32=300 5250:u32=200"), std::string::npos) << line;
}

TEST_F(StripOnScreen, EachKindOfFileReachesTheServiceWithItsDescription) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9");
  Pane pane(false);
  pane.show(nine);
  ASSERT_TRUE(showExposed(pane.window));
  AttachmentMessageController *sheet = pane.strip->attachmentsMessageController();
  const fs::path files = root / "kinds";
  fs::create_directories(files);
  auto save = [&](const std::string &name, const char *format) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    EXPECT_TRUE(image.save(QString::fromStdString((files / name).string()), format));
  };
  save("photo.jpg", "JPEG");
  save("shot.png", "PNG");
  std::ofstream(files / "drawing.svg") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"/>)";
  std::ofstream(files / "report.pdf") << "%PDF-1.4\n";
  std::ofstream(files / "notes") << "plain";
  std::ofstream(files / "data.qzx") << "odd";
  struct Row {
    const char *name, *title, *mime;
    const char *pixels;  // null: no picture size (the core sends zeros)
  } rows[] = {
      {"photo.jpg", "Send image", "image/jpeg", "5249:u32=64 5250:u32=48"},
      {"shot.png", "Send image", "image/png", "5249:u32=64 5250:u32=48"},
      {"drawing.svg", "Send image", "image/svg+xml", nullptr},
      {"report.pdf", "Send file", "application/pdf", nullptr},
      {"notes", "Send file", "Application/", nullptr},
      {"data.qzx", "Send file", "Application/qzx", nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::shared_ptr<Attachment> a = Attachment::fromPath(QString::fromStdString((files / r.name).string()));
    ASSERT_TRUE(a);
    nine->messageEntryViewModel->setAttachment(a);
    ASSERT_TRUE(pump([&] { return pane.strip->currentController() == sheet && sheet->thumbnail(); }));
    EXPECT_EQ(sheet->dialogTitle()->text().toStdString(), r.title);
    if (std::string(r.name) == "report.pdf") pane.shot("attachment_sheet_file");
    if (std::string(r.name) == "data.qzx") {
      ASSERT_TRUE(pump([&] { return sheet->thumbnail()->isVisible(); }));
      pane.shot("attachment_sheet_unknown_file");
    }
    const size_t before = sends().size();
    QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return sends().size() > before; }, 60, "the file at the service"));
    const std::string line = sends().back();
    EXPECT_NE(line.find(std::string("5240:str=\\\"") + r.mime + "\\\""), std::string::npos) << line;
    EXPECT_NE(line.find("5234:u64=" + std::to_string(fs::file_size(files / r.name))), std::string::npos) << line;
    EXPECT_NE(line.find(r.pixels ? r.pixels : "5249:u32=0 5250:u32=0"), std::string::npos) << line;
    ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  }
}

TEST_F(StripOnScreen, BannersStandInForTheEntryAndRejoinAsksTheService) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> left = open("11"), quiet = open("12"), nine = open("9");
  EXPECT_EQ(left->messageEntryViewModel->state, MessageEntryState::leftPublicGroup);
  EXPECT_EQ(quiet->messageEntryViewModel->state, MessageEntryState::disabled);
  Pane pane(false);
  pane.show(left);
  ASSERT_TRUE(showExposed(pane.window));
  RejoinGroupController *rejoin = pane.strip->rejoinGroupController();
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == rejoin; }));
  EXPECT_EQ(rejoin->height(), 54);
  pane.shot("rejoin_banner");
  QTest::mouseClick(rejoin->rejoinButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for(
      [&] {
        for (const std::string &l : record_values(s, "r['event'] == 'im_request' and r['action'] == 3091", "r['line']"))
          if (l.find("5121:u64=11") != std::string::npos) return true;
        return false;
      },
      30, "the rejoin at the service"));

  pane.show(quiet);
  MessageDisabledController *disabled = pane.strip->messageDisabledController();
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == disabled; }));
  EXPECT_EQ(disabled->message()->text(), "Messaging is disabled in this conversation.");
  pane.shot("disabled_banner");

  // The strip follows its view model: sending taken away hides it, given
  // back shows the entry; a drag is refused while files are not taken.
  pane.show(nine);
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  std::shared_ptr<ChatModel> model = nine->model;
  model->detail->permittedActions = 0;
  model->propertyChanged.raise(ChatModel::ChatProperties::PermittedActions);
  ASSERT_TRUE(pump([&] { return pane.strip->collapsed(); }));
  EXPECT_EQ(pane.strip->height(), 0);
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/etc/hostname")});
  QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane.drag, &refused);
  EXPECT_FALSE(refused.isAccepted());
  EXPECT_FALSE(pane.drag->overlayShown());
  model->detail->permittedActions = MessageEntryViewModel::mayMessage | MessageEntryViewModel::mayUpload;
  model->propertyChanged.raise(ChatModel::ChatProperties::PermittedActions);
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->messageController(); }));
  EXPECT_GT(pane.strip->height(), 0);
  // Over the entry's field the overlay covers the whole pane.
  QDragEnterEvent taken(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(pane.field()->viewport(), &taken);
  EXPECT_TRUE(taken.isAccepted());
  EXPECT_TRUE(pane.drag->overlayShown());
  EXPECT_EQ(pane.drag->overlay()->geometry(), pane.drag->rect());
  QDragLeaveEvent gone;
  QApplication::sendEvent(pane.field()->viewport(), &gone);
  EXPECT_FALSE(pane.drag->overlayShown());
}

}  // namespace

namespace {

// The drag positions the X server has handed to our windows, and whether
// the drag has left them or dropped on them since.
class DragPositionsHeard : public QObject {
 public:
  DragPositionsHeard() { qApp->installEventFilter(this); }
  ~DragPositionsHeard() override { qApp->removeEventFilter(this); }
  int heard = 0;
  bool ended = false;

 protected:
  bool eventFilter(QObject *receiver, QEvent *e) override {
    if (!receiver->isWindowType()) return false;
    if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) heard++;
    if (e->type() == QEvent::DragLeave || e->type() == QEvent::Drop) ended = true;
    return false;
  }
};

// Drags from the helper window to a point of ours with xdotool, turning our
// event loop meanwhile; midway (over the target, button still down) runs
// the check. Each step waits for what it leads to: the helper's press and
// drag, and each position reaching our window. The helper's report of how
// the drag ended.
std::string dragWithXdotool(const std::vector<std::string> &urls, const QPoint &target,
                            const std::function<void()> &midway) {
  std::vector<std::string> args = {QZ_DRAG_SOURCE};
  args.insert(args.end(), urls.begin(), urls.end());
  test_process source(args);
  auto said = [&](const char *what) {
    return wait_until(
        [&] {
          QCoreApplication::processEvents();
          source.pump(10);
          return source.output.find(what) != std::string::npos;
        },
        test_wait_limit, std::chrono::milliseconds(10));
  };
  int x = 0, y = 0, w = 0, h = 0;
  if (!said("at ") || std::sscanf(source.output.c_str(), "at %d %d %d %d", &x, &y, &w, &h) != 4)
    return "no source window: " + source.output;
  auto xdotool = [](std::vector<std::string> a) {
    a.insert(a.begin(), "xdotool");
    test_process p(a);
    wait_until(
        [&] {
          QCoreApplication::processEvents();
          p.pump(5);
          return p.eof;
        },
        test_wait_limit, std::chrono::milliseconds(5));
  };
  const std::string sx = std::to_string(x + w / 2), sy = std::to_string(y + h / 2);
  xdotool({"mousemove", "--sync", sx, sy});
  xdotool({"mousedown", "1"});
  if (!said("pressed")) return "no press: " + source.output;
  xdotool({"mousemove", std::to_string(x + w / 2 - 10), std::to_string(y + h / 2 + 5)});
  if (!said("dragging")) return "no drag: " + source.output;
  DragPositionsHeard positions;
  for (int step = 0; step < 3; step++) {
    const int before = positions.heard;
    xdotool({"mousemove", std::to_string(target.x() + step), std::to_string(target.y() + step)});
    if (!ui_pump([&] { return positions.heard > before; })) return "no position at step " + std::to_string(step);
  }
  if (midway) midway();
  xdotool({"mouseup", "1"});
  // A drag our window refused ends at the source at once; ours hears it leave later.
  said("dropped");
  ui_pump([&] { return positions.ended; });
  // What our drop handed to the main queue has run.
  ui_main_queue_ran();
  const size_t at = source.output.find("dropped");
  std::string result = at == std::string::npos ? "no end" : source.output.substr(at, source.output.find('\n', at) - at);
  if (source.pid > 0) kill(source.pid, SIGTERM);
  return result;
}

TEST_F(StripOnScreen, ARealDropOfFilesTakesTheFirstRegularFileOnly) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9");
  Pane pane(true);
  ASSERT_TRUE(pane.placedAndShown(nine));
  pane.page->reloadScript();
  pane.page->selectChat("9");
  ASSERT_TRUE(pump([&] { return pane.page->initialised(); }));
  const fs::path files = root / "dropped";
  fs::create_directories(files / "folder");
  QImage image(80, 60, QImage::Format_RGB32);
  image.fill(Qt::darkRed);
  const std::string png = (files / "dropped.png").string();
  ASSERT_TRUE(image.save(QString::fromStdString(png), "PNG"));
  std::ofstream(files / "other.txt") << "x";
  // Over the page: the page takes no drop, the pane around it does.
  const QPoint overPane = pane.page->mapToGlobal(QPoint(pane.page->width() / 2, pane.page->height() / 2));
  const QPoint overField = pane.field()->mapToGlobal(QPoint(20, 10));

  // A folder first: refused, although the drag itself was offered.
  bool overlaid = false;
  std::string end = dragWithXdotool({"file://" + (files / "folder").string(), "file://" + png}, overPane,
                                    [&] { overlaid = pane.drag->overlayShown(); });
  // What the source hears of a refused drop is Qt's affair (it has heard
  // both answers); nothing is attached and the overlay is gone.
  EXPECT_TRUE(overlaid);
  EXPECT_NE(end.find("dropped"), std::string::npos) << end;
  EXPECT_FALSE(pane.drag->overlayShown());
  EXPECT_FALSE(nine->messageEntryViewModel->attachment());

  // A web address: offered like a file, refused at the drop, never fetched
  // (a listener on the address hears nothing).
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
  const std::string web = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/picture.png";
  overlaid = false;
  end = dragWithXdotool({web}, overPane, [&] { overlaid = pane.drag->overlayShown(); });
  EXPECT_TRUE(overlaid);
  EXPECT_NE(end.find("dropped"), std::string::npos) << end;
  EXPECT_FALSE(pane.drag->overlayShown());
  EXPECT_FALSE(nine->messageEntryViewModel->attachment());

  // Over the entry's field: the overlay covers the pane; the first file is
  // taken and the sheet replaces the entry.
  overlaid = false;
  end = dragWithXdotool({"file://" + png, "file://" + (files / "other.txt").string()}, overField,
                        [&] { overlaid = pane.drag->overlayShown(); });
  EXPECT_TRUE(overlaid);
  EXPECT_EQ(end, "dropped 1");
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == pane.strip->attachmentsMessageController(); }));
  ASSERT_TRUE(nine->messageEntryViewModel->attachment());
  EXPECT_EQ(nine->messageEntryViewModel->attachment()->path.toStdString(), fs::canonical(png).string());
  const size_t before = sends().size();
  QTest::mouseClick(pane.strip->attachmentsMessageController()->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return sends().size() > before; }, 60, "the dropped picture at the service"));
  EXPECT_NE(sends().back().find("5249:u32=80 5250:u32=60"), std::string::npos) << sends().back();
  // A fetch of the address dropped before this drop and send would have
  // connected by now.
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the dropped address was fetched";
  close(listener);

  // Where the conversation takes no files, no overlay and no drop.
  nine->model->detail->permittedActions = MessageEntryViewModel::mayMessage;
  nine->model->propertyChanged.raise(ChatModel::ChatProperties::PermittedActions);
  overlaid = true;
  end = dragWithXdotool({"file://" + png}, overPane, [&] { overlaid = pane.drag->overlayShown(); });
  // Refused from its start: no overlay, nothing attached.
  EXPECT_FALSE(overlaid);
  EXPECT_NE(end.find("dropped"), std::string::npos) << end;
  EXPECT_FALSE(nine->messageEntryViewModel->attachment());
  EXPECT_EQ(pane.strip->currentController(), pane.strip->messageController());
}

// Drops a file on a widget as the window would: the drag enters, then drops.
// Whether the drop was taken.
bool dropFile(QWidget *target, const QString &path) {
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile(path)});
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) return false;
  QDropEvent drop(QPointF(at), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  return drop.isAccepted();
}

TEST_F(StripOnScreen, AFileDroppedOnTheSheetOrItsThumbnailReplacesTheAttachment) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  std::shared_ptr<ChatViewModel> nine = open("9");
  Pane pane(false);
  ASSERT_TRUE(pane.placedAndShown(nine));
  AttachmentMessageController *sheet = pane.strip->attachmentsMessageController();
  const fs::path files = root / "sheet_drops";
  fs::create_directories(files);
  auto picture = [&](const std::string &name, QColor colour) {
    QImage image(90, 70, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(QString::fromStdString((files / name).string()), "PNG"));
    return QString::fromStdString((files / name).string());
  };
  auto plain = [&](const std::string &name) {
    std::ofstream(files / name) << "notes";
    return QString::fromStdString((files / name).string());
  };
  auto attached = [&] {
    std::shared_ptr<Attachment> a = nine->messageEntryViewModel->attachment();
    return a ? a->path : QString();
  };
  // The first file comes as a drop on the entry does; each next one is
  // dropped on a part of the sheet and takes the place of the one shown.
  ASSERT_TRUE(dropFile(pane.field()->viewport(), picture("first.png", Qt::darkGreen)));
  ASSERT_TRUE(pump([&] { return pane.strip->currentController() == sheet; }));
  auto thumbnail = [&] { return sheet->thumbnail(); };
  auto fileIcon = [&]() -> QWidget * {
    auto *file = qobject_cast<FileAttachmentThumbnail *>(sheet->thumbnail());
    return file ? file->fileIconView() : nullptr;
  };
  struct Drop {
    const char *where;
    std::function<QWidget *()> target;
    QString file;
    const char *title;
  } drops[] = {
      {"the picture's thumbnail", thumbnail, plain("notes.txt"), "Send file"},
      {"the file's thumbnail", thumbnail, plain("more.txt"), "Send file"},
      {"the file's icon", fileIcon, picture("second.png", Qt::darkMagenta), "Send image"},
      {"the sheet's title", [&] { return sheet->dialogTitle(); }, plain("last.txt"), "Send file"},
      {"the sheet itself", [&] { return sheet; }, picture("third.png", Qt::darkCyan), "Send image"},
  };
  for (const Drop &d : drops) {
    SCOPED_TRACE(d.where);
    QWidget *target = d.target();
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(dropFile(target, d.file));
    EXPECT_TRUE(pump([&] { return attached() == QFileInfo(d.file).canonicalFilePath(); })) << attached().toStdString();
    EXPECT_TRUE(pump([&] { return sheet->dialogTitle()->text() == d.title; }));
    EXPECT_EQ(pane.strip->currentController(), sheet);
    EXPECT_FALSE(pane.drag->overlayShown());
  }
  ASSERT_TRUE(dropFile(sheet->thumbnail(), picture("shown.png", QColor(200, 120, 30))));
  ASSERT_TRUE(pump([&] {
    auto *thumb = qobject_cast<QLabel *>(sheet->thumbnail());
    return thumb && !thumb->pixmap().isNull();
  }));
  // A real drop from another program on the thumbnail, as on the entry.
  const QString real = picture("real.png", QColor(40, 90, 160));
  bool overlaid = false;
  const std::string end = dragWithXdotool({"file://" + real.toStdString()},
                                          sheet->thumbnail()->mapToGlobal(QPoint(60, 60)),
                                          [&] { overlaid = pane.drag->overlayShown(); });
  EXPECT_TRUE(overlaid);
  EXPECT_EQ(end, "dropped 1");
  ASSERT_TRUE(pump([&] { return attached() == QFileInfo(real).canonicalFilePath(); })) << attached().toStdString();
  ASSERT_TRUE(pump([&] {
    auto *thumb = qobject_cast<QLabel *>(sheet->thumbnail());
    return thumb && !thumb->pixmap().isNull();
  }));
  pane.shot("attachment_sheet_after_drop");
  // What was dropped last is what is sent.
  const size_t before = sends().size();
  QTest::mouseClick(sheet->sendButton(), Qt::LeftButton);
  ASSERT_TRUE(wait_for([&] { return sends().size() > before; }, 60, "the dropped picture at the service"));
  EXPECT_NE(sends().back().find("5249:u32=90 5250:u32=70"), std::string::npos) << sends().back();
}

}  // namespace
