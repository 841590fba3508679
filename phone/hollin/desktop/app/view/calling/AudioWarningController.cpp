/*
 * Shows one warning about the audio devices, chosen by error code, or a title and text given by
 * the caller. Both `popover` factories create the widget, fill its fields, hand it to a new
 * PopoverWindow and return that window. The code path goes through updateWarningText, which reads
 * the fields, so they must be set first; the free-text path writes the labels directly. A press of
 * the button later depends on the same fields to decide what happens.
 */
#include "phone/hollin/desktop/app/view/calling/AudioWarningController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/view/calling/PopoverWindow.h"

namespace {
// Holds localization keys, not shown texts. `text` is null for a warning that has only a title.
struct WarningTexts {
  const char *title, *text;
};
}  // namespace

AudioWarningController::AudioWarningController(QWidget *parent)
    : QWidget(parent),
      titleText(new QLabel(l10n::localized("av_error_title"), this)),
      descriptionText(new QLabel(this)),
      actionButton(new QPushButton(l10n::localized("av_error_button"), this)) {
  setObjectName("audioWarning");
  titleText->setObjectName("warningTitle");
  descriptionText->setObjectName("warningText");
  actionButton->setObjectName("warningButton");
  QFont bold = titleText->font();
  bold.setBold(true);
  titleText->setFont(bold);
  descriptionText->setWordWrap(true);
  descriptionText->setMaximumWidth(280);
  // Return in the call window must never press a warning's button.
  actionButton->setAutoDefault(false);
  actionButton->setFocusPolicy(Qt::NoFocus);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(titleText);
  layout->addWidget(descriptionText);
  layout->addWidget(actionButton, 0, Qt::AlignLeft);
  connect(actionButton, &QPushButton::clicked, this, [this] { buttonPressed(); });
}

// Works out to red 244, green 153 (0.6 of 255) and blue 33, fully opaque.
QColor AudioWarningController::warningColor() { return QColor::fromRgbF(244 / 255.0f, 0.6f, 33 / 255.0f, 1.0f); }

// Hides the button first, so only code 9 with `showButton` brings it back. Codes 0, 5 and 6 match
// no branch and leave both labels as they are; codes above 9 empty them.
void AudioWarningController::updateWarningText() {
  actionButton->setVisible(false);
  static const std::map<uint32_t, WarningTexts> texts = {
      {1, {"av_error_noMicrophone_title", "av_error_noMicrophone_text"}},
      {2, {"av_error_noSpeaker_title", "av_error_noSpeaker_text"}},
      {3, {"av_error_microphoneInUse_title", "av_error_microphoneInUse_text"}},
      {4, {"av_error_brokenSpeaker_title", "av_error_brokenSpeaker_text"}},
      {7, {"call_speakerMuted_warning", nullptr}},
      {8, {"av_error_MicrophoneLoud_title", "av_error_MicrophoneLoud_text"}},
  };
  // Kept out of the table because its text depends on `showButton`: the version about the slider
  // goes with the visible button.
  if (error == 9) {
    titleText->setText(l10n::localized("av_error_MicrophoneClipping_title"));
    descriptionText->setText(l10n::localized(showButton ? "av_error_MicrophoneClipping_adjustSlider_text"
                                                        : "av_error_MicrophoneClipping_text"));
    actionButton->setVisible(showButton);
  } else if (auto it = texts.find(error); it != texts.end()) {
    titleText->setText(l10n::localized(it->second.title));
    // A title-only code such as 7 must empty the label, or the text of an earlier error would
    // remain below the new title.
    descriptionText->setText(it->second.text ? l10n::localized(it->second.text) : QString());
  } else if (error > 9) {
    titleText->clear();
    descriptionText->clear();
  }
}

void AudioWarningController::buttonPressed() {
  // Tested before the code because a free-text warning leaves `error` at 0. The callback may be
  // empty in either case.
  if (freeText) {
    if (showPreferences) showPreferences();
  } else if (error == 9) {
    actionButton->setText(l10n::localized("dialog_openAvSettings_button"));
    if (showPreferences) showPreferences();
  } else {
    actionButton->setText("Switch to phone audio");
  }
}

// `error` and `showButton` have to be set before updateWarningText reads them.
PopoverWindow *AudioWarningController::popover(uint32_t error, bool showButton, std::function<void()> showPreferences,
                                               QWidget *parent) {
  auto *warning = new AudioWarningController;
  warning->showButton = showButton;
  warning->error = error;
  warning->showPreferences = std::move(showPreferences);
  warning->updateWarningText();
  auto *pop = new PopoverWindow(warning, parent);
  pop->setFrameColor(warningColor());
  pop->setObjectName("audioErrorPopover");
  return pop;
}

// Takes finished texts, not localization keys. It does not run updateWarningText, which would hide
// the button again.
PopoverWindow *AudioWarningController::popover(const QString &title, const QString &text,
                                               std::function<void()> showPreferences, QWidget *parent) {
  auto *warning = new AudioWarningController;
  warning->freeText = true;
  warning->titleText->setText(title);
  warning->descriptionText->setText(text);
  // A button that could only rename itself would be a dead control.
  warning->actionButton->setVisible(static_cast<bool>(showPreferences));
  // Moved only after the visibility test above, since a moved-from function no longer tells
  // whether a callback was given.
  warning->showPreferences = std::move(showPreferences);
  auto *pop = new PopoverWindow(warning, parent);
  pop->setFrameColor(warningColor());
  pop->setObjectName("cameraErrorPopover");
  return pop;
}
