#pragma once
// The call pane's video area: it holds the main surface, its dimming
// cover and the two small pictures, and turns clicks on the video into
// the bars' show and hide (one click) and full screen (two clicks).
// Clicks on the children that hold video come here through a filter.

#include <QElapsedTimer>
#include <QPointer>
#include <QWidget>

class CallMainContentController;

class MainVideoLayer : public QWidget {
  Q_OBJECT
 public:
  explicit MainVideoLayer(QWidget *parent = nullptr);
  QPointer<CallMainContentController> mainContentController;
  // The clicks on `child` count as clicks on the video.
  void watch(QWidget *child);
  // What a mouse-up with this click count does.
  void mouseUp(int clickCount);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void pressed();
  QElapsedTimer lastPress_;
  int clickCount_ = 0;
};
