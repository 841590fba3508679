#pragma once
// The microphone meter: a thin bar with rounded ends across the middle of
// its box, filled in proportion to a value between 0 and its maximum.
// Values outside the range are drawn at the nearer end.

#include <QWidget>

class LevelMeter : public QWidget {
  Q_OBJECT

 public:
  explicit LevelMeter(QWidget *parent = nullptr);
  static constexpr double maximum = 24;
  // The value as given; what is drawn is clamped.
  double value() const { return value_; }
  double shownValue() const;
  void setValue(double value);

 protected:
  void paintEvent(QPaintEvent *event) override;

 private:
  double value_ = 0;
};
