#pragma once
// Segues that replace one page of a stacked widget by another with an
// animated transition: a cross-fade, a slide to the left or to the right.
// The outgoing page is the stack's first page; when the transition ends
// the incoming page is shown and the stack's first page is removed.

#include <QPixmap>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QVariantAnimation>

enum TransitionOption : unsigned { transitionCrossfade = 0x1, transitionSlideLeft = 0x40, transitionSlideRight = 0x80 };

class ContainerSegue : public QObject {
  Q_OBJECT

 public:
  ContainerSegue(QString identifier, QWidget *source, QWidget *destination, QObject *parent = nullptr);
  static unsigned options() { return transitionCrossfade; }
  virtual unsigned transitionOptions() const { return options(); }
  const QString &identifier() const { return identifier_; }

  // Starts the transition; false (and logged) when the source is not a page
  // of a stacked widget.
  bool perform();
  // The running transition, 0.25 s from 0 to 1; absent when none runs.
  QVariantAnimation *animation() const { return animation_; }
  static constexpr int durationMs = 250;

 signals:
  void finished();

 private:
  QString identifier_;
  QPointer<QWidget> source_, destination_;
  QPointer<QVariantAnimation> animation_;
};

class SlideLeftSegue : public ContainerSegue {
  Q_OBJECT

 public:
  using ContainerSegue::ContainerSegue;
  static unsigned options() { return transitionSlideLeft; }
  unsigned transitionOptions() const override { return options(); }
};

class SlideRightSegue : public ContainerSegue {
  Q_OBJECT

 public:
  using ContainerSegue::ContainerSegue;
  static unsigned options() { return transitionSlideRight; }
  unsigned transitionOptions() const override { return options(); }
};
