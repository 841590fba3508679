/*
 * Keeps child screens in a map under the hash of their id and shows one by making it a child
 * widget of the container. A switch tells the outgoing child, hides it and takes its parent away,
 * then parents, pins and shows the incoming one, with the protocol calls around those steps. The
 * map holds QPointers, so a child deleted elsewhere reads as null.
 */
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"

#include <QHash>

#include "phone/hollin/desktop/app/helpers/LayoutHelpers.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

QZMultiViewContainer::QZMultiViewContainer(QWidget *parent) : QWidget(parent) {}

// Deletes the children that have no tie to the container; those parented to it are left to
// QWidget's own destructor.
QZMultiViewContainer::~QZMultiViewContainer() {
  // Children not shown have no parent; the container still owns them.
  for (auto &[key, child] : children_)
    if (child && child->parentWidget() != this) delete child.data();
}

int64_t QZMultiViewContainer::key(const QString &id) { return static_cast<int64_t>(qHash(id)); }

void QZMultiViewContainer::addViewController(const QString &id, QWidget *child) {
  const int64_t k = key(id);
  logInfo("VIEW", "addViewController(id:_:)", "MultiView: Added a new view controller with id " + std::to_string(k));
  auto it = children_.find(k);
  if (it != children_.end() && it->second && it->second != child) {
    // The shown one stays on screen (as a plain child of the container).
    if (it->second->parentWidget() != this) delete it->second.data();
  }
  if (child->parentWidget() != nullptr && child->parentWidget() != this) child->setParent(nullptr);
  children_[k] = child;
}

QWidget *QZMultiViewContainer::child(const QString &id) const {
  auto it = children_.find(key(id));
  return it == children_.end() ? nullptr : it->second.data();
}

void QZMultiViewContainer::setViewController(const QString &id) {
  logInfo("VIEW", "setViewController",
          "MultiView: Attempting to switch to view controller with id " + id.toStdString());
  setViewController(key(id));
}

void QZMultiViewContainer::setViewController(int64_t hashValue) {
  if (hashValue == currentId_) return;
  auto it = children_.find(hashValue);
  // Checked before the outgoing child is touched, so an unknown key or a deleted child leaves the
  // screen as it was.
  if (it == children_.end() || !it->second) {
    logError("VIEW", "setViewController",
             "MultiView: Couldn't get ViewController corresponding to ID:" + std::to_string(hashValue));
    return;
  }
  QWidget *incoming = it->second;
  if (QWidget *outgoing = currentWidget()) {
    if (auto *p = dynamic_cast<QZMultiViewProtocol *>(outgoing)) p->willDetach();
    delete pinRule_.data();
    outgoing->hide();
    outgoing->setParent(nullptr);
  }
  auto *protocol = dynamic_cast<QZMultiViewProtocol *>(incoming);
  if (protocol) protocol->willAttach();
  incoming->setParent(this);
  pinRule_ = pin(incoming, this);
  // Must follow setParent(), which hides the widget it moves.
  incoming->show();
  // Set before didAttach(), so a child that asks the container for the current screen there finds
  // itself. During willAttach() the id still names the previous one.
  currentId_ = hashValue;
  if (protocol) {
    protocol->didAttach();
    protocol->refreshContent();
  }
}

QWidget *QZMultiViewContainer::currentWidget() const {
  auto it = children_.find(currentId_);
  return it == children_.end() ? nullptr : it->second.data();
}

QZMultiViewProtocol *QZMultiViewContainer::currentViewController() const {
  return dynamic_cast<QZMultiViewProtocol *>(currentWidget());
}

void QZMultiViewContainer::loadAllViews() {
  for (auto &[key, child] : children_)
    if (child) child->ensurePolished();
}
