// The meeting editor in real windows: a series, an occurrence and a new
// meeting saved through the recording fake of the local API, the retry
// dialog, failed saves that keep the sheet open, the date rule in the
// pickers, and completions chosen with the mouse.

#include <algorithm>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_queue_settled.h"
#include "tests/support/ui_reply_mutation.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"
#include "tests/support/x_key_watch.h"

namespace {

// The meeting most tests open: one person and one room. The text has to end with its closing
// brace, because settings() inserts further members just before the last character.
const char *const meeting = R"({"title": "Weekly sync", "description": "Plans", "timezone": "Europe/London",
    "permanent": false, "start": "2026-12-01T10:00:00", "end": "2026-12-01T11:00:00",
    "participants": [{"email": "bo@example.org", "firstname": "Bo", "lastname": "Ek", "reply": "attending"},
                     {"email": "room@example.org", "lastname": "Blue room", "reply": "none", "meeting_room": true}]})";

// Decodes the sample meeting, with `extra` added as further JSON members. An extra of "layout":
// "equal_panes" turns the ending ...}]} into ...}], "layout": "equal_panes"}; the comma is
// supplied here, so `extra` must not begin with one.
ConferenceSettings settings(const std::string &extra = "") {
  std::string text = meeting;
  if (!extra.empty()) text.insert(text.size() - 1, ", " + extra);
  std::string why;
  return *ConferenceSettings::decode(parsedReply(text), &why);
}

// Each test first calls start() with the replies the fake shall give, then opens a meeting with
// beginEditing(), works the widgets found by at(), and reads what was sent from the fake's
// recording. answer() has to be called before the click that brings up a message box, because that
// click does not return until the box is closed.
class MeetingEditor : public UiSessionTest {
 protected:
  // `script` is JSON that maps an action to the list of its replies; "{}" serves tests that need
  // none. The shared handler gets the fake's port before the editor exists, so whatever the editor
  // sends goes to the fake. The fatal assertion returns from this function alone.
  void start(const std::string &script) {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    editor = std::make_unique<MeetingsEditController>(nullptr, QTimeZone(QByteArray("Europe/London")));
  }
  void TearDown() override {
    // The editor is destroyed before the fake it sends to, and takes the timers made by answer()
    // with it, as they are its children.
    editor.reset();
    fake.reset();
  }
  // Answers the next message boxes other than `keep` by clicking the
  // button with that text, in order; returns how many were answered.
  std::shared_ptr<std::vector<QString>> answer(std::vector<QString> buttons) {
    auto seen = std::make_shared<std::vector<QString>>();
    // A modal box runs its own event loop inside the click that opened it, so the test's next line
    // cannot answer it. A timer still fires in that loop and can press the button from there.
    auto *timer = new QTimer(editor.get());
    auto left = std::make_shared<std::vector<QString>>(std::move(buttons));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, left, seen] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      // Most ticks find no box on show; they change nothing and the timer tries again 20 ms later.
      if (box == nullptr || !box->isVisible() || left->empty()) return;
      seen->push_back(box->text() + " | " + box->informativeText());
      for (QAbstractButton *b : box->buttons())
        if (b->text() == left->front()) {
          // The answer is taken off the list before the click, so whatever the click sets going
          // already finds the next answer in front.
          left->erase(left->begin());
          b->click();
          break;
        }
      if (left->empty()) timer->stop();
    });
    timer->start(20);
    return seen;
  }
  void shot(const std::string &name) {
    // Lets pending layout and paint events run, so the picture shows the state the test has just
    // set.
    QCoreApplication::processEvents();
    editor->grab().save(QString::fromStdString((UiSession::screens("meeting_editor") / (name + ".png")).string()));
  }
  std::vector<std::string> bodies(const std::string &action) {
    // The expression is evaluated for each recorded request `r`. Requests of other actions give
    // None, which arrives here as the line "null"; `or {}` covers requests that had no JSON body.
    return fake->recorded("r['json'] if (r['json'] or {}).get('action') == '" + action + "' else None");
  }
  static std::vector<std::string> present(std::vector<std::string> lines) {
    // Drops the lines of requests that did not match, so the size of the result is the number of
    // matching requests.
    std::erase(lines, "null");
    return lines;
  }
  std::unique_ptr<FakeLocalApi> fake;
  // The sheet's widget of that name.
  template <class T>
  T *at(const char *name) const {
    return widgetNamed<T>(*editor, name);
  }
  std::unique_ptr<MeetingsEditController> editor;
};

}  // namespace

