#pragma once
// The text field of the application's forms. Besides its usual look it has
// an error look, which the form sets while the field's text was refused
// and which typing clears, and a disabled look, which wins over both.

#include <QLineEdit>

class InputField : public QLineEdit {
  Q_OBJECT

 public:
  enum class Look { normal, error, disabled };

  explicit InputField(QWidget *parent = nullptr);
  void setError(bool error);
  bool hasError() const { return error_; }
  Look look() const;
  // The border colour of a look, as drawn.
  static QColor borderColour(Look look);

 protected:
  void changeEvent(QEvent *event) override;

 private:
  void restyle();
  bool error_ = false;
};
