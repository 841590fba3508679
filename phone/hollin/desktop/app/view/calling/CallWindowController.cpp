/*
 * Hosts the content view of a call in one top-level window and decides when that window shows.
 * Calls to refresh compare the switchboard's owning call with the one on display, swap the view
 * model if they differ, then show or close the window by the call's state. The window in turn
 * reports typed keys, closing, appearing and activation to the content. A close made by the
 * program runs under a flag that keeps it from asking the content, so only a close from outside
 * can be refused.
 */
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/states/CallEnumerations.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"

CallWindow::CallWindow(CallViewController *content) : QWidget(nullptr, Qt::Window), content_(content) {
  setObjectName(callWindowObjectName);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes the content a child of this window, so it is deleted with it.
  layout->addWidget(content_);
  resize(720, 480);
  setMinimumSize(360, 260);
}

// close() delivers closeEvent before it returns, so the flag holds for just that one event and a
// later close by the user is asked about again.
void CallWindow::closeQuietly() {
  quiet_ = true;
  close();
  quiet_ = false;
}

void CallWindow::keyPressEvent(QKeyEvent *event) {
  // Escape leaves full screen, as on every desktop; it is no dial key.
  if (event->key() == Qt::Key_Escape && isFullScreen()) {
    showNormal();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
  const QString text = event->text();
  // Shift, the arrows and other keys without text end here and send no tone.
  if (text.isEmpty()) return;
  // The first user-perceived character only.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  const qsizetype end = finder.toNextBoundary();
  // A finder that reports no boundary returns -1; one character is then taken, so the string sent
  // is never empty.
  const QString first = text.left(end > 0 ? end : 1);
  if (const std::shared_ptr<CallViewModel> &vm = content_->viewModel()) vm->dialKeyPressed(first.toStdString());
}

void CallWindow::closeEvent(QCloseEvent *event) {
  // Only the user's close hangs up; the switchboard's hide does not.
  if (!quiet_ && !content_->windowShouldClose()) {
    event->ignore();
    return;
  }
  content_->windowWillClose();
  event->accept();
}

void CallWindow::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  // Only the window's own showing: a restore from minimised is no new view.
  if (!event->spontaneous()) content_->viewDidAppear();
}

void CallWindow::hideEvent(QHideEvent *event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) content_->viewDidDisappear();
}

void CallWindow::changeEvent(QEvent *event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) content_->windowKeyChanged(isActiveWindow());
}

std::shared_ptr<CallWindowController> CallWindowController::instantiate(
    std::weak_ptr<SwitchboardViewModel> switchboard, CallScreenSeams seams) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<CallWindowController> c(new CallWindowController);
  c->switchboard = std::move(switchboard);
  c->window_ = new CallWindow(new CallViewController(std::move(seams)));
  c->setWindowVisible(c->isVisible);
  return c;
}

CallWindowController::~CallWindowController() {
  if (window_) {
    // Torn down at sign-out: no hang-up of its own beyond what the close asks.
    window_->hide();
    delete window_;
  }
}

CallViewController *CallWindowController::content() const { return window_ ? window_->content() : nullptr; }

void CallWindowController::setWindowVisible(bool visible) {
  if (!window_) return;
  logInfo("VIEW", "setWindowVisible", std::string("Setting call window visible=") + (visible ? "true" : "false"));
  if (visible) {
    window_->show();
    // Centred only after show(), when the frame around the window counts in its geometry. Each
    // showing centres it anew.
    if (QScreen *screen = window_->screen()) {
      const QRect free = screen->availableGeometry();
      QRect frame = window_->frameGeometry();
      frame.moveCenter(free.center());
      window_->move(frame.topLeft());
    }
    window_->raise();
    window_->activateWindow();
  } else {
    window_->closeQuietly();
  }
}

void CallWindowController::refresh() {
  std::shared_ptr<SwitchboardViewModel> board = switchboard.lock();
  if (!board) return;
  const std::optional<uint32_t> &owner = board->callWindowOwner();
  // An id of nothing stands for no call on display, so a call given up compares as a change just
  // as a new one does.
  const std::optional<uint32_t> shown = viewModel ? std::optional<uint32_t>(viewModel->callInfo->id) : std::nullopt;
  if (owner != shown) {
    viewModel = board->activeCallViewModel();
    if (CallViewController *c = content()) c->setViewModel(viewModel);
  }
  // Without a call the visibility is left as it is; closing is then up to hideWindow.
  if (!viewModel) return;
  const uint32_t state = viewModel->callInfo->state;
  const bool visible = state == CallState::waitingForFarEnd || state == CallState::inCall || state == CallState::held ||
                       state == CallState::ended || state == CallState::settingUp;
  if (visible != isVisible) {
    // Stored before the window changes, as showing and closing run the content's handlers at once.
    isVisible = visible;
    setWindowVisible(visible);
  }
  if (CallViewController *c = content()) c->callStateChanged();
}

void CallWindowController::viewNeedsReload() {
  if (CallViewController *c = content()) c->reloadCallView();
}

void CallWindowController::consultationChanged() {
  if (CallViewController *c = content()) c->consultationChanged();
}

void CallWindowController::loadChat() {
  if (CallViewController *c = content()) c->loadChat();
}

void CallWindowController::hideWindow() {
  // A window already marked hidden is not closed twice.
  const bool was = isVisible;
  isVisible = false;
  if (was) setWindowVisible(false);
}

void CallWindowController::bringToFront() {
  if (!window_) return;
  window_->raise();
  window_->activateWindow();
}