// A new title and a weekly rule on Monday and Friday reach the core as the
// series update with the whole settings.
TEST_F(MeetingEditor, ASeriesIsSavedWithItsNewTitleAndRule) {
  // An empty object as the reply, with neither an error nor a retry id, counts as success and lets
  // the sheet close.
  start(R"({"actions": {"conference_update_series": [{"body": "{}"}]}})");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-1"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  EXPECT_TRUE(at<QFrame>("noticeBanner")->isHidden());
  // The box shows an entry's display text, not the bare zone name, so the expected text is looked
  // up through the zone's value.
  EXPECT_EQ(at<QComboBox>("timeZoneDropdown")->currentText().toStdString(), editor->supportedTimezones.entries()[editor->supportedTimezones.indexForValue("Europe/London")].display.toStdString());
  shot("single_meeting");
  at<QLineEdit>("titleText")->selectAll();
  QTest::keyClicks(at<QLineEdit>("titleText"), "Planning review");
  at<QPushButton>("expandTimeOptionsButton")->click();
  EXPECT_TRUE(at<QWidget>("optionsRepeatContainer")->isVisible());
  // Entry 5 is the custom rule. Setting the index from code does not emit QComboBox's activated
  // signal, so the handler is called directly afterwards; the frequency and the end of the series
  // below are handled the same way.
  at<QComboBox>("optionsRepeatDropdown")->setCurrentIndex(5);
  editor->repeatChanged();
  MeetingsCustomRepeatController *custom = at<MeetingsCustomRepeatController>("MeetingsCustomRepeatController");
  ASSERT_TRUE(pump([&] { return custom->isVisible(); }));
  EXPECT_EQ(custom->repeatIntervalField->text(), "1");
  custom->repeatFrequencyDropdown->setCurrentIndex(1);
  custom->repeatFrequencyChanged();
  ASSERT_TRUE(pump([&] { return custom->weekCellPicker->isVisible(); }));
  // Cells count from Monday at 0, so these two clicks choose Monday and Friday. In the mask sent
  // below that is bit 0 plus bit 4: 1 + 16 = 17.
  QTest::mouseClick(custom->weekCellPicker->cellViews()[0], Qt::LeftButton);
  QTest::mouseClick(custom->weekCellPicker->cellViews()[4], Qt::LeftButton);
  QCoreApplication::processEvents();
  custom->grab().save(QString::fromStdString((UiSession::screens("meeting_editor") / "custom_repetition.png").string()));
  // No interval, no commit.
  custom->repeatIntervalField->clear();
  // keyClicks adds to the text already there, so the field is cleared before each try. An interval
  // of 0 can be typed but not committed, while the "x" of "1x" never enters the field.
  QTest::keyClicks(custom->repeatIntervalField, "0");
  EXPECT_FALSE(custom->commitButton->isEnabled());
  custom->repeatIntervalField->clear();
  QTest::keyClicks(custom->repeatIntervalField, "1x");
  EXPECT_EQ(custom->repeatIntervalField->text(), "1");
  ASSERT_TRUE(custom->commitButton->isEnabled());
  custom->commitButton->click();
  EXPECT_FALSE(custom->isVisible());
  EXPECT_EQ(at<QPushButton>("optionRepeatCustomButton")->text().toStdString(), "Every week on Monday, Friday");
  at<QComboBox>("optionsEndRepeatDropdown")->setCurrentIndex(1);
  editor->optionsRepeatEndChanged();
  // The count field takes digits alone: "1a2b" leaves "12", which is the count of 12 in the
  // request below.
  QTest::keyClicks(at<QLineEdit>("optionsEndRepeatCountField"), "1a2b");
  EXPECT_EQ(at<QLineEdit>("optionsEndRepeatCountField")->text(), "12");
  shot("series_expanded");
  at<QPushButton>("confirmButton")->click();
  ASSERT_TRUE(pump([&] { return !editor->isVisible(); }));
  // Once the save has gone through, the editor holds no meeting any more; a failed or cancelled
  // save keeps `details`, as later tests check.
  EXPECT_FALSE(editor->details);
  std::vector<std::string> sent = present(bodies("conference_update_series"));
  ASSERT_EQ(sent.size(), 1u);
  // The whole request is compared as text. Participants are reduced to their addresses, so names
  // and replies of the loaded meeting are not sent back, and the recording flag is sent as false
  // though the sample does not name it. The request tag is not known beforehand and is read from
  // the recording.
  EXPECT_EQ(sent[0],
            R"({"action": "conference_update_series", "conference": {"settings": {"description": "Plans", "end": "2026-12-01T11:00:00", )"
            R"("participants": [{"email": "bo@example.org"}, {"email": "room@example.org"}], "permanent": false, "recording": false, )"
            R"("repetition": {"count": 12, "days_of_week_mask": 17, "frequency": "weekly", "interval": 1}, )"
            R"("start": "2026-12-01T10:00:00", "timezone": "Europe/London", "title": "Planning review"}}, "request_tag": )"
            + fake->recorded("r['json']['request_tag'] if (r['json'] or {}).get('action') == 'conference_update_series' else None")[0] +
            R"(, "uid": "uid-1"})");
}

