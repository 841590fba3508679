#pragma once
// Contact options: a vertical stack of rows, one per address, each showing
// the kind of address and the address. A press of either mouse button
// greys the row while the owner handles it (a menu the owner pops up keeps
// it grey until it closes) and hands the row and the event to the owner.

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include "phone/hollin/desktop/app/models/chatscreens/ContactOptionDataCell.h"

class ContactOption;

class ContactOptionDelegate {
 public:
  virtual ~ContactOptionDelegate() = default;
  virtual void contactOptionClicked(ContactOption *row, QMouseEvent *event) = 0;
};

class ContactOption : public QWidget {
  Q_OBJECT

 public:
  explicit ContactOption(QWidget *parent = nullptr);

  const std::optional<ContactOptionDataCell> &data() const { return data_; }
  void setData(std::optional<ContactOptionDataCell> data);
  bool isSelected() const { return isSelected_; }
  void setSelected(bool selected);

  QWidget *contentView() const { return contentView_; }
  QLabel *mode() const { return mode_; }
  QLabel *address() const { return address_; }
  QFrame *separator() const { return separator_; }

  // The grey of a pressed row.
  static QColor highlightColour();

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;

 private:
  QWidget *contentView_;
  QLabel *mode_;
  QLabel *address_;
  QFrame *separator_;
  std::optional<ContactOptionDataCell> data_;
  bool isSelected_ = false;
};

class ContactOptionStackView : public QWidget, public ContactOptionDelegate {
  Q_OBJECT

 public:
  explicit ContactOptionStackView(QWidget *parent = nullptr);

  std::vector<ContactOptionDataCell> numbers;
  bool hideLastSeparator = false;
  // Held weakly: a delegate that is gone hears nothing.
  void setContactOptionDelegate(QObject *delegate);
  ContactOptionDelegate *contactOptionDelegate() const;

  void reloadOptions();
  // The rows now shown, in order.
  std::vector<ContactOption *> rows() const;

  void contactOptionClicked(ContactOption *row, QMouseEvent *event) override;

 private:
  QPointer<QObject> delegate_;
};
