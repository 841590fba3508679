#pragma once
// A one-line label of plain text that ends in "…" where its row is too
// narrow for it: text from the service or other programs is never read as
// markup (nor shown as a tool tip, which would read it so).

#include <QLabel>

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString &text, QWidget *parent = nullptr);
  const QString &fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void elide();
  QString full_;
};
