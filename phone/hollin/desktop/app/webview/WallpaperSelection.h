#pragma once
// The small chooser of the chat background: no wallpaper or grey. The
// chosen button carries a wide blue border; a new choice is stored in the
// core and announced to every open chat page.

#include <QWidget>

class QPushButton;

class WallpaperSelection : public QWidget {
  Q_OBJECT
 public:
  explicit WallpaperSelection(QWidget *parent = nullptr);
  ~WallpaperSelection() override;
  uint32_t currentWallpaper() const { return current_; }
  QPushButton *noWallpaperButton() const { return none_; }
  QPushButton *greyButton() const { return grey_; }
  // The border width a button shows now.
  static int borderWidth(const QPushButton *button);
  void updateWallpaper(uint32_t value);

 private:
  QPushButton *none_, *grey_;
  uint32_t current_ = 0;
};
