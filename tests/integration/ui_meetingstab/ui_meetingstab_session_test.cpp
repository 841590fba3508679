// The meetings tab in real windows: the list under day headings (also in
// other time zones, checked against Python's zoneinfo), rows and the
// selection, the details pane and delete through the recording fake of the
// local API, the join-by-ID sheet and participant rows.

#include <stdlib.h>
#include <time.h>

#include <QDateTime>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QTimeZone>
#include <QTimer>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/python_oracle.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/widget_named.h"

namespace {

using Conference = State::ScheduledConferences::Conference;

Conference meeting(uint32_t id, uint32_t state, const std::string &uid, int64_t start, int64_t length = 1800,
                   const std::string &name = "") {
  Conference c;
  c.id = id;
  c.state = state;
  c.name = name.empty() ? "Meeting " + std::to_string(id) : name;
  c.startTime = static_cast<uint32_t>(start);
  c.endTime = static_cast<uint32_t>(start + length);
  c.dn = std::to_string(400000000 + id);
  c.uid = uid;
  return c;
}

struct RecordedCalls : MeetingCalls {
  void initiateCall(uint32_t conferenceId, bool) override { conferences.push_back(conferenceId); }
  void initiateCall(const std::string &dialString, bool) override { dialStrings.push_back(dialString); }
  std::vector<uint32_t> conferences;
  std::vector<std::string> dialStrings;
};

// Details replies as the core writes them.
// The service's details of a listed meeting: its title and times as the
// list has them, in the meeting's zone.
std::string details(const Conference &c, const std::string &extra) {
  const QTimeZone zone("Europe/London");
  auto local = [&](uint32_t t) {
    return QDateTime::fromSecsSinceEpoch(t, zone).toString("yyyy-MM-ddTHH:mm:ss").toStdString();
  };
  return R"({"status": 200, "body": "{\"owner\": {\"email\": \"ola@example.org\", \"firstname\": \"Ola\", \"lastname\": \"Nordmann\", \"reply\": \"attending\"}, \"settings\": {\"title\": \")" +
         c.name + R"(\", \"timezone\": \"Europe/London\", \"permanent\": false, \"start\": \")" + local(c.startTime) +
         R"(\", \"end\": \")" + local(c.endTime) + R"(\", )" + extra + R"(}}"})";
}

// A repeating meeting and a single one, as the list holds them.
const Conference weeklyRow = meeting(1, SCHEDULED_CONF_NORMAL, "w", 1900000000, 1800, "Weekly sync");
const Conference singleRow = meeting(2, SCHEDULED_CONF_NORMAL, "s", 1900090000, 1800, "One-off");

class MeetingsTab : public UiSessionTest {
 protected:
  void start(const std::string &script = "{}") {
    fake = std::make_unique<FakeLocalApi>(script);
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    vm = std::make_shared<ConferencesViewModel>(model);
    MeetingsTabSeams seams;
    seams.calls = &calls;
    seams.clock = [this] { return fixedNow ? *fixedNow : QDateTime::currentDateTime(); };
    tab = std::make_unique<MeetingsTabController>(vm, std::move(seams));
    tab->resize(900, 600);
    ASSERT_TRUE(showExposed(*tab));
  }
  void TearDown() override {
    tab.reset();
    vm.reset();
    fake.reset();
  }
  void give(std::vector<Conference> list) {
    State::ScheduledConferences state;
    state.counter = ++counter;
    state.list = std::move(list);
    model->consumeState(state);
    vm->modelChanged(ConferencesModel::ConferenceProperties::Conferences);
    QCoreApplication::processEvents();
  }
  void shoot(const std::string &name) {
    QCoreApplication::processEvents();
    tab->grab().save(QString::fromStdString((UiSession::screens("meetings_tab") / (name + ".png")).string()));
  }
  // The headings' texts and, for rows, "row <id>".
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (QWidget *w : tab->listedViews()) {
      if (auto *h = qobject_cast<MeetingsDateHeader *>(w)) out.push_back(h->dateHeaderLabel->text().toStdString());
      if (auto *e = qobject_cast<MeetingsListEntry *>(w)) out.push_back("row " + std::to_string(e->data->id));
    }
    return out;
  }
  MeetingsListEntry *entry(uint32_t id) { return tab->meetingsListEntries.at(id).data(); }
  // Answers the next message box with the button of that text.
  void answerNextAlert(const QString &button) {
    auto *timer = new QTimer(tab.get());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button] {
      auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
      if (box == nullptr || !box->isVisible()) return;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == button) {
          timer->stop();
          b->click();
          return;
        }
    });
    timer->start(20);
  }
  // The details fetches that reached the fake so far.
  size_t detailFetches() {
    size_t n = 0;
    for (const std::string &r :
         fake->recorded("1 if r['json'] and r['json'].get('action') == 'conference_detail_occurrence' else None"))
      if (r != "null") n++;
    return n;
  }
  // The cancellations sent, in order.
  std::vector<std::string> cancels() {
    std::vector<std::string> sent;
    for (const std::string &c :
         fake->recorded("[r['json']['action'], r['json'].get('uid'), r['json'].get('occur_id')] "
                        "if r['json'] and r['json'].get('action', '').startswith('conference_cancel') else None"))
      if (c != "null") sent.push_back(c);
    return sent;
  }

  int64_t counter = 0;
  RecordedCalls calls;
  // The tab's "now" when set; else the system's.
  std::optional<QDateTime> fixedNow;
  std::shared_ptr<ConferencesModel> model = std::make_shared<ConferencesModel>();
  std::shared_ptr<ConferencesViewModel> vm;
  std::unique_ptr<MeetingsTabController> tab;
  std::unique_ptr<FakeLocalApi> fake;
};