TEST_F(MeetingEditor, AnOccurrenceSendsOnlyWhatChangedAndANewMeetingIsCreated) {
  start(R"({"actions": {"conference_update_occurrence": [{"body": "{}"}], "conference_create": [{"body": "{}"}]}})");
  ConferenceSettings series = settings(R"("repetition": {"frequency": "weekly", "interval": 1})");
  // The third argument picks one occurrence by its start in seconds since 1970: 1796119200 is
  // 10:00 on 1 December 2026, in UTC as in London. It goes out again as "occur_id".
  ASSERT_TRUE(editor->beginEditing(series, std::string("uid-2"), 1796119200u, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  EXPECT_TRUE(at<QFrame>("noticeBanner")->isVisible());
  EXPECT_EQ(editor->bannerIcon, "meetingRepeatingModified");
  at<QPushButton>("expandTimeOptionsButton")->click();
  // One occurrence cannot have a rule of its own, so the repetition row stays hidden while the
  // time zone is still offered.
  EXPECT_FALSE(at<QWidget>("optionsRepeatContainer")->isVisible());
  EXPECT_TRUE(at<QWidget>("optionsTimeZoneContainer")->isVisible());
  shot("occurrence");
  at<QLineEdit>("titleText")->selectAll();
  QTest::keyClicks(at<QLineEdit>("titleText"), "Moved sync");
  at<QCheckBox>("recordCheck")->click();  // written into the settings: not a change of the occurrence
  at<QPushButton>("confirmButton")->click();
  ASSERT_TRUE(pump([&] { return !editor->isVisible(); }));
  std::vector<std::string> sent =
      present(fake->recorded("[r['json']['occurrence'], r['json']['occur_id'], r['json']['uid']] if (r['json'] or {}).get('action') == 'conference_update_occurrence' else None"));
  ASSERT_EQ(sent.size(), 1u);
  // Unlike a series update, the request names nothing but the changed title; the unchanged times,
  // description and participants are left out.
  EXPECT_EQ(sent[0], R"([{"settings": {"title": "Moved sync"}}, 1796119200, "uid-2"])");

  // The whole series of the same meeting shows its rule on the banner.
  ASSERT_TRUE(editor->beginEditing(series, std::string("uid-2"), std::nullopt, nullptr));
  EXPECT_EQ(editor->bannerIcon, "meetingRepeating");
  EXPECT_EQ(at<QLabel>("noticeBannerText")->text().toStdString(), "Every week");
  // A plain weekly rule with interval 1 has an entry of its own, number 2, and does not fall under
  // the custom entry 5.
  EXPECT_EQ(at<QComboBox>("optionsRepeatDropdown")->currentIndex(), 2);
  shot("series");
  at<QPushButton>("cancelButton")->click();
  EXPECT_FALSE(editor->details);

  // Without a uid the sheet stands for a new meeting, so the same confirm button sends
  // conference_create.
  ASSERT_TRUE(editor->beginEditing(settings(), std::nullopt, std::nullopt, nullptr));
  at<QPushButton>("confirmButton")->click();
  ASSERT_TRUE(pump([&] { return !editor->isVisible(); }));
  std::vector<std::string> created =
      present(fake->recorded("r['json']['conference']['settings']['title'] if (r['json'] or {}).get('action') == 'conference_create' else None"));
  // The recorded values are JSON text, so the expected title carries its quotation marks.
  EXPECT_EQ(created, std::vector<std::string>{R"("Weekly sync")"});
}

// Retry while the core answers with a retry id; Cancel keeps the sheet.
TEST_F(MeetingEditor, RetriesUntilTheChangeIsPassedOnAndCancelKeepsTheSheet) {
  // The retry ids form a chain: the update is answered with 7, the first Retry sends 7 and gets 8,
  // the second sends 8 and gets an empty object, which ends the loop and closes the sheet. The
  // update's one scripted reply also serves the second half of the test.
  start(R"({"actions": {"conference_update_series": [{"body": "{\"retry_id\": 7}"}],
                         "conference_retry": [{"body": "{\"retry_id\": 8}"}, {"body": "{}"}]}})");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-3"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  auto seen = answer({"Retry", "Retry"});
  at<QPushButton>("confirmButton")->click();
  ASSERT_TRUE(pump([&] { return !editor->isVisible(); }));
  EXPECT_EQ(seen->size(), 2u);
  EXPECT_EQ(present(fake->recorded("r['json']['retry_id'] if (r['json'] or {}).get('action') == 'conference_retry' else None")),
            (std::vector<std::string>{"7", "8"}));

  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-3"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  at<QLineEdit>("titleText")->selectAll();
  QTest::keyClicks(at<QLineEdit>("titleText"), "Kept title");
  seen = answer({"Cancel"});
  at<QPushButton>("confirmButton")->click();
  // No wait is needed here: the click returned only after the box had been answered with Cancel.
  EXPECT_EQ(seen->size(), 1u);
  EXPECT_TRUE(editor->isVisible());
  ASSERT_TRUE(editor->details);
  EXPECT_EQ(at<QLineEdit>("titleText")->text(), "Kept title");
}

