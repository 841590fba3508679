#pragma once
// The sheet in which a custom repetition is composed: how often, every how
// many, and on which weekdays, days of the month, months or ordinal days.
// On commit the rule replaces the editor's repetition and names itself on
// the editor's custom button; the end of the series stays the editor's.

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>

#include "phone/hollin/desktop/app/meetingeditor/RepetitionRules.h"
#include "phone/hollin/desktop/app/view/customviews/MultiCellPicker.h"

class MeetingsEditController;

class MeetingsCustomRepeatController : public QDialog {
  Q_OBJECT
 public:
  explicit MeetingsCustomRepeatController(QWidget *parent = nullptr);
  MeetingsEditController *editController = nullptr;
  QStringList dayWhichItems;
  ConferenceRepetition::Frequency displayedContainer = ConferenceRepetition::Frequency::daily;

  QLineEdit *repeatIntervalField = nullptr;
  QComboBox *repeatFrequencyDropdown = nullptr;
  QWidget *weekContainer = nullptr;
  MultiCellPicker *weekCellPicker = nullptr;
  QWidget *monthContainer = nullptr;
  MultiCellPicker *monthCellPicker = nullptr;
  QComboBox *monthWhichDropdown = nullptr;
  QComboBox *monthWhatDropdown = nullptr;
  QRadioButton *monthEachRadio = nullptr;
  QRadioButton *monthOnTheRadio = nullptr;
  QWidget *yearContainer = nullptr;
  MultiCellPicker *yearCellPicker = nullptr;
  QCheckBox *yearCustomPatternCheck = nullptr;
  QComboBox *yearWhichDropdown = nullptr;
  QComboBox *yearWhatDropdown = nullptr;
  QPushButton *commitButton = nullptr;
  QPushButton *cancelButton = nullptr;

  void show(ConferenceRepetition::Frequency frequency);
  void show(const ConferenceRepetition &rule);

  void repeatFrequencyChanged();
  void monthRadioClicked();
  void yearCheckClicked();
  void intervalChanged();
  void commitPressed();
  void cancelPressed();
  // The rule the controls show now; none while the interval is not one.
  std::optional<ConferenceRepetition> shownRule() const;

 private:
  // Built in two steps: the widgets in their places, then what they do.
  void layOut();
  QWidget *layOutMonth();
  QWidget *layOutYear();
  void wire();
  void updateContainers();
  void selectCells(MultiCellPicker *picker, int64_t mask);
  void resetControls();
};
