/*
 * Shows the chat page and gives it a context menu and file actions of the application's own. A
 * right click and the page's report of what lies under it arrive separately; contextMenuQueue_
 * holds reports that came first, and menuWaiting_ holds a click that did. Once they meet, or the
 * timer runs out, takeContextMenu reworks the engine's menu to suit the report. The file actions
 * get the path the page reported and check it against the controller's files before touching it,
 * and pictures are decoded on a worker.
 */
#include "phone/hollin/desktop/app/webview/MessageWebView.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWebEnginePage>

#include "phone/hollin/desktop/app/chatpage/ChatFiles.h"
#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/BoundedImageReader.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/webview/WebViewContentController.h"

namespace {

constexpr int64_t maxPictureFile = 256 * 1024 * 1024;

// Reads the picture off the GUI thread and hands it back there.
void readPicture(QObject *context, const QString &path, int maxSide, std::function<void(std::optional<QImage>)> done) {
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::userInitiated), context,
      [path, maxSide] {
        std::string why;
        // The reason for a failure is dropped here; callers learn only that there is no image.
        return BoundedImageReader::read(path, {maxPictureFile, maxSide}, &why);
      },
      [done = std::move(done)](QObject &, const std::optional<QImage> &image) { done(image); });
}

}  // namespace

MessageWebView::MessageWebView(WebViewContentController *controller, QWidget *parent)
    : DragRelaying<QWebEngineView>(parent), controller_(controller) {
  setAcceptDrops(true);
  // The order doesn't matter to the view itself: only its descendants are refused, and it goes on
  // accepting drops.
  refuseDrops();
  menuWait_.setSingleShot(true);
  menuWait_.setInterval(250);
  connect(&menuWait_, &QTimer::timeout, this, [this] {
    // Taking the point out of menuWaiting_ means that either the timer or a report shows the menu
    // for a click, not both.
    if (std::optional<QPoint> at = std::exchange(menuWaiting_, std::nullopt)) popUpContextMenu(*at);
  });
}

void MessageWebView::refuseDrops() {
  // The engine's widgets inside the view take no drops, so a file dragged
  // over the page reaches the view, which hands it on; the page never
  // sees the file.
  for (QWidget *w : findChildren<QWidget *>()) w->setAcceptDrops(false);
}

bool MessageWebView::event(QEvent *e) {
  const bool handled = QWebEngineView::event(e);
  // The engine adds its widgets at times of its own choosing. ChildAdded can arrive while a child
  // is still being constructed, so ChildPolished repeats the sweep. Both tell only of direct
  // children; the sweep on Show also reaches deeper ones added since.
  if (e->type() == QEvent::ChildAdded || e->type() == QEvent::ChildPolished || e->type() == QEvent::Show)
    refuseDrops();
  return handled;
}

DraggingDestination *MessageWebView::dragDestination() { return controller_->dragHandler(); }

void MessageWebView::addContextMenuContext(const QString &type, const QString &path) {
  // A type not named here falls back to the standard menu.
  ContextMenuType t = type == "image"      ? ContextMenuType::image
                      : type == "file"     ? ContextMenuType::file
                      : type == "disabled" ? ContextMenuType::disabled
                                           : ContextMenuType::standard;
  contextMenuQueue_.emplace_back(t, path);
  // A click is already waiting for this report, so the menu opens now. The report was queued first
  // because takeContextMenu reads it from there.
  if (std::optional<QPoint> at = std::exchange(menuWaiting_, std::nullopt)) {
    menuWait_.stop();
    popUpContextMenu(*at);
  }
}

