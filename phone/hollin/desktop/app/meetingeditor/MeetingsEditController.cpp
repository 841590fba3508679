/*
 * Runs the dialog that edits one meeting, a whole series or a single occurrence of it.
 * beginEditing() takes a copy of the settings into details, and prepopulateFields() spreads it
 * over the widgets, with the start and end kept in times. Recording and repetition are written
 * back into details as soon as they change, while the other fields are collected by form() on
 * confirmation and merged by MeetingSave. The room search, the advanced options and the custom
 * repetition are child sheets that reach this dialog through pointers set in wire(). closeSheet()
 * ends an edit by dropping details, meetingUid and occurrenceId, so handlers that need them check
 * first.
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"
#include "phone/hollin/desktop/app/meetingeditor/TitleRules.h"
#include "phone/hollin/desktop/app/states/RepetitionText.h"

using MeetingClock::Wall;
using Picker = MeetingTimes::Picker;

namespace {
QString text(const char *key) { return l10n::localized(QString::fromLatin1(key)); }

// Adding a widget to the layout makes the new box its parent, whatever parent it was created with.
// Hiding the box therefore hides the whole row, which the options containers rely on. The stretch
// at the end keeps the widgets together at the leading side.
QWidget *row(QWidget *parent, std::initializer_list<QWidget *> widgets) {
  auto *box = new QWidget(parent);
  auto *line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  for (QWidget *w : widgets) line->addWidget(w);
  line->addStretch();
  return box;
}

// Returns the widget with its own type, so that it can be created, named and stored in a member in
// one expression.
template <class W>
W *named(W *widget, const char *name) {
  widget->setObjectName(QLatin1String(name));
  return widget;
}
}  // namespace

// times and zone_ receive the same zone, so the times shown in the fields agree with the texts
// that prepopulateFields() reads and form() writes. layOut() has to come before wire(), which uses
// the widgets and child sheets it creates.
MeetingsEditController::MeetingsEditController(QWidget *parent, QTimeZone zone)
    : QDialog(parent),
      supportedTimezones(TimezoneList::shipped(QDateTime::currentDateTimeUtc())),
      times(zone),
      zone_(zone) {
  setObjectName(QStringLiteral("MeetingsEditController"));
  setWindowTitle(text("meeting_edit_window_title"));
  setModal(true);
  layOut();
  wire();
}

void MeetingsEditController::layOut() {
  auto *column = new QVBoxLayout(this);
  layOutBanner(column);
  titleText = named(new QLineEdit(this), "titleText");
  titleText->setPlaceholderText(text("meeting_title_placeholder"));
  column->addWidget(titleText);
  column->addLayout(layOutTimes());
  layOutPeople(column);

  descriptionField = named(new QPlainTextEdit(this), "descriptionField");
  descriptionField->setPlaceholderText(text("meeting_description_placeholder"));
  QFont font = descriptionField->font();
  font.setPointSize(13);
  descriptionField->setFont(font);
  descriptionField->setMaximumHeight(100);
  column->addWidget(descriptionField);

  recordCheck = named(new QCheckBox(text("meeting_edit_record"), this), "recordCheck");
  advancedButton = named(new QPushButton(text("meeting_edit_advanced"), this), "advancedButton");
  column->addWidget(row(this, {recordCheck, advancedButton}));
  layOutButtons(column);

  meetingRoomSearch = new MeetingRoomSearchController(this);
  advancedOptions = new MeetingsAdvancedOptionsController(this);
  customRepeatOptions = new MeetingsCustomRepeatController(this);
  datePicker = new CalendarPicker(this);
  datePicker->hide();

  // These start hidden because the time options begin collapsed. updateTimeOptions() and the
  // handlers of the repeat menus decide later which of them appear.
  for (QWidget *w : std::initializer_list<QWidget *>{optionsTimeZoneContainer, optionsRepeatContainer,
                                                     optionsEndRepeatContainer, endDateField, optionsEndRepeatDate,
                                                     optionsEndRepeatCountContainer})
    w->hide();
}

void MeetingsEditController::layOutBanner(QVBoxLayout *column) {
  noticeBanner = named(new QFrame(this), "noticeBanner");
  noticeBanner->setFrameShape(QFrame::StyledPanel);
  noticeBannerIcon = named(new QLabel(noticeBanner), "noticeBannerIcon");
  noticeBannerText = named(new QLabel(noticeBanner), "noticeBannerText");
  noticeBannerText->setWordWrap(true);
  auto *banner = new QHBoxLayout(noticeBanner);
  banner->addWidget(noticeBannerIcon);
  banner->addWidget(noticeBannerText, 1);
  column->addWidget(noticeBanner);
}

QFormLayout *MeetingsEditController::layOutTimes() {
  auto *form = new QFormLayout;
  startDateField = named(new QDateEdit(this), "startDateField");
  startTimeField = named(new QTimeEdit(this), "startTimeField");
  endDateField = named(new QDateEdit(this), "endDateField");
  endTimeField = named(new QTimeEdit(this), "endTimeField");
  for (QDateEdit *d : {startDateField, endDateField}) {
    d->setCalendarPopup(true);
    d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  }
  for (QTimeEdit *t : {startTimeField, endTimeField}) t->setDisplayFormat(QStringLiteral("HH:mm"));
  form->addRow(text("meeting_edit_starts"), row(this, {startDateField, startTimeField}));
  form->addRow(text("meeting_edit_ends"), row(this, {endDateField, endTimeField}));

  expandTimeOptionsButton = named(new QPushButton(text("meeting_edit_timeOptions"), this), "expandTimeOptionsButton");
  expandTimeOptionsButton->setCheckable(true);
  timeOptionsHint = named(new QLabel(text("meeting_edit_timeOptions_hint"), this), "timeOptionsHint");
  form->addRow(expandTimeOptionsButton, timeOptionsHint);

  timeZoneDropdown = named(new QComboBox(this), "timeZoneDropdown");
  // The box is editable so that a zone can be found by typing, and NoInsert keeps typed text from
  // becoming a new row. Rows must match supportedTimezones.entries() one for one, because form()
  // uses the row as an index into that list. setEditable() also has to come before completer(),
  // which returns null for a box that is not editable.
  timeZoneDropdown->setEditable(true);
  timeZoneDropdown->setInsertPolicy(QComboBox::NoInsert);
  for (const Timezone &tz : supportedTimezones.entries()) timeZoneDropdown->addItem(tz.display);
  timeZoneDropdown->completer()->setCaseSensitivity(Qt::CaseInsensitive);
  timeZoneDropdown->completer()->setCompletionMode(QCompleter::InlineCompletion);
  optionsTimeZoneContainer = row(this, {new QLabel(text("meeting_edit_timeZone"), this), timeZoneDropdown});
  optionsTimeZoneContainer->setObjectName(QStringLiteral("optionsTimeZoneContainer"));
  form->addRow(optionsTimeZoneContainer);
  form->addRow(layOutRepeat());
  form->addRow(layOutRepeatEnd());
  return form;
}

// The row number is the meaning of each entry: 0 is no repetition, 1 to 4 are the presets handed
// to RepetitionRules::preset(), and the last row has to sit at RepetitionRules::customIndex. New
// entries cannot be put in between without changing those rules.
QWidget *MeetingsEditController::layOutRepeat() {
  optionsRepeatDropdown = named(new QComboBox(this), "optionsRepeatDropdown");
  for (const char *key : {"meeting_edit_repeat_never", "meeting_edit_repeat_daily", "meeting_edit_repeat_weekly",
                          "meeting_edit_repeat_monthly", "meeting_edit_repeat_yearly", "meeting_edit_repeat_custom"})
    optionsRepeatDropdown->addItem(text(key));
  optionRepeatCustomButton = named(new QPushButton(this), "optionRepeatCustomButton");
  optionsRepeatContainer =
      row(this, {new QLabel(text("meeting_edit_repeat"), this), optionsRepeatDropdown, optionRepeatCustomButton});
  optionsRepeatContainer->setObjectName(QStringLiteral("optionsRepeatContainer"));
  return optionsRepeatContainer;
}

// Each entry carries a tag: 0 for no end, 1 for a number of times, 2 for a date. The tags equal
// the row numbers, and both are relied on: prepopulateFields() selects the row by tag, while
// optionsRepeatEndChanged() and form() read the tag from the row's data.
QWidget *MeetingsEditController::layOutRepeatEnd() {
  optionsEndRepeatDropdown = named(new QComboBox(this), "optionsEndRepeatDropdown");
  optionsEndRepeatDropdown->addItem(text("meeting_edit_endRepeat_never"), 0);
  optionsEndRepeatDropdown->addItem(text("meeting_edit_endRepeat_after"), 1);
  optionsEndRepeatDropdown->addItem(text("meeting_edit_endRepeat_onDate"), 2);
  optionsEndRepeatDate = named(new QDateEdit(this), "optionsEndRepeatDate");
  optionsEndRepeatDate->setCalendarPopup(true);
  optionsEndRepeatDate->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  optionsEndRepeatCountField = named(new QLineEdit(this), "optionsEndRepeatCountField");
  optionsEndRepeatCountField->setMaximumWidth(60);
  // The count field and its label share a container so that they appear and vanish together for
  // tag 1.
  optionsEndRepeatCountContainer =
      row(this, {optionsEndRepeatCountField, new QLabel(text("meeting_edit_endRepeat_times"), this)});
  optionsEndRepeatCountContainer->setObjectName(QStringLiteral("optionsEndRepeatCountContainer"));
  optionsEndRepeatContainer = row(this, {new QLabel(text("meeting_edit_endRepeat"), this), optionsEndRepeatDropdown,
                                         optionsEndRepeatDate, optionsEndRepeatCountContainer});
  optionsEndRepeatContainer->setObjectName(QStringLiteral("optionsEndRepeatContainer"));
  return optionsEndRepeatContainer;
}

void MeetingsEditController::layOutPeople(QVBoxLayout *column) {
  participantsTokenField = named(new TokenField(true, this), "participantsTokenField");
  participantsTokenField->line()->setPlaceholderText(text("meeting_edit_participants_placeholder"));
  column->addWidget(new QLabel(text("meeting_edit_participants"), this));
  column->addWidget(participantsTokenField);
  roomsTokenField = named(new TokenField(false, this), "roomsTokenField");
  addRoomButton = named(new QPushButton(text("meeting_edit_addRoom"), this), "addRoomButton");
  column->addWidget(row(this, {new QLabel(text("meeting_edit_rooms"), this), addRoomButton}));
  column->addWidget(roomsTokenField);
}

// The captions of the confirm and delete buttons are only starting values; beginEditing() replaces
// them to suit a single meeting, a series or an occurrence.
void MeetingsEditController::layOutButtons(QVBoxLayout *column) {
  deleteButton = named(new QPushButton(text("dialog_delete_button"), this), "deleteButton");
  cancelButton = named(new QPushButton(text("dialog_cancel"), this), "cancelButton");
  confirmButton = named(new QPushButton(text("meeting_updateMeeting_button_desktop"), this), "confirmButton");
  confirmButton->setDefault(true);
  auto *buttons = new QHBoxLayout;
  buttons->addWidget(deleteButton);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  buttons->addWidget(confirmButton);
  column->addLayout(buttons);
}

// Most of these signals follow user input only, so filling the widgets in prepopulateFields() does
// not write back into details. The date and time signals are different: they also fire when code
// sets a value, which is why showTimes() blocks them. toggled likewise fires for the click() made
// in beginEditing().
void MeetingsEditController::wire() {
  meetingRoomSearch->delegate = this;
  advancedOptions->editController = this;
  customRepeatOptions->editController = this;
  connect(expandTimeOptionsButton, &QPushButton::toggled, this, [this] { expandTimeOptionsClicked(); });
  connect(recordCheck, &QCheckBox::clicked, this, [this] { recordClicked(); });
  connect(advancedButton, &QPushButton::clicked, this, [this] { advancedClicked(); });
  connect(addRoomButton, &QPushButton::clicked, this, [this] { searchRoomsClicked(); });
  connect(optionsRepeatDropdown, &QComboBox::activated, this, [this] { repeatChanged(); });
  connect(optionRepeatCustomButton, &QPushButton::clicked, this, [this] { repeatCustomClicked(); });
  connect(optionsEndRepeatDropdown, &QComboBox::activated, this, [this] { optionsRepeatEndChanged(); });
  connect(confirmButton, &QPushButton::clicked, this, [this] { confirmClicked(); });
  connect(deleteButton, &QPushButton::clicked, this, [this] { deleteClicked(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancelClicked(); });
  connect(titleText, &QLineEdit::textEdited, this, [this] { titleChanged(); });
  connect(timeZoneDropdown->lineEdit(), &QLineEdit::editingFinished, this, [this] { timeZoneEdited(); });
  // Keeps the count to digits while it is typed. setText() does not send textEdited, so the
  // correction does not call this handler again.
  connect(optionsEndRepeatCountField, &QLineEdit::textEdited, this, [this](const QString &typed) {
    QString digits = RepetitionRules::digitsOnly(typed);
    if (digits != typed) optionsEndRepeatCountField->setText(digits);
  });
  connect(startDateField, &QDateEdit::dateChanged, this, [this] { dateProposed(Picker::startDate); });
  connect(startTimeField, &QTimeEdit::timeChanged, this, [this] { dateProposed(Picker::startTime); });
  connect(endDateField, &QDateEdit::dateChanged, this, [this] { dateProposed(Picker::endDate); });
  connect(endTimeField, &QTimeEdit::timeChanged, this, [this] { dateProposed(Picker::endTime); });
}

// The child sheets are deleted by the QWidget base class, after the members of this class are
// already gone. Clearing their pointers first keeps them from calling into a half destroyed
// editor.
MeetingsEditController::~MeetingsEditController() {
  meetingRoomSearch->delegate = nullptr;
  advancedOptions->editController = nullptr;
  customRepeatOptions->editController = nullptr;
}

// Returns false, without showing the dialog, when the meeting's times cannot be determined. The
// three fields are set before anything else because the steps below read them.
bool MeetingsEditController::beginEditing(const ConferenceSettings &settings, std::optional<std::string> uid,
                                          std::optional<uint32_t> occurrence, QWidget *presenting) {
  details = settings;
  meetingUid = std::move(uid);
  occurrenceId = occurrence;
  deleteButton->show();
  // Each edit starts with the time options collapsed. click() also runs updateTimeOptions(), which
  // looks at occurrenceId, so that has to be assigned already.
  if (expandTimeOptionsButton->isChecked()) expandTimeOptionsButton->click();
  // Three cases differ in captions and banner. Without a repetition there is no banner; with a
  // repetition and no occurrence the edit concerns the whole series, and the banner spells out its
  // rule; with both, it concerns one occurrence, and the banner shows a fixed note instead.
  if (!details->repetition) {
    confirmButton->setText(text("meeting_updateMeeting_button_desktop"));
    deleteButton->setText(text("dialog_delete_button"));
    noticeBanner->hide();
  } else if (!occurrenceId) {
    confirmButton->setText(text("meeting_updateMeeting_overwriteOccurrence_confirm_button"));
    deleteButton->setText(text("meeting_repeating_meeting_deleteAll_button"));
    noticeBanner->show();
    bannerIcon = QStringLiteral("meetingRepeating");
    noticeBannerIcon->setText(QStringLiteral("↻"));
    noticeBannerText->setText(repetitionString(*details->repetition));
  } else {
    confirmButton->setText(text("meeting_updateMeeting_button_desktop"));
    deleteButton->setText(text("dialog_delete_button"));
    noticeBanner->show();
    bannerIcon = QStringLiteral("meetingRepeatingModified");
    noticeBannerIcon->setText(QStringLiteral("✎"));
    noticeBannerText->setText(text("meeting_edit_meetingRepeating_note"));
  }
  // A meeting whose times do not read is forgotten and not shown.
  if (!prepopulateFields()) return false;
  // Comes after the fields are filled, since whether the end of the repetition may appear depends
  // on the row that prepopulateFields() chose in the repeat menu.
  updateTimeOptions();
  // The window flags are passed along because setParent() without them would turn the dialog into
  // a plain child widget inside the presenter. Changing the parent also hides a widget, so show()
  // has to follow.
  if (presenting && parentWidget() != presenting) setParent(presenting, windowFlags());
  show();
  raise();
  activateWindow();
  return true;
}

// Loads details into the widgets and returns false if that cannot be finished. Some fields have
// already been overwritten when the times turn out unreadable, but closeSheet() then ends the
// edit, and the next one fills them afresh.
bool MeetingsEditController::prepopulateFields() {
  if (!details) {
    logError("VIEW", "prepopulateFields()", "Couldn't initialise edit view as details was nil!");
    return false;
  }
  QString title = QString::fromStdString(details->title);
  titleText->setText(title);
  confirmButton->setEnabled(TitleRules::savableOnLoad(title));
  descriptionField->setPlainText(QString::fromStdString(details->description));
  recordCheck->setChecked(details->recording.value_or(false));

  // Plain values and flags: GCC's -O2 cannot follow an optional assigned
  // on one branch and warns of its payload.
  int64_t startAt = 0, endAt = 0;
  bool haveStart = false, haveEnd = false;
  // The start text wins when there is one, and the occurrence id serves as the start instant only
  // when there is none. A start text that is present but unreadable does not fall back to the
  // occurrence; it makes the load fail.
  if (details->start) {
    if (std::optional<int64_t> v = MeetingClock::readText(QString::fromStdString(*details->start), zone_))
      startAt = *v, haveStart = true;
  } else if (occurrenceId) {
    startAt = *occurrenceId, haveStart = true;
  }
  if (details->end)
    if (std::optional<int64_t> v = MeetingClock::readText(QString::fromStdString(*details->end), zone_))
      endAt = *v, haveEnd = true;
  // Both ends are required. closeSheet() clears details as well, so the caller must not use it
  // after a false result.
  if (!haveStart || !haveEnd) {
    logError("VIEW", "prepopulateFields()", "ERROR: Could not determine correct start date for meeting!!");
    closeSheet();
    return false;
  }
  times.load(startAt, endAt);
  showTimes();

  {
    // Blocks the box's own signals while the row that belongs to the stored zone is selected.
    QSignalBlocker quiet(timeZoneDropdown);
    timeZoneDropdown->setCurrentIndex(
        static_cast<int>(supportedTimezones.indexForValue(QString::fromStdString(details->timezone))));
  }
  // menuIndex() maps the rule to a row of the repeat menu. A rule that lands on the custom row
  // gets its description on the custom button, which is visible for that row only.
  int index = RepetitionRules::menuIndex(details->repetition);
  optionsRepeatDropdown->setCurrentIndex(index);
  optionRepeatCustomButton->setVisible(index == RepetitionRules::customIndex);
  if (!details->repetition) {
    optionsEndRepeatCountField->clear();
  } else {
    if (index == RepetitionRules::customIndex) optionRepeatCustomButton->setText(repetitionString(*details->repetition));
    // The tag also says which optional is filled: tag 2 reads until and tag 1 reads count without
    // a further check. An until text that does not parse falls back to today's date.
    int tag = RepetitionRules::endTag(*details->repetition);
    optionsEndRepeatDropdown->setCurrentIndex(tag);
    optionsEndRepeatDate->setVisible(tag == 2);
    optionsEndRepeatCountContainer->setVisible(tag == 1);
    if (tag == 2) {
      std::optional<QDate> until = MeetingClock::readUntil(QString::fromStdString(*details->repetition->until));
      optionsEndRepeatDate->setDate(until.value_or(QDate::currentDate()));
    }
    if (tag == 1) optionsEndRepeatCountField->setText(QString::number(*details->repetition->count));
  }

  // The stored participants are one list holding both people and rooms. They are split here for
  // the two token fields, and form() hands both parts back on saving. The typing line is cleared
  // so that text left over from an earlier edit is not committed as a participant.
  ParticipantTokens::Loaded loaded = ParticipantTokens::load(details->participants);
  rooms = loaded.rooms;
  showRooms();
  participantsTokenField->setTokens(loaded.people);
  participantsTokenField->line()->clear();
  return true;
}

// Writes the state of times into the fields with their signals blocked. Otherwise setting the
// start date would fire dateProposed() while the other fields still held old values, and those
// would be proposed as if the user had entered them. The repetition's end date also gets its lower
// limit here, as it depends on the times.
void MeetingsEditController::showTimes() {
  QSignalBlocker a(startDateField), b(startTimeField), c(endDateField), d(endTimeField), e(optionsEndRepeatDate);
  startDateField->setDate(times.start().date);
  startTimeField->setTime(times.start().time);
  endDateField->setDate(times.endDate());
  endTimeField->setTime(times.endTime());
  if (times.repeatEndMinimum()) optionsEndRepeatDate->setMinimumDate(*times.repeatEndMinimum());
}

// Only the half that the picker stands for is filled in, a date or a time; the picker tells times
// which half to read. times then settles all four values, and showTimes() writes them back, so the
// fields end up showing what times holds and not just what was entered.
void MeetingsEditController::dateProposed(Picker picker) {
  Wall proposed;
  switch (picker) {
    case Picker::startDate:
      proposed.date = startDateField->date();
      break;
    case Picker::startTime:
      proposed.time = startTimeField->time();
      break;
    case Picker::endDate:
      proposed.date = endDateField->date();
      break;
    case Picker::endTime:
      proposed.time = endTimeField->time();
      break;
  }
  times.propose(picker, proposed);
  showTimes();
}

// rooms is keyed by email with the display name as its value, while a token takes the name first
// and the email second, hence the swap.
void MeetingsEditController::showRooms() {
  std::vector<ParticipantToken> shown;
  for (const auto &room : rooms.entries()) shown.push_back({room.second, room.first});
  roomsTokenField->setTokens(shown);
}

// The end date, the zone and the repeat row need the options expanded. A single occurrence cannot
// be given a repetition, so both repeat rows stay hidden for it. The end of the repetition also
// needs a repeat row of 1 or more: with the options expanded and row 0 chosen, the repeat menu
// shows but its end does not.
void MeetingsEditController::updateTimeOptions() {
  bool expanded = expandTimeOptionsButton->isChecked();
  bool occurrence = occurrenceId.has_value();
  timeOptionsHint->setVisible(!expanded);
  optionsTimeZoneContainer->setVisible(expanded);
  endDateField->setVisible(expanded);
  optionsRepeatContainer->setVisible(expanded && !occurrence);
  optionsEndRepeatContainer->setVisible(expanded && !occurrence && optionsRepeatDropdown->currentIndex() >= 1);
}

void MeetingsEditController::expandTimeOptionsClicked() { updateTimeOptions(); }

// Goes straight into details, which is a copy, so the caller's settings do not change. form()
// reads the checkbox again on confirmation.
void MeetingsEditController::recordClicked() {
  if (details) details->recording = recordCheck->isChecked();
}

void MeetingsEditController::advancedClicked() { advancedOptions->present(); }

// Opens the search beside the button, with its top left corner at the button's top right. The
// point is mapped to global coordinates because the search is placed as a window.
void MeetingsEditController::searchRoomsClicked() {
  meetingRoomSearch->move(addRoomButton->mapToGlobal(QPoint(addRoomButton->width(), 0)));
  meetingRoomSearch->show();
}

// Called by the room search as its delegate. The email is the key of a room, so a result without
// one can be neither added nor removed. Selecting a room that is already listed sets its name
// again under the same key, and deselecting one that is not listed returns before the tokens are
// rebuilt.
void MeetingsEditController::meetingRoomSelectionChanged(const SearchResults::Global &data, bool state) {
  if (!data.email) {
    logError("VIEW", "meetingRoomSelectionChanged(data:state:)", "Meeting room selection changed, but data has no email!!");
    return;
  }
  QString email = QString::fromStdString(*data.email);
  if (state)
    rooms.set(email, QString::fromStdString(data.displayName));
  else if (rooms.contains(email))
    rooms.remove(email);
  else
    return;
  showRooms();
}

// A preset replaces the repetition in details at once. The custom row only opens its sheet,
// starting from a daily rule, and details keeps its previous repetition until that sheet is
// committed.
void MeetingsEditController::repeatChanged() {
  int index = optionsRepeatDropdown->currentIndex();
  if (index < 0 || index > RepetitionRules::customIndex) {
    optionsRepeatDropdown->setCurrentIndex(0);
    index = 0;
  }
  if (index == RepetitionRules::customIndex) {
    // Holds a blank until showCustomRule() puts the description of the committed rule on the
    // button, so the previous rule's text is not shown meanwhile.
    optionRepeatCustomButton->setText(QStringLiteral(" "));
    customRepeatOptions->show(ConferenceRepetition::Frequency::daily);
  } else if (details) {
    details->repetition = RepetitionRules::preset(index);
  }
  optionRepeatCustomButton->setVisible(index == RepetitionRules::customIndex);
  // Uses the same three conditions as updateTimeOptions(), which does not run when the repeat menu
  // changes. The two have to be kept in step.
  optionsEndRepeatContainer->setVisible(index != 0 && expandTimeOptionsButton->isChecked() && !occurrenceId);
}

// Opens the custom sheet on the repetition already held in details, whereas repeatChanged() starts
// a new one. Without a repetition there is nothing to show, so it only logs.
void MeetingsEditController::repeatCustomClicked() {
  if (!details || !details->repetition) {
    logError("VIEW", "repeatCustomClicked", "Failed to edit custom repetition pattern: repetition object is nil!");
    return;
  }
  customRepeatOptions->show(*details->repetition);
}

// Only the visibility of the inputs changes here. The chosen end reaches the settings later, when
// form() reads the tag, the date and the count.
void MeetingsEditController::optionsRepeatEndChanged() {
  int tag = optionsEndRepeatDropdown->currentData().toInt();
  optionsEndRepeatDate->setVisible(tag == 2);
  optionsEndRepeatCountContainer->setVisible(tag == 1);
  if (tag == 1) optionsEndRepeatCountField->setFocus();
}

// The text is replaced only if TitleRules changed it, which leaves the cursor alone during
// ordinary typing. Confirming is possible only while the title counts as savable.
void MeetingsEditController::titleChanged() {
  TitleRules::Typed typed = TitleRules::typed(titleText->text());
  if (typed.text != titleText->text()) titleText->setText(typed.text);
  confirmButton->setEnabled(typed.savable);
}

// Runs when Enter is pressed or the field loses focus. Text that matches a zone's display name is
// kept. Anything else goes back to the zone stored in details, not to the row chosen before it, or
// to the first row when there are no details. The text is set along with the row so that the two
// agree.
void MeetingsEditController::timeZoneEdited() {
  if (supportedTimezones.indexOfDisplay(timeZoneDropdown->currentText())) return;
  size_t index = details ? supportedTimezones.indexForValue(QString::fromStdString(details->timezone)) : 0;
  timeZoneDropdown->setCurrentIndex(static_cast<int>(index));
  timeZoneDropdown->setEditText(timeZoneDropdown->itemText(static_cast<int>(index)));
}

// Takes a snapshot of the widgets without changing any state. The repetition pattern is not copied
// because details already holds it; only its end is, as a tag with both the count and the date,
// whichever one applies.
MeetingForm MeetingsEditController::form() const {
  MeetingForm f;
  f.title = titleText->text();
  f.description = descriptionField->toPlainText();
  f.record = recordCheck->isChecked();
  int zone = timeZoneDropdown->currentIndex();
  // An editable box can have no current row, which Qt reports as -1. In that case the form's zone
  // keeps its default.
  if (zone >= 0 && static_cast<size_t>(zone) < supportedTimezones.entries().size())
    f.timezone = supportedTimezones.entries()[zone].value;
  // The instants are written in zone_, the zone they were read in, and the zone chosen in the
  // dropdown travels separately in f.timezone.
  f.start = MeetingClock::writeText(times.startInstant(), zone_);
  f.end = MeetingClock::writeText(times.endInstant(), zone_);
  f.endTag = optionsEndRepeatDropdown->currentData().toInt();
  f.countText = optionsEndRepeatCountField->text();
  f.until = optionsEndRepeatDate->date();
  f.people = participantsTokenField->tokens();
  f.rooms = rooms;
  return f;
}

// Saves the edit and closes only if that succeeds. After any other outcome the dialog stays open
// with its fields and details unchanged, so the user can try again or cancel.
void MeetingsEditController::confirmClicked() {
  if (!details) {
    logError("VIEW", "confirmClicked", "Did not find conference detail on edit controller!");
    closeSheet();
    return;
  }
  // Text still being typed counts as typed out.
  participantsTokenField->commitTyped();
  // The participants have to be committed before this call, since form() reads only finished
  // tokens. The result is kept apart from details because commit() is given both the settings
  // before and after the edit.
  ConferenceSettings edited = MeetingSave::edited(*details, form());
  std::optional<JsonDocument> reply = MeetingSave::commit(*details, edited, meetingUid, occurrenceId);
  // finish() judges the reply and receives the two dialogs as callbacks: the first tells it
  // whether the user wants to retry, the second shows a failure text.
  MeetingSave::Outcome outcome = MeetingSave::finish(
      std::move(reply),
      [] {
        // runModalAlert() answers 1000 for the first button in the list, here the retry button.
        // deleteClicked() relies on the same number, so the order of the buttons matters in both
        // places.
        return runModalAlert(text("error_online_not_connected"), text("error_online_not_connected_title"),
                             {{text("dialog_retry")}, {text("dialog_cancel")}}) == 1000;
      },
      [this](const QString &failure) {
        QMessageBox box(QMessageBox::Warning, text("meeting_edit_window_title"), text("meeting_save_failed_title"),
                        QMessageBox::Ok, this);
        box.setObjectName(QStringLiteral("meetingSaveFailed"));
        box.setInformativeText(failure);
        box.exec();
      });
  if (outcome == MeetingSave::Outcome::saved) closeSheet();
}

// Needs a meeting uid and asks for confirmation before sending anything. Any answer but the first
// button leaves the dialog open and the meeting as it was.
void MeetingsEditController::deleteClicked() {
  if (!meetingUid) {
    logError("VIEW", "deleteClicked", "Failed to delete conference: couldn't get meeting uid!");
    return;
  }
  bool series = !occurrenceId;
  int answer = runModalAlert(
      series ? text("meeting_repeating_meeting_deleteAll_text") : QString(),
      series ? text("meeting_repeating_meeting_deleteAll_title") : text("meeting_deleteConfirmation_title"),
      {{text("dialog_delete_button")}, {text("dialog_cancel")}});
  if (answer != 1000) return;
  // With an occurrence id the request is for that occurrence, and without one it names only the
  // meeting. It is sent in the background and the sheet closes without waiting, so no outcome is
  // reported here. The ids have to be read before closeSheet() resets them.
  ConferenceCancel(*meetingUid, occurrenceId).sendAsync(DispatchQos::userInitiated);
  closeSheet();
}

// Changes made to details on the way, such as a new repetition or the recording flag, vanish with
// the copy.
void MeetingsEditController::cancelClicked() { closeSheet(); }

// Safe to call repeatedly, since resetting an empty optional and hiding a hidden dialog do
// nothing. The widgets keep their contents until the next beginEditing() fills them again.
void MeetingsEditController::closeSheet() {
  details.reset();
  meetingUid.reset();
  occurrenceId.reset();
  hide();
}