// A reply with an error and no retry id, or no reply at all, keeps the
// sheet open with every edit and says why.
TEST_F(MeetingEditor, AFailedSaveKeepsTheSheetAndNamesTheFailure) {
  start(R"({"actions": {"conference_update_series": [{"body": "{\"error_code\": 3, \"error_message\": \"Unknown action\"}"},
                                                     {"close": true}]}})");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-4"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  at<QLineEdit>("titleText")->selectAll();
  QTest::keyClicks(at<QLineEdit>("titleText"), "Still here");
  // The messages follow the order of the scripted replies: first an error with its text, then a
  // closed connection without a reply. The second pass works on the sheet the first one left open,
  // so it also shows that a failed save can be tried again.
  for (const char *why : {"Unknown action", "Quorvane's core did not answer."}) {
    auto seen = answer({"OK"});
    at<QPushButton>("confirmButton")->click();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0].toStdString(), std::string("The meeting could not be saved. | ") + why);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->details);
    EXPECT_EQ(at<QLineEdit>("titleText")->text(), "Still here");
  }
}

TEST_F(MeetingEditor, TitleRulesAndTheFifteenMinuteRuleInThePickers) {
  start("{}");
  // The sheet opens with a two-letter title and the confirm button disabled. One letter, after the
  // Backspace, keeps it disabled, and the same two letters typed by hand enable it.
  ConferenceSettings short_title = settings();
  short_title.title = "ab";
  short_title.start = "2026-12-01T09:30:00";
  short_title.end = "2026-12-01T10:05:00";
  ASSERT_TRUE(editor->beginEditing(short_title, std::string("uid-5"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  EXPECT_FALSE(at<QPushButton>("confirmButton")->isEnabled());
  at<QLineEdit>("titleText")->setFocus();
  // Puts the cursor behind the text without a selection, so that Backspace removes the "b" alone.
  at<QLineEdit>("titleText")->end(false);
  QTest::keyClick(at<QLineEdit>("titleText"), Qt::Key_Backspace);
  EXPECT_FALSE(at<QPushButton>("confirmButton")->isEnabled());
  QTest::keyClicks(at<QLineEdit>("titleText"), "b");
  EXPECT_TRUE(at<QPushButton>("confirmButton")->isEnabled());
  QTest::keyClicks(at<QLineEdit>("titleText"), QString(300, QLatin1Char('x')));
  // "ab" and 300 more letters would make 302; the field stops at 256.
  EXPECT_EQ(at<QLineEdit>("titleText")->text().size(), 256);

  // The end is moved only when it would come less than 15 minutes after the start. With the start
  // at 10:00 the loaded end of 10:05 becomes 10:15; moving the start back to 9:00 leaves it there,
  // and an end of 9:05 is then raised to 9:15.
  at<QTimeEdit>("startTimeField")->setTime(QTime(10, 0));
  EXPECT_EQ(at<QTimeEdit>("endTimeField")->time(), QTime(10, 15));
  at<QTimeEdit>("startTimeField")->setTime(QTime(9, 0));
  EXPECT_EQ(at<QTimeEdit>("endTimeField")->time(), QTime(10, 15));
  at<QTimeEdit>("endTimeField")->setTime(QTime(9, 5));
  EXPECT_EQ(at<QTimeEdit>("endTimeField")->time(), QTime(9, 15));
  EXPECT_EQ(at<QDateEdit>("endDateField")->date(), QDate(2026, 12, 1));
  // A series may end on the day after the meeting at the earliest: the meeting is on 1 December,
  // so the picker begins at the 2nd.
  EXPECT_EQ(at<QDateEdit>("optionsEndRepeatDate")->minimumDate(), QDate(2026, 12, 2));
}

// Completions come from the directory search; one chosen with the mouse
// becomes a token.
TEST_F(MeetingEditor, ACompletionChosenWithTheMouseBecomesAToken) {
  // Every search gets the same two people whatever its text is. Bo is in the reply although the
  // meeting has him already, so it is the editor that must leave him out.
  start(R"({"actions": {"search_conference_invitable": [{"body":
      "{\"total_entries\": 2, \"results\": [{\"result_type\": 1, \"id\": 5, \"display_name\": \"Ann Lee\", \"first_name\": \"Ann\", \"last_name\": \"Lee\", \"email\": \"ann@example.org\"}, {\"result_type\": 1, \"id\": 6, \"display_name\": \"Bo Ek\", \"first_name\": \"Bo\", \"last_name\": \"Ek\", \"email\": \"bo@example.org\"}]}"}]}})");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-6"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  TokenField *field = at<TokenField>("participantsTokenField");
  field->line()->setFocus();
  QTest::keyClicks(field->line(), "an");
  ASSERT_TRUE(pump([&] { return field->completer()->popup()->isVisible(); }));
  // Bo is invited already: only Ann is offered.
  EXPECT_EQ(field->completions().join("|").toStdString(), "Ann Lee <ann@example.org>");
  QAbstractItemView *popup = field->completer()->popup();
  QRect first = popup->visualRect(popup->model()->index(0, 0));
  // Every key event the X server delivers on the desktop, from any client,
  // is counted; it hears keys a program injects (here a Shift by XTEST).
  XKeyWatch server;
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(test_run({"xdotool", "key", "shift"}));
  // One Shift makes two events, a press and a release. Waiting for them shows that the watch does
  // hear injected keys, without which a count of none later on would prove nothing.
  ASSERT_TRUE(pump([&] { return server.keys() >= 2; })) << server.keys();
  const int serverKeys = server.keys();
  // So is every key event the application gets meanwhile, from the X
  // server or made up in the process: there must be none.
  struct KeyCounter : QObject {
    int keys = 0;
    bool eventFilter(QObject *, QEvent *event) override {
      // Qt sends a ShortcutOverride ahead of a key press, so it is counted too. Returning false
      // passes the event on, and the application behaves as it would without the filter.
      keys += event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease ||
              event->type() == QEvent::ShortcutOverride;
      return false;
    }
  } counter;
  // A filter on the application object sees the events of all widgets in this thread, so a key
  // sent to the popup or to the line is counted as well.
  qApp->installEventFilter(&counter);
  QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, first.center());
  // The field starts with one token, Bo's; the room of the sample meeting is not among the
  // participants' tokens. Ann's therefore becomes the second, at index 1.
  ASSERT_TRUE(pump([&] { return field->tokens().size() == 2; }));
  // A key made up in the process would have come before what the main
  // queue runs next; one sent to the server, before a Shift sent after it.
  ASSERT_TRUE(ui_main_queue_ran());
  // The filter comes off before the closing Shift, which might otherwise reach the application and
  // be counted as a key of the click.
  qApp->removeEventFilter(&counter);
  ASSERT_TRUE(test_run({"xdotool", "key", "shift"}));
  ASSERT_TRUE(pump([&] { return server.keys() >= 2 * serverKeys; })) << server.keys();
  EXPECT_EQ(counter.keys, 0);
  // Two events from each Shift give 4 in all; a key sent to the server by the click would have
  // raised the total above that.
  EXPECT_EQ(server.keys(), 2 * serverKeys) << "only the two Shifts";
  EXPECT_EQ(field->tokens()[1].email, "ann@example.org");
  // The name is what stood before "<" in the completion, with its space.
  EXPECT_EQ(field->tokens()[1].name, "Ann Lee ");
  EXPECT_TRUE(field->line()->text().isEmpty());
  // Text that is no address does not stay.
  QTest::keyClicks(field->line(), "word@other");
  field->commitTyped();
  EXPECT_EQ(field->tokens().size(), 2u);
}