QMenu *MessageWebView::takeContextMenu() {
  // These values stand when the timer ran out before a report came: a standard menu with no path.
  ContextMenuType type = ContextMenuType::standard;
  QString path;
  if (!contextMenuQueue_.empty()) {
    std::tie(type, path) = contextMenuQueue_.front();
    contextMenuQueue_.pop_front();
  }
  // The engine's menu needs the engine's request; a menu asked for
  // without one (the keyboard's menu key) has only our items.
  QMenu *menu = lastContextMenuRequest() ? createStandardContextMenu() : new QMenu(this);
  QWebEnginePage *p = page();
  const QList<QAction *> hidden = {p->action(QWebEnginePage::DownloadImageToDisk),
                                   p->action(QWebEnginePage::OpenLinkInNewWindow),
                                   p->action(QWebEnginePage::OpenLinkInNewTab),
                                   p->action(QWebEnginePage::OpenLinkInNewBackgroundTab),
                                   p->action(QWebEnginePage::DownloadLinkToDisk),
                                   p->action(QWebEnginePage::DownloadMediaToDisk),
                                   p->action(QWebEnginePage::SavePage),
                                   p->action(QWebEnginePage::ViewSource),
                                   p->action(QWebEnginePage::InspectElement)};
  QAction *reload = p->action(QWebEnginePage::Reload);
  QAction *engineCopy = p->action(QWebEnginePage::CopyImageToClipboard);
  for (QAction *a : menu->actions()) {
    if (hidden.contains(a)) a->setVisible(false);
    // For a file the engine's items all go, and the menu is left with the three added below.
    if (type == ContextMenuType::file) a->setVisible(false);
  }
  auto own = [&](const char *key, void (MessageWebView::*act)(const QString &)) {
    auto *a = new QAction(l10n::localized(key), menu);
    // The action fires after this method has returned, so the path and the member to call are
    // captured by value. The action belongs to the menu and dies with it.
    connect(a, &QAction::triggered, this, [this, act, path] { (this->*act)(path); });
    return a;
  };
  if (type == ContextMenuType::file || type == ContextMenuType::image) {
    // Picture items go ahead of the engine's first one. In an empty menu first is null, and
    // insertActions then appends.
    QAction *first = menu->actions().isEmpty() ? nullptr : menu->actions().first();
    QList<QAction *> mine = {own("menu_quickLook_macOS", &MessageWebView::preview),
                             own("menu_open", &MessageWebView::open), own("menu_saveAs", &MessageWebView::saveAs)};
    if (type == ContextMenuType::file) menu->addActions(mine);
    else menu->insertActions(first, mine);
    if (reload) reload->setVisible(false);
    // The engine would copy the picture as the page received it, scaled and encoded afresh by the
    // scheme handler. The replacement keeps the text and the place but has copyImage read the
    // store file.
    if (type == ContextMenuType::image && menu->actions().contains(engineCopy)) {
      QAction *copy = new QAction(engineCopy->text(), menu);
      connect(copy, &QAction::triggered, this, [this, path] { copyImage(path); });
      menu->insertAction(engineCopy, copy);
      engineCopy->setVisible(false);
    }
  } else if (reload && menu->actions().contains(reload)) {
    // The engine's reload would skip the page's start-up: reload the page as a whole.
    QAction *ours = new QAction(reload->text(), menu);
    connect(ours, &QAction::triggered, controller_, &WebViewContentController::reloadScript);
    menu->insertAction(reload, ours);
    reload->setVisible(false);
  }
  return menu;
}

void MessageWebView::contextMenuEvent(QContextMenuEvent *event) {
  // The page reports what lies under the pointer on every right click, but
  // its report travels apart from the engine's request and may come after
  // it: the menu waits a moment for the report, then shows without one. A
  // second click while it waits moves the one menu to come.
  if (contextMenuQueue_.empty()) {
    menuWaiting_ = event->globalPos();
    menuWait_.start();
    return;
  }
  popUpContextMenu(event->globalPos());
}

void MessageWebView::popUpContextMenu(QPoint at) {
  QMenu *menu = takeContextMenu();
  // popup() returns at once, so the menu must outlive this call. Deleting it on close keeps used
  // menus from piling up as children of the view.
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(at);
}

void MessageWebView::preview(const QString &path) {
  QString why;
  std::optional<QString> file = controller_->files().openableStoreFile(path, &why);
  if (!file) return;
  const QString suffix = QFileInfo(*file).suffix().toLower();
  static const QStringList pictures = {"png", "jpg", "jpeg", "gif", "bmp", "webp"};
  // The suffix only picks the route: "photo.JPG" is lowered to "jpg" and shown here, while
  // "notes.pdf" goes to open(), which takes the original path and checks it again.
  if (!pictures.contains(suffix)) return open(path);
  readPicture(this, *file, 1600, [name = QFileInfo(*file).fileName()](std::optional<QImage> image) {
    if (!image) return;
    // The window has no parent, so it stays open independently of the view and deletes itself when
    // closed.
    auto *window = new QLabel;
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->setWindowTitle(isolatedName(name));
    window->setPixmap(QPixmap::fromImage(*image));
    window->show();
  });
}

void MessageWebView::open(const QString &path) {
  QString why;
  std::optional<QString> file = controller_->files().openableStoreFile(path, &why);
  // openCheckedFile is reached only with a path that passed the check; a refused path and a failed
  // opening log the same line.
  if (!file || !controller_->links().openCheckedFile(*file))
    logError("JS WebView", "open(sender:)", "Failed to do action Open in context menu");
}

void MessageWebView::saveAs(const QString &path) {
  QString why;
  std::optional<QString> file = controller_->files().readableStoreFile(path, &why);
  if (!file) return;
  const QString target = QFileDialog::getSaveFileName(this, l10n::localized("menu_saveAs"),
                                                      QDir::home().filePath(QFileInfo(*file).fileName()));
  // The dialog returns an empty name when the user cancels.
  if (target.isEmpty()) return;
  if (!QFile::copy(*file, target)) logError("JS WebView", "saveAs(sender:)", "Failed to do action Save As in context menu");
}

void MessageWebView::copyImage(const QString &path) {
  QString why;
  std::optional<QString> file = controller_->files().readableStoreFile(path, &why);
  auto failed = [] {
    logError("JS WebView", "copyImage(sender:)", "Failed to do action Copy Image in context menu (Couldn't make NSImage)");
  };
  if (!file) return failed();
  // The clipboard is set only once the worker has delivered an image, so until then, and after a
  // failure, it keeps what it had.
  readPicture(this, *file, 0, [failed](std::optional<QImage> image) {
    if (!image) return failed();
    QApplication::clipboard()->setImage(*image);
  });
}
