#pragma once
// The sheet in which an administrator renames a group and edits its
// description. Lengths are limited as the user sees characters (grapheme
// clusters): 60 for the title, 512 for the description; typing or pasting
// past a limit cuts the text and beeps. Save hands both texts to the
// group's view model, which sends only what changed.

#include <QDialog>
#include <QPushButton>
#include <functional>
#include <memory>

#include "phone/hollin/desktop/app/view/customviews/InputField.h"

class GroupDetailSidebarViewModel;

class DetailSidebarChangeTitleController : public QDialog {
  Q_OBJECT

 public:
  static constexpr int titleLimit = 60, descriptionLimit = 512;
  // The beep of a cut text is the one given; empty: the desktop's.
  explicit DetailSidebarChangeTitleController(std::function<void()> beep = {}, QWidget *parent = nullptr);

  // The view model of the sidebar that presents the sheet, read at Save.
  std::function<std::shared_ptr<GroupDetailSidebarViewModel>()> viewModel;
  std::string oldTitle;
  std::string oldDescription;
  void populateFields();
  void saveClicked();

  InputField *titleEntryField() const { return titleEntryField_; }
  InputField *descriptionEntryField() const { return descriptionEntryField_; }
  QPushButton *saveButton() const { return saveButton_; }
  // The text cut to its first `limit` grapheme clusters; whether it was cut.
  static bool limitGraphemes(QString *text, int limit);

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  std::function<void()> beep_;
  void titleChanged();
  void descriptionChanged();
  void returnPressed();
  InputField *titleEntryField_;
  InputField *descriptionEntryField_;
  QPushButton *saveButton_;
};
