/*
 * Builds and runs the sheet for a custom repetition, turning stored bit masks into selected cells
 * and the controls back into one rule. The constructor lays the widgets out first and then
 * connects them. Each show() overload sets the interval, picks the panel through
 * displayedContainer and opens the sheet without blocking. While the sheet is up, the handlers
 * keep dependent controls enabled or disabled, and shownRule() gathers them for RepetitionRules.
 * Committing hands the rule to editController, when there is one; both committing and cancelling
 * end in resetControls(), which readies the widgets for the next show().
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingsCustomRepeatController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsEditController.h"
#include "phone/hollin/desktop/app/states/RepetitionText.h"

using Frequency = ConferenceRepetition::Frequency;

namespace {

// Monday-first names from a Sunday-first list.
QStringList mondayFirst(QStringList names) {
  // Moves the first name to the end: Sun, Mon, ..., Sat becomes Mon, ..., Sat, Sun. The guard is
  // needed because takeFirst() must not be called on an empty list.
  if (!names.isEmpty()) names.append(names.takeFirst());
  return names;
}

// QLocale numbers the days from 1 for Monday to 7 for Sunday, so starting at 7 gives the
// Sunday-first list that mondayFirst() expects. After the turn, cell 0 is Monday and cell 6 is
// Sunday, and selectCells() reads the weekday mask by those same positions.
QStringList shortWeekdays() {
  QStringList names;
  QLocale locale;
  for (int day : {7, 1, 2, 3, 4, 5, 6}) names << locale.dayName(day, QLocale::ShortFormat);
  return mondayFirst(names);
}

// QLocale counts months from 1 while cells count from 0, so March is month 3 but cell 2.
// yearCheckClicked() makes the same shift.
QStringList shortMonths() {
  QStringList names;
  QLocale locale;
  for (int month = 1; month <= 12; month++) names << locale.monthName(month, QLocale::ShortFormat);
  return names;
}

// The row of each name equals the number of its DayWhat value, 0 to 9. show() and shownRule() pass
// rows and values across by that number, so the names must not be sorted or filtered.
QStringList dayChoices() {
  QStringList names;
  for (int what = 0; what <= 9; what++)
    names << ConferenceRepetition::localizedName(static_cast<ConferenceRepetition::DayWhat>(what));
  return names;
}

// The fields have to be set before reloadCells(), which builds the cells from them. The number of
// rows is rounded up: 31 days in 7 columns give (31 + 6) / 7 = 5. The size counts neighbouring
// cells as sharing a one pixel edge, so 7 columns of width 30 need 7 * 29 + 1 = 204 pixels.
MultiCellPicker *grid(QWidget *parent, const QStringList &values, int columns, int width) {
  auto *picker = new MultiCellPicker(parent);
  picker->numColumns = columns;
  picker->cellWidth = width;
  picker->cellValues = values;
  picker->reloadCells();
  int rows = (static_cast<int>(values.size()) + columns - 1) / columns;
  picker->setMinimumSize(columns * (width - 1) + 1, rows * (picker->cellHeight - 1) + 1);
  return picker;
}

std::set<int> selected(const MultiCellPicker *picker) { return picker->selectedCells(); }

}  // namespace

// dayWhichItems must be filled before layOut(), which copies it into the month and the year
// dropdown. Its order matters too, since a rule's monthDayWhich is used directly as the row to
// select.
MeetingsCustomRepeatController::MeetingsCustomRepeatController(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("MeetingsCustomRepeatController"));
  setWindowFlag(Qt::FramelessWindowHint);
  setModal(true);
  for (const char *key : {"meeting_daySelection_option_first", "meeting_daySelection_option_second",
                          "meeting_daySelection_option_third", "meeting_daySelection_option_fourth",
                          "meeting_daySelection_option_last"})
    dayWhichItems << l10n::localized(QString::fromLatin1(key));
  layOut();
  wire();
}

void MeetingsCustomRepeatController::layOut() {
  auto *column = new QVBoxLayout(this);
  auto *top = new QHBoxLayout;
  top->addWidget(new QLabel(l10n::localized(QStringLiteral("meeting_customRepeat_every")), this));
  repeatIntervalField = new QLineEdit(this);
  repeatIntervalField->setMaximumWidth(60);
  top->addWidget(repeatIntervalField);
  repeatFrequencyDropdown = new QComboBox(this);
  // The rows stand in the order day, week, month, year because show() selects a row by the number
  // of the Frequency value. Reordering them would show a different unit from the one in the rule.
  for (const char *key : {"meeting_frequencyUnit_day_plural", "meeting_frequencyUnit_week_plural",
                          "meeting_frequencyUnit_month_plural", "meeting_frequencyUnit_year_plural"})
    repeatFrequencyDropdown->addItem(l10n::localized(QString::fromLatin1(key)));
  top->addWidget(repeatFrequencyDropdown);
  column->addLayout(top);

  weekContainer = new QWidget(this);
  auto *week = new QVBoxLayout(weekContainer);
  weekCellPicker = grid(weekContainer, shortWeekdays(), 7, 40);
  week->addWidget(weekCellPicker);
  column->addWidget(weekContainer);
  column->addWidget(layOutMonth());
  column->addWidget(layOutYear());

  // The dropdowns exist only after layOutMonth() and layOutYear() have run, so they are filled
  // here. Both pairs get the same lists and therefore the same row numbers.
  for (QComboBox *box : {monthWhichDropdown, yearWhichDropdown}) box->addItems(dayWhichItems);
  for (QComboBox *box : {monthWhatDropdown, yearWhatDropdown}) box->addItems(dayChoices());

  auto *buttons = new QHBoxLayout;
  cancelButton = new QPushButton(l10n::localized(QStringLiteral("dialog_cancel")), this);
  commitButton = new QPushButton(l10n::localized(QStringLiteral("dialog_ok")), this);
  buttons->addStretch();
  buttons->addWidget(cancelButton);
  buttons->addWidget(commitButton);
  column->addLayout(buttons);

  // The panels start hidden to match displayedContainer, which begins as daily, a frequency that
  // has no panel of its own.
  weekContainer->hide();
  monthContainer->hide();
  yearContainer->hide();
}

QWidget *MeetingsCustomRepeatController::layOutMonth() {
  monthContainer = new QWidget(this);
  auto *month = new QGridLayout(monthContainer);
  // Both radio buttons have monthContainer as their parent, which is what makes Qt treat them as
  // exclusive without a button group. Giving one of them another parent would let both be checked.
  monthEachRadio = new QRadioButton(l10n::localized(QStringLiteral("meeting_customRepeat_each")), monthContainer);
  monthOnTheRadio = new QRadioButton(l10n::localized(QStringLiteral("meeting_customRepeat_onThe")), monthContainer);
  QStringList days;
  for (int d = 1; d <= 31; d++) days << QString::number(d);
  monthCellPicker = grid(monthContainer, days, 7, 30);
  monthWhichDropdown = new QComboBox(monthContainer);
  monthWhatDropdown = new QComboBox(monthContainer);
  month->addWidget(monthEachRadio, 0, 0);
  month->addWidget(monthCellPicker, 1, 0, 1, 3);
  month->addWidget(monthOnTheRadio, 2, 0);
  month->addWidget(monthWhichDropdown, 2, 1);
  month->addWidget(monthWhatDropdown, 2, 2);
  return monthContainer;
}

QWidget *MeetingsCustomRepeatController::layOutYear() {
  yearContainer = new QWidget(this);
  auto *year = new QGridLayout(yearContainer);
  yearCellPicker = grid(yearContainer, shortMonths(), 4, 50);
  yearCustomPatternCheck =
      new QCheckBox(l10n::localized(QStringLiteral("meeting_customRepeat_yearPattern")), yearContainer);
  yearWhichDropdown = new QComboBox(yearContainer);
  yearWhatDropdown = new QComboBox(yearContainer);
  year->addWidget(yearCellPicker, 0, 0, 1, 3);
  year->addWidget(yearCustomPatternCheck, 1, 0);
  year->addWidget(yearWhichDropdown, 1, 1);
  year->addWidget(yearWhatDropdown, 1, 2);
  return yearContainer;
}

// The dependent controls are brought into line with the initial choice by calling the handlers
// directly. The signals connected below are mostly ones that Qt sends for user input: textEdited
// does not follow setText(), nor activated setCurrentIndex(), nor clicked setChecked(). Code that
// changes a control must therefore call the handler itself or use click(), which does send
// clicked.
void MeetingsCustomRepeatController::wire() {
  monthEachRadio->setChecked(true);
  monthRadioClicked();
  yearCheckClicked();

  connect(repeatIntervalField, &QLineEdit::textEdited, this, [this] { intervalChanged(); });
  connect(repeatFrequencyDropdown, &QComboBox::activated, this, [this] { repeatFrequencyChanged(); });
  connect(monthEachRadio, &QRadioButton::clicked, this, [this] { monthRadioClicked(); });
  connect(monthOnTheRadio, &QRadioButton::clicked, this, [this] { monthRadioClicked(); });
  connect(yearCustomPatternCheck, &QCheckBox::clicked, this, [this] { yearCheckClicked(); });
  connect(commitButton, &QPushButton::clicked, this, [this] { commitPressed(); });
  connect(cancelButton, &QPushButton::clicked, this, [this] { cancelPressed(); });
}

// For a daily rule all three comparisons fail, so only the interval row and the buttons remain.
// adjustSize() then fits the window to the panel that is left.
void MeetingsCustomRepeatController::updateContainers() {
  weekContainer->setVisible(displayedContainer == Frequency::weekly);
  monthContainer->setVisible(displayedContainer == Frequency::monthly);
  yearContainer->setVisible(displayedContainer == Frequency::yearly);
  adjustSize();
}

// Starts a new rule at an interval of 1. intervalChanged() is called by hand because setText()
// does not trigger it, and without it the commit button could keep the state of an earlier
// interval. Cells and dropdowns are not touched here; resetControls() is what clears them.
void MeetingsCustomRepeatController::show(Frequency frequency) {
  repeatIntervalField->setText(QStringLiteral("1"));
  intervalChanged();
  displayedContainer = frequency;
  updateContainers();
  repeatFrequencyDropdown->setCurrentIndex(static_cast<int>(frequency));
  open();
}

// Bit n of the mask selects cell n, so a weekday mask of 5 (bits 0 and 2) selects Monday and
// Wednesday. Bits past the last cell are skipped instead of indexing out of range. Cells are only
// added to the selection, so the picker should be empty beforehand.
void MeetingsCustomRepeatController::selectCells(MultiCellPicker *picker, int64_t mask) {
  for (int bit : setBitIndices(static_cast<uint64_t>(mask)))
    if (bit < static_cast<int>(picker->cellViews().size())) picker->cellViews()[bit]->setSelected(true);
}

// Shows an existing rule for editing. Only the part that belongs to the rule's frequency is filled
// in; the other panels keep what they had.
void MeetingsCustomRepeatController::show(const ConferenceRepetition &rule) {
  repeatIntervalField->setText(QString::number(rule.interval));
  intervalChanged();
  displayedContainer = rule.frequency;
  updateContainers();
  repeatFrequencyDropdown->setCurrentIndex(static_cast<int>(rule.frequency));
  switch (rule.frequency) {
    case Frequency::weekly:
      if (rule.daysOfWeekMask) selectCells(weekCellPicker, *rule.daysOfWeekMask);
      break;
    case Frequency::monthly:
      // A mask of days takes precedence over an ordinal day such as the second Tuesday, and the
      // ordinal form is used only when both of its halves are present. With neither, the radio
      // buttons stay as they were. click() is used so that monthRadioClicked() also runs and
      // enables the matching controls.
      if (rule.daysOfMonthMask) {
        selectCells(monthCellPicker, *rule.daysOfMonthMask);
        monthEachRadio->click();
      } else if (rule.monthDayWhich && rule.monthDayWhat) {
        monthWhichDropdown->setCurrentIndex(static_cast<int>(*rule.monthDayWhich));
        monthWhatDropdown->setCurrentIndex(static_cast<int>(*rule.monthDayWhat));
        monthOnTheRadio->click();
      }
      break;
    case Frequency::yearly:
      // The months are selected before the pattern box is clicked, because yearCheckClicked() adds
      // the month of the start date when it finds no month selected. In the other order that month
      // would be added to the rule's own.
      if (rule.monthsOfYearMask) selectCells(yearCellPicker, *rule.monthsOfYearMask);
      if (rule.monthDayWhich && rule.monthDayWhat) {
        yearWhichDropdown->setCurrentIndex(static_cast<int>(*rule.monthDayWhich));
        yearWhatDropdown->setCurrentIndex(static_cast<int>(*rule.monthDayWhat));
        // click() toggles the box, so this counts on finding it unchecked, the state in which
        // resetControls() leaves it.
        yearCustomPatternCheck->click();
      }
      break;
    case Frequency::daily:
      break;
  }
  open();
}

// shownRule() takes the frequency from displayedContainer and not from the dropdown, so a choice
// counts only once it has been stored here.
void MeetingsCustomRepeatController::repeatFrequencyChanged() {
  std::optional<Frequency> frequency = ConferenceRepetition::frequencyAt(repeatFrequencyDropdown->currentIndex());
  if (!frequency) {
    repeatFrequencyDropdown->setCurrentIndex(0);
    return;
  }
  displayedContainer = *frequency;
  updateContainers();
}

void MeetingsCustomRepeatController::monthRadioClicked() {
  bool each = monthEachRadio->isChecked();
  monthCellPicker->setPickerEnabled(each);
  monthWhichDropdown->setEnabled(!each);
  monthWhatDropdown->setEnabled(!each);
}

// A yearly pattern such as the first Monday needs a month to apply to, so switching it on raises
// the picker's minimum to one month. Without the pattern the year may have no month selected.
void MeetingsCustomRepeatController::yearCheckClicked() {
  bool on = yearCustomPatternCheck->isChecked();
  yearWhichDropdown->setEnabled(on);
  yearWhatDropdown->setEnabled(on);
  yearCellPicker->minimumSelected = on ? 1 : 0;
  // With no month selected yet, the month of the meeting's start is filled in: a start in March
  // gives month 3 and so cell 2. January serves when no editor is attached, and cell 0 when the
  // month lies past the last cell.
  if (on && yearCellPicker->selectedCells().empty() && !yearCellPicker->cellViews().empty()) {
    int month = 1;
    if (editController) month = editController->startDate().month();
    size_t cell = month - 1 < static_cast<int>(yearCellPicker->cellViews().size()) ? month - 1 : 0;
    yearCellPicker->cellViews()[cell]->setSelected(true);
  }
}

// The field is rewritten only when something was removed, since setText() would otherwise move the
// cursor to the end on each keystroke. The commit button is enabled only while customInterval()
// accepts the digits.
void MeetingsCustomRepeatController::intervalChanged() {
  QString digits = RepetitionRules::digitsOnly(repeatIntervalField->text());
  if (digits != repeatIntervalField->text()) repeatIntervalField->setText(digits);
  commitButton->setEnabled(RepetitionRules::customInterval(digits).has_value());
}

// All panels are read, including hidden ones, and the frequency travels with them so that
// composeCustom() can tell which choices apply. Nothing is changed here, so it can be called while
// the user is still editing.
std::optional<ConferenceRepetition> MeetingsCustomRepeatController::shownRule() const {
  std::optional<int> interval = RepetitionRules::customInterval(repeatIntervalField->text());
  if (!interval) return std::nullopt;
  RepetitionRules::CustomChoice choice;
  choice.frequency = displayedContainer;
  choice.interval = *interval;
  choice.weekDays = selected(weekCellPicker);
  choice.monthDays = selected(monthCellPicker);
  choice.months = selected(yearCellPicker);
  choice.monthEach = monthEachRadio->isChecked();
  choice.monthWhich = monthWhichDropdown->currentIndex();
  choice.monthWhat = monthWhatDropdown->currentIndex();
  choice.yearPattern = yearCustomPatternCheck->isChecked();
  choice.yearWhich = yearWhichDropdown->currentIndex();
  choice.yearWhat = yearWhatDropdown->currentIndex();
  return RepetitionRules::composeCustom(choice);
}

// Without a valid interval the sheet stays open with its contents intact. The rule is a value of
// its own, taken before resetControls() clears the cells it came from.
void MeetingsCustomRepeatController::commitPressed() {
  std::optional<ConferenceRepetition> rule = shownRule();
  if (!rule) return;
  if (editController) {
    if (editController->details) editController->details->repetition = *rule;
    editController->showCustomRule(repetitionString(*rule));
  }
  resetControls();
}

// The editor's repetition is written only in commitPressed(), so leaving this way needs no
// undoing.
void MeetingsCustomRepeatController::cancelPressed() { resetControls(); }

// The month panel goes back through click(), which runs its handler. The year box is cleared with
// setChecked(), which does not, so yearCheckClicked() is called afterwards to disable the
// dropdowns and lower the minimum to 0. The interval is left alone because both show() overloads
// write it.
void MeetingsCustomRepeatController::resetControls() {
  weekCellPicker->trimSelection();
  monthCellPicker->trimSelection();
  monthEachRadio->click();
  monthWhichDropdown->setCurrentIndex(0);
  monthWhatDropdown->setCurrentIndex(0);
  yearCellPicker->trimSelection();
  yearWhichDropdown->setCurrentIndex(0);
  yearWhatDropdown->setCurrentIndex(0);
  yearCustomPatternCheck->setChecked(false);
  yearCheckClicked();
  hide();
}