// Delete asks first; Cancel keeps the sheet and sends nothing.
TEST_F(MeetingEditor, DeleteIsConfirmedFirst) {
  start(R"({"actions": {"conference_cancel_series": [{"body": "{}"}], "conference_cancel_occurrence": [{"body": "{}"}]}})");
  ConferenceSettings series = settings(R"("repetition": {"frequency": "daily", "interval": 1})");
  ASSERT_TRUE(editor->beginEditing(series, std::string("uid-7"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  EXPECT_EQ(at<QPushButton>("deleteButton")->text(), "Delete all");
  auto seen = answer({"Cancel"});
  at<QPushButton>("deleteButton")->click();
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].toStdString(),
            "All meetings of the series will be cancelled for every participant. | Delete every meeting of this series?");
  EXPECT_TRUE(editor->isVisible());
  // Collects the cancel requests of both kinds. It is evaluated afresh at each call, so it can be
  // polled.
  auto sent = [&] {
    return present(fake->recorded(
        "[r['json']['action'], r['json']['uid'], r['json']['occur_id']] if (r['json'] or {}).get('action', '').startswith('conference_cancel') else None"));
  };
  seen = answer({"Delete"});
  at<QPushButton>("deleteButton")->click();
  // The sheet closes as soon as the deletion is confirmed, without waiting for the core's answer;
  // the request is therefore waited for separately.
  EXPECT_FALSE(editor->isVisible());
  // Two deletes in flight may reach the service in either order.
  ASSERT_TRUE(pump([&] { return sent().size() == 1; })) << "the series' cancel request";
  ASSERT_TRUE(editor->beginEditing(series, std::string("uid-7"), 1796119200u, nullptr));
  seen = answer({"Delete"});
  at<QPushButton>("deleteButton")->click();
  // For a single occurrence the box has no main text, so the entry begins with the separator.
  EXPECT_EQ((*seen)[0].toStdString(), " | Delete this meeting?");
  ASSERT_TRUE(pump([&] { return sent().size() == 2; }));
  // The series' request carries an empty "occur_id", the occurrence's its start in seconds.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"(["conference_cancel_series", "uid-7", ""])",
                                              R"(["conference_cancel_occurrence", "uid-7", 1796119200])"}));
}

