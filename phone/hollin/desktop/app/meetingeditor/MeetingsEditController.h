#pragma once
// The sheet in which an existing meeting, its whole series or one of its
// occurrences is edited: title, description, times with the fifteen-minute
// rule, time zone, repetition and end of series, participants and rooms,
// recording and the advanced options; saved (with retries) or deleted.

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/meetingeditor/CalendarPicker.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingRoomSearchController.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingSave.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingTimes.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsAdvancedOptionsController.h"
#include "phone/hollin/desktop/app/meetingeditor/MeetingsCustomRepeatController.h"
#include "phone/hollin/desktop/app/meetingeditor/TimezoneList.h"
#include "phone/hollin/desktop/app/meetingeditor/TokenField.h"
#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"

class ConferencesViewModel;
class QFormLayout;
class QVBoxLayout;

class MeetingsEditController : public QDialog, public MeetingRoomSearchDelegate {
  Q_OBJECT
 public:
  explicit MeetingsEditController(QWidget *parent = nullptr, QTimeZone zone = MeetingClock::systemZone());
  ~MeetingsEditController() override;

  ConferencesViewModel *viewModel = nullptr;  // set by the main window; not read

  std::optional<ConferenceSettings> details;
  std::optional<std::string> meetingUid;
  std::optional<uint32_t> occurrenceId;
  MeetingRooms rooms;
  const TimezoneList supportedTimezones;
  MeetingTimes times;
  // The banner's icon name, for what it shows.
  QString bannerIcon;

  // Opens the sheet on a meeting; false when it could not be loaded (the
  // sheet is then not shown and keeps no meeting).
  bool beginEditing(const ConferenceSettings &settings, std::optional<std::string> uid,
                    std::optional<uint32_t> occurrence, QWidget *presenting);

  void expandTimeOptionsClicked();
  void recordClicked();
  void advancedClicked();
  void searchRoomsClicked();
  void repeatChanged();
  void repeatCustomClicked();
  void optionsRepeatEndChanged();
  void confirmClicked();
  void deleteClicked();
  void cancelClicked();
  void titleChanged();
  void timeZoneEdited();
  void updateTimeOptions();
  // What the form would save now.
  MeetingForm form() const;
  // The first day of the meeting as the pickers show it.
  QDate startDate() const { return startDateField->date(); }
  // A custom rule chosen in its own sheet, shown on the repeat button.
  void showCustomRule(const QString &rule) { optionRepeatCustomButton->setText(rule); }

  // MeetingRoomSearchDelegate
  void meetingRoomSelectionChanged(const SearchResults::Global &data, bool state) override;
  const MeetingRooms &selectedMeetingRooms() const override { return rooms; }

 private:
  // The sheet is built in two steps: its widgets in their places, then
  // what each of them does. Every widget a user or a test reaches carries
  // the objectName of its member.
  void layOut();
  void layOutBanner(QVBoxLayout *column);
  QFormLayout *layOutTimes();
  QWidget *layOutRepeat();
  QWidget *layOutRepeatEnd();
  void layOutPeople(QVBoxLayout *column);
  void layOutButtons(QVBoxLayout *column);
  void wire();
  bool prepopulateFields();
  void dateProposed(MeetingTimes::Picker picker);
  void showTimes();
  void showRooms();
  void closeSheet();

  QLineEdit *titleText = nullptr;
  QCheckBox *recordCheck = nullptr;
  QDateEdit *startDateField = nullptr;
  QTimeEdit *startTimeField = nullptr;
  QDateEdit *endDateField = nullptr;
  QTimeEdit *endTimeField = nullptr;
  QPushButton *addRoomButton = nullptr;
  QPlainTextEdit *descriptionField = nullptr;
  TokenField *participantsTokenField = nullptr;
  TokenField *roomsTokenField = nullptr;
  QPushButton *expandTimeOptionsButton = nullptr;
  QLabel *timeOptionsHint = nullptr;
  QWidget *optionsTimeZoneContainer = nullptr;
  QComboBox *timeZoneDropdown = nullptr;
  QWidget *optionsRepeatContainer = nullptr;
  QComboBox *optionsRepeatDropdown = nullptr;
  QPushButton *optionRepeatCustomButton = nullptr;
  QWidget *optionsEndRepeatContainer = nullptr;
  QComboBox *optionsEndRepeatDropdown = nullptr;
  QDateEdit *optionsEndRepeatDate = nullptr;
  QWidget *optionsEndRepeatCountContainer = nullptr;
  QLineEdit *optionsEndRepeatCountField = nullptr;
  QFrame *noticeBanner = nullptr;
  QLabel *noticeBannerIcon = nullptr;
  QLabel *noticeBannerText = nullptr;
  QPushButton *advancedButton = nullptr;
  QPushButton *deleteButton = nullptr;
  QPushButton *cancelButton = nullptr;
  QPushButton *confirmButton = nullptr;
  MeetingRoomSearchController *meetingRoomSearch = nullptr;
  MeetingsAdvancedOptionsController *advancedOptions = nullptr;
  MeetingsCustomRepeatController *customRepeatOptions = nullptr;
  CalendarPicker *datePicker = nullptr;

  QTimeZone zone_;
};
