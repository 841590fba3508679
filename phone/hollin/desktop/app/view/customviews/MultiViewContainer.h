#pragma once
// A view that owns several child screens, each registered under an id, and
// shows exactly one of them at a time, filling itself. Children that care
// whether they are on screen implement QZMultiViewProtocol.

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>

class QZMultiViewProtocol {
 public:
  virtual ~QZMultiViewProtocol() = default;
  // Before the child's view is added.
  virtual void willAttach() {}
  // After the view is in place and the container names the child current.
  virtual void didAttach() {}
  // Right after didAttach(); owners may also call it on the current child.
  virtual void refreshContent() {}
  // Before the outgoing child's view is removed.
  virtual void willDetach() {}
};

class QZMultiViewContainer : public QWidget {
  Q_OBJECT

 public:
  explicit QZMultiViewContainer(QWidget *parent = nullptr);
  ~QZMultiViewContainer() override;

  // The key of an id's text; stable within a run of the process.
  static int64_t key(const QString &id);

  // The container takes the child; an earlier child under the same key is
  // released unless it is the one shown, which stays where it is.
  void addViewController(const QString &id, QWidget *child);
  void setViewController(const QString &id);
  void setViewController(int64_t hashValue);
  QZMultiViewProtocol *currentViewController() const;
  QWidget *currentWidget() const;
  // The child registered under an id, shown or not.
  QWidget *child(const QString &id) const;
  int64_t currentId() const { return currentId_; }
  // Makes every child build its view now (polishes it while hidden).
  void loadAllViews();

 private:
  std::map<int64_t, QPointer<QWidget>> children_;
  int64_t currentId_ = -1;
  // The rule that keeps the shown child filling the container.
  QPointer<QObject> pinRule_;
};
