#pragma once
// The orange warning about the audio devices (or free text, for the
// missing camera): a title, an explanation and, for a clipping
// microphone or a missing camera, a button to the audio and video
// preferences. `popover` makes the pop-up that carries it; the caller shows
// and closes it.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

class PopoverWindow;

class AudioWarningController : public QWidget {
  Q_OBJECT
 public:
  explicit AudioWarningController(QWidget *parent = nullptr);

  QLabel *titleText;
  QLabel *descriptionText;
  QPushButton *actionButton;
  uint32_t error = 0;  // ECAPI_AUDIO_ERROR
  bool showButton = false;
  bool freeText = false;
  // How the button opens the audio and video preferences.
  std::function<void()> showPreferences;

  static QColor warningColor();
  static PopoverWindow *popover(uint32_t error, bool showButton, std::function<void()> showPreferences,
                                QWidget *parent = nullptr);
  // Free text; with showPreferences its button opens the preferences, else
  // the button is hidden.
  static PopoverWindow *popover(const QString &title, const QString &text, std::function<void()> showPreferences,
                                QWidget *parent = nullptr);

  void updateWarningText();
  void buttonPressed();
};