TEST_F(MeetingsTab, MeetingsAreListedUnderTheirDays) {
  start();
  UiLogCapture log;
  give({});
  EXPECT_TRUE(tab->conferenceListEmptyHint->isVisible());
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(tab->selectedId());
  EXPECT_EQ(log.text().find("Selecting first meeting"), std::string::npos);
  shoot("empty_list");

  const QDateTime noon = QDateTime(QDate::currentDate(), QTime(12, 0));
  const int64_t today = noon.toSecsSinceEpoch(), tomorrow = noon.addDays(1).toSecsSinceEpoch();
  give({meeting(1, SCHEDULED_CONF_NOW, "a", today - 600), meeting(2, SCHEDULED_CONF_SOON, "b", today + 60),
        meeting(3, SCHEDULED_CONF_NORMAL, "c", today + 3600), meeting(4, SCHEDULED_CONF_NORMAL, "d", tomorrow)});
  EXPECT_FALSE(tab->conferenceListEmptyHint->isVisible());
  EXPECT_EQ(listed(), (std::vector<std::string>{"Today", "row 1", "row 2", "row 3", "Tomorrow", "row 4"}));
  EXPECT_EQ(entry(3)->spacerIndent(), 0);
  EXPECT_EQ(entry(2)->spacerIndent(), MeetingsListEntry::defaultSpacerIndent);
  EXPECT_EQ(entry(4)->spacerIndent(), MeetingsListEntry::defaultSpacerIndent);
  // Running: marker and the started wording; joinable: the join button.
  EXPECT_TRUE(entry(1)->activehighlight->isVisibleTo(entry(1)));
  EXPECT_TRUE(entry(1)->meetingContext->text().startsWith("Started "));
  EXPECT_FALSE(entry(2)->activehighlight->isVisibleTo(entry(2)));
  EXPECT_TRUE(entry(2)->meetingContext->text().contains(" to "));
  EXPECT_TRUE(entry(2)->actionButton->isVisibleTo(entry(2)));
  EXPECT_FALSE(entry(3)->actionButton->isVisibleTo(entry(3)));
  EXPECT_EQ(entry(4)->meetingDN->text(), "Meeting ID: 400000004");
  // The first rendering selects the first row.
  EXPECT_EQ(tab->selectedId(), 1u);
  EXPECT_TRUE(entry(1)->selected());
  ASSERT_TRUE(vm->current);
  EXPECT_EQ(vm->current->uid, "a");
  EXPECT_NE(log.text().find("0 VIEW reloadMeetings() | Selecting first meeting as there is no current selection"),
            std::string::npos);
  shoot("list");

  // A click moves the highlight; the join button joins without selecting.
  QTest::mouseClick(entry(3), Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_EQ(tab->selectedId(), 3u);
  EXPECT_FALSE(entry(1)->selected());
  EXPECT_TRUE(entry(3)->selected());
  EXPECT_EQ(vm->current->uid, "c");
  QTest::mouseClick(entry(2)->actionButton, Qt::LeftButton);
  EXPECT_EQ(calls.conferences, std::vector<uint32_t>{2});
  EXPECT_EQ(tab->selectedId(), 3u);

  // Two meetings of one day apart in the core's order get a heading each.
  give({meeting(1, SCHEDULED_CONF_NORMAL, "a", today), meeting(4, SCHEDULED_CONF_NORMAL, "d", tomorrow),
        meeting(2, SCHEDULED_CONF_NORMAL, "b", today + 60)});
  EXPECT_EQ(listed(), (std::vector<std::string>{"Today", "row 1", "Tomorrow", "row 4", "Today", "row 2"}));
  // The selected meeting left: no row highlighted, no selection to delete.
  EXPECT_FALSE(vm->current);
  for (const auto &[id, e] : tab->meetingsListEntries) EXPECT_FALSE(e->selected()) << id;
  log.clear();
  tab->deleteButtonClicked();
  EXPECT_NE(log.text().find("2 VIEW deleteButtonClicked | Failed to delete conference: couldn't get meeting uid!"),
            std::string::npos)
      << log.text();
}

TEST_F(MeetingsTab, RowsWithoutDataDoNothing) {
  UiLogCapture log;
  MeetingsListEntry row(calls);
  row.populate();
  row.joinMeeting();
  row.clickableViewClicked();
  EXPECT_TRUE(calls.conferences.empty());
  EXPECT_NE(log.text().find("2 VIEW joinMeeting() | Meeting was clicked, but data was nil!"), std::string::npos);
  EXPECT_NE(log.text().find("2 VIEW clickableViewClicked() | Meeting was clicked, but data was nil!"),
            std::string::npos);
  row.setSelected(true);
  row.setSelected(true);
  EXPECT_EQ(row.selectionPaints(), 1);
  row.setSelected(false);
  EXPECT_EQ(row.selectionPaints(), 2);
}

// Day headings and times with the system time zone set through TZ.
TEST_F(MeetingsTab, DayHeadingsFollowTheSystemTimeZone) {
  start();
  const char *zones[] = {"Europe/London", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"};
  // "Now" a few days before the changes of daylight saving time in London
  // (29 March), Lord Howe (5 April) and New York (1 November), and rows
  // around midnights and the changes over the next eight days.
  const int64_t nows[] = {1774526400 /* 2026-03-26 12:00 UTC */, 1775044800 /* 2026-04-01 12:00 UTC */,
                          1793188800 /* 2026-10-28 12:00 UTC */};
  const int64_t offsets[] = {0, 3600 * 11, 3600 * 13, 3600 * 23 + 1800, 86400 + 3600 * 2, 86400 * 3 + 3600 * 5,
                             86400 * 6 + 3600 * 20, 86400 * 8};
  const char *saved = getenv("TZ");
  std::string savedTz = saved ? saved : "";
  for (const char *zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (int64_t now : nows) {
      fixedNow = QDateTime::fromSecsSinceEpoch(now);
      std::vector<Conference> list;
      std::string starts;
      for (size_t i = 0; i < std::size(offsets); i++) {
        list.push_back(meeting(uint32_t(i + 1), SCHEDULED_CONF_NORMAL, "m" + std::to_string(i), now + offsets[i]));
        starts += std::to_string(now + offsets[i]) + " ";
      }
      // For each row: its heading kind in that zone (today, tomorrow,
      // weekday within seven days, else the date) and its local start.
      std::string oracle = python_output(
          "import sys, datetime\n"
          "from zoneinfo import ZoneInfo\n"
          "z = ZoneInfo(sys.argv[1]); now = datetime.datetime.fromtimestamp(int(sys.argv[2]), z)\n"
          "last = None\n"
          "for s in sys.argv[3].split():\n"
          "    t = datetime.datetime.fromtimestamp(int(s), z)\n"
          "    days = (t.date() - now.date()).days\n"
          "    if last == t.date(): head = '-'\n"
          "    elif days == 0: head = 'today'\n"
          "    elif days == 1: head = 'tomorrow'\n"
          "    elif int(s) < (now + datetime.timedelta(days=7)).timestamp(): head = 'weekday'\n"
          "    else: head = 'date'\n"
          "    last = t.date()\n"
          "    print(head, t.strftime('%Y %m %d %H %M %w'))\n",
          {zone, std::to_string(now), starts});
      give(list);
      std::vector<std::string> rows = split_lines(oracle);
      ASSERT_EQ(rows.size(), std::size(offsets)) << oracle;
      std::vector<QWidget *> views = tab->listedViews();
      size_t at = 0;
      for (const std::string &line : rows) {
        std::istringstream in(line);
        std::string head;
        int y, mo, d, h, mi, wd;
        in >> head >> y >> mo >> d >> h >> mi >> wd;
        const QDate date(y, mo, d);
        std::string where = std::string(zone) + " now " + std::to_string(now) + ": " + line;
        if (head != "-") {
          ASSERT_LT(at, views.size()) << where;
          auto *header = qobject_cast<MeetingsDateHeader *>(views[at++]);
          ASSERT_TRUE(header) << where;
          QString expected = head == "today"      ? QString("Today")
                             : head == "tomorrow" ? QString("Tomorrow")
                             : head == "weekday"  ? QLocale().dayName(wd == 0 ? 7 : wd)
                                                  : QLocale().toString(date, QLocale::ShortFormat);
          EXPECT_EQ(header->dateHeaderLabel->text(), expected) << where;
        }
        ASSERT_LT(at, views.size()) << where;
        auto *row = qobject_cast<MeetingsListEntry *>(views[at++]);
        ASSERT_TRUE(row) << where;
        // The short time style, which shows no seconds.
        const QString time = DateHelper::timeText(QDateTime(date, QTime(h, mi)));
        EXPECT_FALSE(time.contains(":00:00")) << time.toStdString();
        EXPECT_TRUE(row->meetingContext->text().startsWith(time))
            << where << " | " << row->meetingContext->text().toStdString();
      }
      EXPECT_EQ(at, views.size());
    }
  }
  if (saved)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(MeetingsTab, DetailsFillThePaneAndDeleteCancelsByTheSelectedRepetition) {
  const std::string weekly = details(weeklyRow,
      R"(\"description\": \"Plans for the week\", \"repetition\": {\"frequency\": \"weekly\", \"interval\": 1, \"days_of_week_mask\": 1}, \"participants\": [{\"email\": \"a@example.org\", \"lastname\": \"Room A\", \"reply\": \"none\", \"meeting_room\": true}, {\"email\": \"bo@example.org\", \"firstname\": \"Bo\", \"lastname\": \"Ek\", \"reply\": \"maybe\"}, {\"email\": \"c@example.org\", \"lastname\": \"Room C\", \"reply\": \"none\", \"meeting_room\": true}, {\"email\": \"di@example.org\", \"firstname\": \"Di\", \"reply\": \"notAttending\"}])");
  const std::string single = details(singleRow, R"(\"externally_managed\": true, \"participants\": [])");
  std::string delayedSingle = single;
  // Slow enough that the click on the other meeting always comes first,
  // even on a loaded machine.
  delayedSingle.insert(1, R"("delay": 3, )");
  start(R"({"actions": {"conference_detail_occurrence": [)" + weekly + "," + single + "," + delayedSingle + "," +
        weekly + R"(, {"status": 400, "body": "{\"error_code\": 3, \"error_message\": \"Unknown action\"}"}], "conference_cancel_occurrence": [{"body": "{}"}], "conference_cancel_series": [{"body": "{}"}]}})");
  UiLogCapture log;
  give({weeklyRow, singleRow});
  // The first row is selected; its details follow the next list update.
  EXPECT_FALSE(tab->meetingDetailContainer->isVisible());
  give({weeklyRow, singleRow});
  ASSERT_TRUE(pump([&] { return tab->meetingDetailContainer->isVisible(); })) << log.text();
  EXPECT_EQ(tab->detailsTitle->text(), "Weekly sync");
  EXPECT_TRUE(tab->bannerRepeating->isVisible());
  EXPECT_FALSE(tab->bannerRepeatingText->text().isEmpty());
  EXPECT_FALSE(tab->bannerExternal->isVisible());
  EXPECT_TRUE(tab->bannerDescription->isVisible());
  EXPECT_TRUE(tab->detailsEditDropdown->isVisible());
  EXPECT_FALSE(tab->detailsEditButton->isVisible());
  EXPECT_EQ(tab->detailsID->text(), "400000001");
  EXPECT_EQ(tab->detailsRooms->text(), "Room A, Room C");
  EXPECT_EQ(tab->ownerController->name, "Ola Nordmann");
  EXPECT_EQ(tab->ownerController->iconName(), "meetingParticipantsAttending");
  ASSERT_EQ(tab->detailsParticipantList->count(), 2);
  auto *first = qobject_cast<MeetingsParticipant *>(tab->detailsParticipantList->itemAt(0)->widget());
  auto *second = qobject_cast<MeetingsParticipant *>(tab->detailsParticipantList->itemAt(1)->widget());
  EXPECT_EQ(first->name, "di@example.org");  // no last name: the address
  EXPECT_EQ(first->iconName(), "meetingParticipantsNotAttending");
  EXPECT_EQ(second->name, "Bo Ek");
  EXPECT_EQ(second->iconName(), "meetingParticipantsMaybe");
  EXPECT_EQ(fake->recorded("[r['json']['uid'], r['json']['occur_id']] if r['json'] else None"),
            (std::vector<std::string>{R"(["w", 1900000000])"}));
  shoot("details_series");

  // Delete of a repeating meeting cancels the selected occurrence.
  answerNextAlert("Delete");
  tab->deleteButtonClicked();
  ASSERT_TRUE(pump([&] { return cancels().size() == 1; }));

  // The other row: a single, externally managed meeting.
  QTest::mouseClick(entry(2), Qt::LeftButton, {}, QPoint(20, 10));
  give({weeklyRow, singleRow});
  ASSERT_TRUE(pump([&] { return tab->detailsTitle->text() == "One-off"; }));
  EXPECT_TRUE(tab->bannerExternal->isVisible());
  EXPECT_FALSE(tab->bannerRepeating->isVisible());
  EXPECT_FALSE(tab->bannerDescription->isVisible());
  EXPECT_FALSE(tab->descriptionSizeToggleButton->isVisible());
  EXPECT_FALSE(tab->detailsRoomsContainer->isVisible());
  EXPECT_FALSE(tab->detailsParticipantsContainer->isVisible());
  EXPECT_TRUE(tab->detailsEditButton->isVisible());
  shoot("details_single");
  answerNextAlert("Cancel");
  tab->deleteButtonClicked();
  answerNextAlert("Delete");
  tab->deleteButtonClicked();
  ASSERT_TRUE(pump([&] { return cancels().size() == 2; }));

  // A slow fetch of the single meeting, then a click on the repeating one
  // and delete at once: the held details are the single meeting's, so the
  // delete waits for the repeating meeting's own.
  give({weeklyRow, singleRow});
  // The fake answers fetches in the order they reach it: the slow one must
  // be there before the click's own.
  ASSERT_TRUE(pump([&] { return detailFetches() == 3; })) << detailFetches();
  QTest::mouseClick(entry(1), Qt::LeftButton, {}, QPoint(20, 10));
  answerNextAlert("Delete");
  tab->deleteButtonClicked();
  ASSERT_TRUE(pump([&] { return cancels().size() == 3; }));
  EXPECT_EQ(cancels(), (std::vector<std::string>{R"(["conference_cancel_occurrence", "w", 1900000000])",
                                            R"(["conference_cancel_series", "s", ""])",
                                            R"(["conference_cancel_occurrence", "w", 1900000000])"}));
  EXPECT_TRUE(pump([&] { return vm->droppedFetches() >= 1u; })) << "the slow details arrived for the old selection";

  // A delete waiting for details whose fetch fails ends without a dialog.
  QTest::mouseClick(entry(2), Qt::LeftButton, {}, QPoint(20, 10));
  log.clear();
  tab->deleteButtonClicked();
  ASSERT_TRUE(pump([&] {
    return log.text().find("2 VIEW deleteButtonClicked | Failed to delete conference: couldn't get meeting data!") !=
           std::string::npos;
  })) << log.text();
  EXPECT_FALSE(tab->meetingDetailContainer->isVisible());
  EXPECT_EQ(cancels().size(), 3u);
}

