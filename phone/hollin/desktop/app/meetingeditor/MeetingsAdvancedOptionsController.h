#pragma once
// The advanced options of a meeting: the layout of its call, whether it
// waits for its owner, and whether its details are hidden from the public.
// Writes its choices into the editor's settings on confirm.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <optional>
#include <string>

class MeetingsEditController;

class MeetingsAdvancedOptionsController : public QDialog {
  Q_OBJECT
 public:
  enum class ConfLayout { speaker_with_strip = 0, equal_panes = 1, speaker_only = 2 };
  static std::optional<ConfLayout> layoutNamed(const std::string &text);
  static std::string text(ConfLayout layout);

  explicit MeetingsAdvancedOptionsController(QWidget *parent = nullptr);
  MeetingsEditController *editController = nullptr;

  QComboBox *holdOptionsDropDown = nullptr;
  QButtonGroup *layoutSegmentedControl = nullptr;
  QCheckBox *hideDetailsPublicButton = nullptr;
  QPushButton *confirmButton = nullptr;
  QPushButton *cancelButton = nullptr;
  // The layout last chosen in this sheet; the settings' own is not shown.
  std::optional<ConfLayout> layout;

  // Fills the controls and shows the sheet; closes at once without settings.
  void present();
  void layoutClicked(int segment);
  void confirmPressed();
  void cancelPressed();
  int selectedSegment() const;

 private:
  void selectSegment(int segment);
};
