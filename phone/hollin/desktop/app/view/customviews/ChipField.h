#pragma once
// The field of the application's token forms: chips in rows that wrap
// within the field's width, with a line for typing more under them. The
// field grows and shrinks with the rows, so it never hides a chip.

#include <QLineEdit>
#include <QList>
#include <QString>
#include <QToolButton>
#include <QWidget>

class FlowLayout;

class ChipField : public QWidget {
  Q_OBJECT
 public:
  struct Chip {
    QString text;
    QString toolTip;
  };

  explicit ChipField(QWidget *parent = nullptr);
  QLineEdit *line() const { return line_; }
  QList<QToolButton *> chips() const;
  // Replaces the chips by these, in order; answers the new buttons so that
  // their owner can give them their clicks.
  QList<QToolButton *> showChips(const QList<Chip> &chips);

 private:
  FlowLayout *rows_ = nullptr;
  QLineEdit *line_ = nullptr;
};