// Edit opens the tab's one editor on the selected meeting: a repeating
// meeting on its occurrence or as a series, a single one whole; an edit
// while the held details are another meeting's waits for the selection's.
TEST_F(MeetingsTab, EditOpensTheEditorOnTheSelectedOccurrenceOrSeries) {
  const std::string weekly = details(weeklyRow,
      R"(\"repetition\": {\"frequency\": \"weekly\", \"interval\": 1, \"days_of_week_mask\": 1}, \"participants\": [])");
  const std::string single = details(singleRow, R"(\"participants\": [])");
  start(R"({"actions": {"conference_detail_occurrence": [)" + weekly + "," + single + "]}}");
  UiLogCapture log;
  const std::vector<Conference> both = {weeklyRow, singleRow};
  give(both);
  tab->editButtonClicked();
  EXPECT_NE(log.text().find("2 VIEW showEditSheet(forceSeriesEdit:) | User clicked edit, but couldn't get conference "
                            "details object!"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(tab->editController->isVisible());
  give(both);
  ASSERT_TRUE(pump([&] { return tab->detailsTitle->text() == "Weekly sync"; })) << log.text();
  ASSERT_TRUE(tab->detailsEditDropdown->isVisible());
  ASSERT_NE(tab->detailsEditDropdown->menu(), nullptr);
  const QList<QAction *> items = tab->detailsEditDropdown->menu()->actions();
  ASSERT_EQ(items.size(), 2);

  struct Row {
    QAction *item;
    std::optional<uint32_t> occurrence;
  };
  for (const Row &row : {Row{items[0], 1900000000u}, Row{items[1], std::nullopt}}) {
    row.item->trigger();
    ASSERT_TRUE(pump([&] { return tab->editController->isVisible(); })) << row.item->text().toStdString();
    EXPECT_EQ(tab->editController->meetingUid, std::optional<std::string>("w"));
    EXPECT_EQ(tab->editController->occurrenceId, row.occurrence) << row.item->text().toStdString();
    EXPECT_EQ(widgetNamed<QLineEdit>(*tab->editController, "titleText")->text(), "Weekly sync");
    if (!row.occurrence) shoot("edit_series_from_tab");
    widgetNamed<QPushButton>(*tab->editController, "cancelButton")->click();
    ASSERT_TRUE(pump([&] { return !tab->editController->isVisible(); }));
  }

  // The other row clicked and edited at once: the held details are the
  // weekly meeting's, so the editor opens once the single meeting's arrive.
  QTest::mouseClick(entry(2), Qt::LeftButton, {}, QPoint(20, 10));
  tab->editButtonClicked();
  ASSERT_TRUE(pump([&] { return tab->editController->isVisible(); })) << log.text();
  EXPECT_EQ(tab->editController->meetingUid, std::optional<std::string>("s"));
  EXPECT_EQ(tab->editController->occurrenceId, std::nullopt);
  EXPECT_EQ(widgetNamed<QLineEdit>(*tab->editController, "titleText")->text(), "One-off");
  widgetNamed<QPushButton>(*tab->editController, "cancelButton")->click();
  ASSERT_TRUE(pump([&] { return !tab->editController->isVisible(); }));

  // The selected meeting leaves the list: there is no meeting to edit.
  give({both[0]});
  log.clear();
  tab->editButtonClicked();
  EXPECT_NE(log.text().find("2 VIEW showEditSheet(forceSeriesEdit:) | User clicked edit, but couldn't get conference "
                            "meeting UID!"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(tab->editController->isVisible());
}

TEST_F(MeetingsTab, ALongDescriptionCollapsesAtEveryUpdate) {
  const Conference longRow = meeting(1, SCHEDULED_CONF_NORMAL, "l", 1900000000, 1800, "Long");
  std::string words;
  for (int i = 0; i < 80; i++) words += "plans and more ";
  start(R"({"actions": {"conference_detail_occurrence": [)" +
        details(longRow, R"(\"description\": \")" + words + R"(\", \"participants\": [])") + "]}}");
  give({longRow});
  give({longRow});
  ASSERT_TRUE(pump([&] { return tab->meetingDetailContainer->isVisible(); }));
  EXPECT_TRUE(tab->descriptionSizeToggleButton->isVisible());
  EXPECT_EQ(tab->descriptionSizeToggleButton->text(), "Show more");
  EXPECT_TRUE(tab->descriptionCollapsed());
  tab->descriptionSizeToggleButton->click();
  EXPECT_FALSE(tab->descriptionCollapsed());
  EXPECT_EQ(tab->descriptionSizeToggleButton->text(), "Show less");
  give({longRow});
  ASSERT_TRUE(pump([&] { return tab->descriptionCollapsed(); }));
}

TEST_F(MeetingsTab, JoinByIdKeepsDigitsAndDialsThemAsTyped) {
  start();
  tab->joinButtonClicked();
  MeetingsJoinController *sheet = tab->joinController;
  ASSERT_TRUE(pump([&] { return sheet->isVisible(); }));
  // Wide enough for its title as the window manager writes it, in bold,
  // beside the frame's icon and three buttons.
  QFont bold = sheet->font();
  bold.setBold(true);
  EXPECT_TRUE(sheet->decoratedTitle().startsWith("Join a meeting by its ID"));
  EXPECT_GE(sheet->width(), QFontMetrics(bold).horizontalAdvance(sheet->decoratedTitle()) + 4 * 24);
  QTest::keyClicks(sheet->meetingIdField, "123-456 789");
  EXPECT_EQ(sheet->meetingIdField->text(), "123456789");
  EXPECT_TRUE(sheet->joinButton->isEnabled());
  sheet->grab().save(QString::fromStdString((UiSession::screens("meetings_tab") / "join_sheet.png").string()));
  sheet->meetingIdField->clear();
  QTest::keyClicks(sheet->meetingIdField, "12ab3456");
  EXPECT_EQ(sheet->meetingIdField->text(), "123456");
  EXPECT_FALSE(sheet->joinButton->isEnabled());
  QTest::keyClicks(sheet->meetingIdField, "7");
  EXPECT_TRUE(sheet->joinButton->isEnabled());
  QTest::keyClick(sheet->meetingIdField, Qt::Key_Backspace);
  EXPECT_FALSE(sheet->joinButton->isEnabled());
  sheet->cancelButton->click();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_TRUE(sheet->meetingIdField->text().isEmpty());
  EXPECT_TRUE(calls.dialStrings.empty());

  tab->joinButtonClicked();
  ASSERT_TRUE(pump([&] { return sheet->isVisible(); }));
  const QString arabic = QString::fromUtf16(u"\u0661\u0662\u0663\u0664\u0665\u0666\u0667");
  sheet->meetingIdField->setFocus();
  // Typed as text: the keys of another script have no key code here.
  for (QChar c : arabic) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(sheet->meetingIdField, &press);
  }
  EXPECT_EQ(sheet->meetingIdField->text(), arabic);
  ASSERT_TRUE(sheet->joinButton->isEnabled());
  QTest::keyClick(sheet->meetingIdField, Qt::Key_Return);
  ASSERT_EQ(calls.dialStrings.size(), 1u);
  EXPECT_EQ(calls.dialStrings[0], arabic.toStdString());
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(sheet->joinButton->isEnabled());
}

TEST_F(MeetingsTab, ParticipantRowsShowNamesAndReplies) {
  struct Row {
    std::optional<std::string> first, last;
    std::string reply, name, icon;
  };
  const Row rows[] = {
      {"Bo", "Ek", "maybe", "Bo Ek", "meetingParticipantsMaybe"},
      {"Bo", std::nullopt, "none", "bo@example.org", "meetingParticipantsNoResponse"},
      {std::nullopt, "Ek", "attending", "bo@example.org", "meetingParticipantsAttending"},
      {"Bo", "Ek", "Maybe", "Bo Ek", ""},
      {"Bo", "Ek", "", "Bo Ek", ""},
  };
  for (const Row &row : rows) {
    std::unique_ptr<MeetingsParticipant> view(MeetingsParticipant::make());
    ConferenceParticipant p;
    p.email = "bo@example.org";
    p.firstName = row.first;
    p.lastName = row.last;
    p.reply = row.reply;
    view->configure(p);
    EXPECT_EQ(view->nameLabel->text().toStdString(), row.name);
    EXPECT_EQ(view->iconName().toStdString(), row.icon) << row.reply;
    EXPECT_EQ(view->participationIcon->pixmap().isNull(), row.icon.empty()) << row.reply;
  }
  // The same reply twice sets the picture once; an unknown one keeps it,
  // and the known one after it sets it again.
  std::unique_ptr<MeetingsParticipant> view(MeetingsParticipant::make());
  view->setStatus(Participation::attending);
  view->setStatus(Participation::attending);
  EXPECT_EQ(view->iconChanges(), 1);
  view->setStatus(std::nullopt);
  EXPECT_EQ(view->iconName(), "meetingParticipantsAttending");
  EXPECT_EQ(view->iconChanges(), 1);
  view->setStatus(Participation::attending);
  EXPECT_EQ(view->iconChanges(), 2);
}

}  // namespace
