#pragma once
// A row of the meetings list (one meeting occurrence) and the heading above
// the first row of each day. A click anywhere on the row but its join
// button tells the delegate; the join button starts the call itself.

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QWidget>
#include <optional>

#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"
#include "phone/hollin/desktop/app/models/appviews/ConferencesViewModel.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/ClickableView.h"

class MeetingsListEntryDelegate {
 public:
  virtual ~MeetingsListEntryDelegate() = default;
  virtual void meetingsListEntryClicked(const ConferenceInfo &info) = 0;
};

class MeetingsListEntry : public ClickableView, public ClickableViewDelegate {
  Q_OBJECT

 public:
  // Joins through the calls given, which outlive the row.
  explicit MeetingsListEntry(MeetingCalls &calls, QWidget *parent = nullptr);

  QLabel *meetingName = nullptr;
  QLabel *meetingContext = nullptr;
  BoxButton *actionButton = nullptr;
  QLabel *actionButtonText = nullptr;
  QFrame *activehighlight = nullptr;
  QLabel *meetingDN = nullptr;
  // The separator's left indent; 0 under the last row of a day.
  int spacerIndent() const;
  void setSpacerIndent(int indent);
  static constexpr int defaultSpacerIndent = 16;

  const QColor selectedColor;
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  // How often the background was repainted for a change of selection.
  int selectionPaints() const { return selectionPaints_; }

  MeetingsListEntryDelegate *delegate = nullptr;
  std::optional<ConferenceInfo> data;

  void populate();
  void clickableViewClicked() override;
  void joinMeeting();

 private:
  MeetingCalls &calls_;
  QFrame *separator_ = nullptr;
  bool selected_ = false;
  int selectionPaints_ = 0;
};

class MeetingsDateHeader : public QWidget {
  Q_OBJECT

 public:
  explicit MeetingsDateHeader(QWidget *parent = nullptr);
  QLabel *dateHeaderLabel = nullptr;
};
