#pragma once
// The confirmation that leaving a group needs: a small pop-up under the
// sidebar's leave button that says what leaving a public or a private
// group means. A click outside, or scrolling the sidebar, closes it
// without leaving; its button leaves.

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <functional>

class DetailSidebarLeaveController : public QFrame {
  Q_OBJECT

 public:
  explicit DetailSidebarLeaveController(QWidget *parent = nullptr);
  // The sidebar's: whether its group is public, and the leaving itself.
  std::function<bool()> isPublic;
  std::function<void()> leave;
  // Chooses the text for the group bound now and pops up under `anchor`.
  void present(QWidget *anchor);
  void leaveClicked();

  QLabel *leaveText() const { return leaveText_; }
  QPushButton *confirmButton() const { return confirmButton_; }

 private:
  QLabel *leaveText_;
  QPushButton *confirmButton_;
};
