#pragma once
// A layout that places its items in rows, left to right, starting a new
// row where the next item would pass the right edge; its height follows
// the rows within the width it is given (height for width), so a widget
// laid out by it grows and shrinks with its content.

#include <QLayout>
#include <QList>

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget *parent = nullptr, int spacing = 4);
  ~FlowLayout() override;

  void addItem(QLayoutItem *item) override;
  // Places the widget at `index` among the items (at the end when past it).
  void insertWidget(int index, QWidget *widget);
  int count() const override;
  QLayoutItem *itemAt(int index) const override;
  QLayoutItem *takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect &rect) override;

 private:
  // Lays the items out in `rect` (only measures when `place` is false) and
  // answers the height the rows take.
  int arrange(const QRect &rect, bool place) const;

  QList<QLayoutItem *> items_;
  int gap_;
};
