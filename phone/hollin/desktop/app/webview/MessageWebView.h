#pragma once
// The web view of the chat page: its context menu offers preview, open,
// save and copy for the store file the page reported under the pointer,
// and hides the engine's download and new-window items. File drags over it
// go to its controller's drag handler and never into the page: the
// engine's own widgets take no drops.

#include <QTimer>
#include <QWebEngineView>
#include <deque>
#include <optional>
#include <utility>

#include "phone/hollin/desktop/app/view/customviews/DragForwarder.h"

class WebViewContentController;

class MessageWebView : public DragRelaying<QWebEngineView> {
  Q_OBJECT
 public:
  enum class ContextMenuType { standard, image, file, disabled };
  explicit MessageWebView(WebViewContentController *controller, QWidget *parent = nullptr);
  // GUI thread only: the bridge hops here before queueing.
  void addContextMenuContext(const QString &type, const QString &path);
  size_t queuedContexts() const { return contextMenuQueue_.size(); }
  // The menu the next right click would show, with the context it takes.
  QMenu *takeContextMenu();

 protected:
  void contextMenuEvent(QContextMenuEvent *event) override;
  bool event(QEvent *e) override;
  DraggingDestination *dragDestination() override;

 private:
  void refuseDrops();
  void popUpContextMenu(QPoint at);
  void preview(const QString &path);
  void open(const QString &path);
  void saveAs(const QString &path);
  void copyImage(const QString &path);
  WebViewContentController *controller_;
  std::deque<std::pair<ContextMenuType, QString>> contextMenuQueue_;
  // A right click whose menu waits for the page's report of what lies under
  // the pointer.
  std::optional<QPoint> menuWaiting_;
  QTimer menuWait_;
};