// The advanced options show the settings' hold and privacy and the layout
// last chosen in the sheet, and write all three on confirm.
TEST_F(MeetingEditor, AdvancedOptionsWriteLayoutHoldAndPrivacy) {
  start("{}");
  ASSERT_TRUE(editor->beginEditing(settings(R"("layout": "equal_panes")"), std::string("uid-8"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  MeetingsAdvancedOptionsController *advanced = at<MeetingsAdvancedOptionsController>("MeetingsAdvancedOptionsController");
  at<QPushButton>("advancedButton")->click();
  ASSERT_TRUE(pump([&] { return advanced->isVisible(); }));
  EXPECT_EQ(advanced->holdOptionsDropDown->currentIndex(), 0);
  EXPECT_FALSE(advanced->hideDetailsPublicButton->isChecked());
  // The meeting has a layout, yet no segment is selected: the control shows only what was chosen
  // in this sheet. Confirming without a choice keeps "equal_panes", while hold and privacy, absent
  // from the settings, are written as false.
  EXPECT_EQ(advanced->selectedSegment(), -1);
  advanced->grab().save(QString::fromStdString((UiSession::screens("meeting_editor") / "advanced_options.png").string()));
  advanced->confirmButton->click();
  EXPECT_EQ(editor->details->layout.value_or(""), "equal_panes");
  EXPECT_EQ(editor->details->requireOwner, std::optional<bool>(false));
  EXPECT_EQ(editor->details->isPrivate, std::optional<bool>(false));
  // A segment chosen and cancelled shows again; confirming writes it.
  at<QPushButton>("advancedButton")->click();
  // Cancel leaves the meeting's layout alone but not the control: segment 2 is still selected at
  // the next opening, and the confirm after that writes it as "speaker_only".
  QTest::mouseClick(advanced->layoutSegmentedControl->button(2), Qt::LeftButton);
  advanced->cancelButton->click();
  EXPECT_EQ(editor->details->layout.value_or(""), "equal_panes");
  at<QPushButton>("advancedButton")->click();
  EXPECT_EQ(advanced->selectedSegment(), 2);
  advanced->holdOptionsDropDown->setCurrentIndex(1);
  advanced->hideDetailsPublicButton->click();
  advanced->grab().save(QString::fromStdString((UiSession::screens("meeting_editor") / "advanced_options_kept.png").string()));
  advanced->confirmButton->click();
  EXPECT_EQ(editor->details->layout.value_or(""), "speaker_only");
  EXPECT_EQ(editor->details->requireOwner, std::optional<bool>(true));
  EXPECT_EQ(editor->details->isPrivate, std::optional<bool>(true));
  // Without a meeting the sheet does not stay.
  at<QPushButton>("cancelButton")->click();
  at<QPushButton>("advancedButton")->click();
  EXPECT_FALSE(advanced->isVisible());
}

// The custom sheet opened on a meeting's rule shows it, ignoring bits
// beyond its cells, and resets after each closing.
TEST_F(MeetingEditor, TheCustomSheetOpensOnExistingRules) {
  start("{}");
  // "month_day_what" counts from Monday at 0, so 1 is Tuesday, and "second" is the entry at index
  // 1 of its list; together with the interval they give the button's text below.
  ASSERT_TRUE(editor->beginEditing(
      settings(R"("repetition": {"frequency": "monthly", "interval": 2, "month_day_which": "second", "month_day_what": 1})"),
      std::string("uid-9"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  EXPECT_EQ(at<QComboBox>("optionsRepeatDropdown")->currentIndex(), 5);
  EXPECT_EQ(at<QPushButton>("optionRepeatCustomButton")->text().toStdString(), "Every 2 months on the second Tuesday");
  MeetingsCustomRepeatController *custom = at<MeetingsCustomRepeatController>("MeetingsCustomRepeatController");
  at<QPushButton>("expandTimeOptionsButton")->click();
  at<QPushButton>("optionRepeatCustomButton")->click();
  ASSERT_TRUE(pump([&] { return custom->isVisible(); }));
  EXPECT_TRUE(custom->monthOnTheRadio->isChecked());
  EXPECT_EQ(custom->monthWhichDropdown->currentIndex(), 1);
  EXPECT_EQ(custom->monthWhatDropdown->currentIndex(), 1);
  // While the "on the" pattern is chosen, the cells for single days of the month are faded.
  EXPECT_EQ(custom->monthCellPicker->cellViews()[0]->opacity(), 0.3);
  custom->cancelButton->click();
  EXPECT_EQ(editor->details->repetition->interval, 2);

  // Bits past Sunday are ignored; the commit carries no end.
  editor->details->repetition = ConferenceRepetition{};
  editor->details->repetition->frequency = ConferenceRepetition::Frequency::weekly;
  // 1 is bit 0, Monday, and 64 is bit 6, Sunday; 1024 is bit 10, for which there is no cell. The
  // commit builds the mask from the cells, so 1 + 64 = 65 is left.
  editor->details->repetition->daysOfWeekMask = 1 | 64 | 1024;
  editor->details->repetition->count = 4;
  at<QPushButton>("optionRepeatCustomButton")->click();
  ASSERT_TRUE(pump([&] { return custom->isVisible(); }));
  EXPECT_EQ(custom->weekCellPicker->selectedCells(), (std::set<int>{0, 6}));
  custom->commitButton->click();
  EXPECT_EQ(editor->details->repetition->daysOfWeekMask, std::optional<int64_t>(65));
  EXPECT_FALSE(editor->details->repetition->count);
  // The yearly pattern picks the start's month when none is chosen.
  editor->details->repetition->frequency = ConferenceRepetition::Frequency::yearly;
  // The weekly days are cleared, so that the yearly rule opens without a pattern and the check box
  // has to supply the defaults.
  editor->details->repetition->daysOfWeekMask.reset();
  at<QPushButton>("optionRepeatCustomButton")->click();
  ASSERT_TRUE(pump([&] { return custom->isVisible(); }));
  custom->yearCustomPatternCheck->click();
  // Months count from 0, so December is cell 11, and the mask written on commit is 1 << 11 = 2048.
  // The pattern's day starts out as "first".
  EXPECT_EQ(custom->yearCellPicker->selectedCells(), (std::set<int>{11}));
  custom->commitButton->click();
  EXPECT_EQ(editor->details->repetition->monthsOfYearMask, std::optional<int64_t>(2048));
  EXPECT_EQ(editor->details->repetition->monthDayWhich, ConferenceRepetition::DayWhich::first);
}

// A typed zone that names no entry goes back to the meeting's zone.
TEST_F(MeetingEditor, TheTimeZoneBoxKeepsOnlyItsEntries) {
  start("{}");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-10"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  at<QPushButton>("expandTimeOptionsButton")->click();
  QString london = at<QComboBox>("timeZoneDropdown")->currentText();
  EXPECT_TRUE(london.startsWith("Europe/London (UTC"));
  at<QComboBox>("timeZoneDropdown")->lineEdit()->setFocus();
  at<QComboBox>("timeZoneDropdown")->lineEdit()->selectAll();
  QTest::keyClicks(at<QComboBox>("timeZoneDropdown")->lineEdit(), "Nowhere at all");
  // Moving the focus away ends the typing, and only then is the text compared with the entries and
  // put back.
  at<QLineEdit>("titleText")->setFocus();
  ASSERT_TRUE(pump([&] { return at<QComboBox>("timeZoneDropdown")->currentText() == london; }));
  ConferenceSettings unknown = settings();
  unknown.timezone = "Mars/Olympus";
  ASSERT_TRUE(editor->beginEditing(unknown, std::string("uid-10"), std::nullopt, nullptr));
  // A meeting whose zone is unknown still opens; the box then stands on its first entry.
  EXPECT_EQ(at<QComboBox>("timeZoneDropdown")->currentIndex(), 0);
  // A meeting without times is not opened.
  ConferenceSettings timeless = settings();
  timeless.start.reset();
  // The sheet was open on another meeting until now. The refused call returns false, closes it and
  // leaves no meeting loaded.
  EXPECT_FALSE(editor->beginEditing(timeless, std::string("uid-10"), std::nullopt, nullptr));
  EXPECT_FALSE(editor->isVisible());
  EXPECT_FALSE(editor->details);
  // An occurrence without a start text starts at its own time.
  EXPECT_TRUE(editor->beginEditing(timeless, std::string("uid-10"), 1796119200u, nullptr));
  // The start comes from the occurrence's own seconds, written as London time, which equals UTC in
  // December.
  EXPECT_EQ(MeetingClock::writeText(editor->times.startInstant(), QTimeZone(QByteArray("Europe/London"))),
            "2026-12-01T10:00:00");
}

// Typing 20 characters 30 ms apart while the replies of older searches
// come later than newer ones: the completions shown are the last text's.
TEST_F(MeetingEditor, CompletionsShownBelongToTheLastText) {
  std::string answers;
  for (int i = 0; i < 20; i++) {
    char one[400];
    // Reply `i` answers the first i + 1 letters and is held back by (19 - i) * 0.06: "a" waits
    // 1.14, "abc" 1.02 and the full text not at all. With a letter every 0.03 seconds, each newer
    // reply comes in ahead of the older ones. From the second entry on, a comma is put in front.
    snprintf(one, sizeof one,
             R"(%s{"match": {"search": "%.*s"}, "delay": %.2f, "body": "{\"total_entries\": 1, \"results\": [{\"result_type\": 1, \"id\": %d, \"display_name\": \"P%d\", \"first_name\": \"P\", \"last_name\": \"%d\", \"email\": \"p%d@example.org\"}]}"})",
             i ? ", " : "", i + 1, "abcdefghijklmnopqrst", (19 - i) * 0.06, i, i, i, i);
    answers += one;
  }
  start(R"({"actions": {"search_conference_invitable": [)" + answers + "]}}");
  ASSERT_TRUE(editor->beginEditing(settings(), std::string("uid-11"), std::nullopt, nullptr));
  ASSERT_TRUE(showExposed(*editor));
  TokenField *field = at<TokenField>("participantsTokenField");
  // Every reply that comes back is either shown (the completions' model is
  // set anew) or dropped with a line in the log.
  UiLogCapture log;
  // `counting` is the connection's context: the editor lives on until TearDown, and the connection
  // has to end with this test body because its lambda counts into a local variable.
  QObject counting;
  size_t shown = 0;
  QObject::connect(field->completer()->model(), &QAbstractItemModel::modelReset, &counting, [&] { shown++; });
  // Adds the replies shown to those dropped, counting the log line by searching on from one
  // character past the last hit. How many fall on either side depends on timing, but the sum must
  // come to 20, one for each letter.
  auto handled = [&] {
    const std::string text = log.text(), line = "Dropped an older reply to search_conference_invitable";
    size_t n = shown;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  field->line()->setFocus();
  QString typed = "abcdefghijklmnopqrst";
  QTest::keyClicks(field->line(), typed, Qt::NoModifier, 30);
  // The newest reply normally comes first, so this wait can end while older ones are still on
  // their way. The text is therefore checked again after all 20 have been handled.
  ASSERT_TRUE(pump([&] { return field->completedText() == typed; }));
  ASSERT_TRUE(pump([&] { return handled() == 20; })) << "every older reply has arrived too";
  EXPECT_EQ(field->completedText(), typed);
  std::vector<std::string> searched =
      present(fake->recorded("r['json']['search'] if (r['json'] or {}).get('action') == 'search_conference_invitable' else None"));
  // Every letter sends a search of its own; none are merged, even at this typing speed.
  ASSERT_EQ(searched.size(), 20u);
  EXPECT_NE(std::find(searched.begin(), searched.end(), "\"" + typed.toStdString() + "\""), searched.end());
  // Person 19 is found only in the reply to the full text, so the list itself, not just
  // completedText(), belongs to the last search.
  EXPECT_EQ(field->completions().join("|").toStdString(), "P19 <p19@example.org>");
}
