#pragma once
// A grid of small text cells of which any number can be selected, with a
// minimum that must stay selected (weekdays, days of a month, months).

#include <QColor>
#include <QStringList>
#include <QWidget>
#include <set>
#include <vector>

class MultiCellPicker;

class MultiCellPickerCell : public QWidget {
  Q_OBJECT

 public:
  // Made only by the picker's reloadCells().
  MultiCellPickerCell(MultiCellPicker *parent, int id, const QString &value, const QRect &frame);

  int id() const { return id_; }
  const QString &value() const { return value_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  bool isCellEnabled() const { return enabled_; }
  void setCellEnabled(bool enabled);
  // What the cell shows now.
  QColor background() const { return background_; }
  QColor textColour() const { return text_; }
  double opacity() const { return enabled_ ? 1.0 : 0.3; }

  static const QColor &selectedColour();

 protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

 private:
  // Pressing a required selection neither shows a press nor changes it.
  bool ignoresClicks() const;
  void setColours(const QColor &background, const QColor &text);
  MultiCellPicker *picker_;
  int id_;
  QString value_;
  bool selected_ = false;
  bool enabled_ = true;
  QColor background_ = Qt::white;
  QColor text_ = Qt::black;
};

class MultiCellPicker : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int cellWidth MEMBER cellWidth)
  Q_PROPERTY(int cellHeight MEMBER cellHeight)
  Q_PROPERTY(int numColumns MEMBER numColumns)
  Q_PROPERTY(int minimumSelected MEMBER minimumSelected)
  Q_PROPERTY(bool isEnabled READ isPickerEnabled WRITE setPickerEnabled)

 public:
  explicit MultiCellPicker(QWidget *parent = nullptr);

  // Stored only; they take effect at the next reloadCells().
  int cellWidth = 24;
  int cellHeight = 24;
  int numColumns = 7;
  int minimumSelected = 0;
  QStringList cellValues{"1", "2", "3"};

  const std::set<int> &selectedCells() const { return selectedCells_; }
  const std::vector<MultiCellPickerCell *> &cellViews() const { return cellViews_; }
  bool isPickerEnabled() const { return enabled_; }
  void setPickerEnabled(bool enabled);

  // Rebuilds the grid from cellValues with the first minimumSelected cells
  // selected.
  void reloadCells();
  // Deselects from the end down to minimumSelected selections.
  void trimSelection();

 private:
  friend class MultiCellPickerCell;
  std::set<int> selectedCells_;
  std::vector<MultiCellPickerCell *> cellViews_;
  bool enabled_ = true;
};
