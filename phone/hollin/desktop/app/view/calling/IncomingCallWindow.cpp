/*
 * Shows a ringing call in a small frameless window and turns its buttons into commands.
 * viewNeedsReload is the one entry for changes: it closes the window when the call no longer wants
 * it, otherwise places it if hidden and refreshes texts, preview and the meaning of the answer
 * button. The buttons work on a weakly held call and do nothing once it is gone. Each way of
 * closing ends in windowWillClose, which gives the camera preview back exactly once.
 */
#include "phone/hollin/desktop/app/view/calling/IncomingCallWindow.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "phone/hollin/desktop/app/ecapi/commands/CallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"
#include "phone/hollin/desktop/app/view/calling/CallImages.h"
#include "phone/hollin/desktop/app/view/calling/LocalPreview.h"
#include "phone/hollin/desktop/app/view/calling/X11Desktops.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/ShapeViews.h"

namespace {
constexpr const char *tag = "VIEW";

QString qtext(const std::string &s) { return QString::fromStdString(s); }

// A button of the window: a rounded box in its colour, its contents in a
// row. It never takes the keyboard, so Return or Space typed for another
// program cannot answer or reject a call.
BoxButton *callButton(const char *name, const QColor &colour, QWidget *parent) {
  auto *b = new BoxButton(parent);
  b->setObjectName(name);
  b->setFillColor(colour);
  b->setCornerRadius(6);
  b->setFocusPolicy(Qt::NoFocus);
  b->setMinimumHeight(32);
  b->setApplyMaskWhenPressed(true);
  b->createMask(b->pressMaskColor());
  auto *row = new QHBoxLayout(b);
  row->setContentsMargins(8, 4, 8, 4);
  row->setSpacing(5);
  return b;
}

// Adds the label to the row that callButton has laid out, so the button must come from there.
QLabel *buttonText(const char *name, const QColor &colour, BoxButton *button) {
  auto *l = new QLabel(button);
  l->setObjectName(name);
  l->setStyleSheet(QString("color: %1;").arg(colour.name()));
  // A press on the word has to reach the button under it.
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  button->layout()->addWidget(l);
  return l;
}

QLabel *picture(const char *name, QWidget *parent) {
  auto *l = new QLabel(parent);
  l->setObjectName(name);
  l->setFixedSize(24, 24);
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

// Darkens the preview behind the texts: strongest at the top edge with an alpha of 200, about 100
// at half height, and fully clear at the bottom.
class Gradient : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent *) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0, 0, 0, 200));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(rect(), g);
  }
};

CallCommandSender &senderOf(const std::shared_ptr<CallViewModel> &vm) {
  // One shared sender stands in when the call or its switchboard is gone, so callers always get
  // something to send with.
  static CallCommandSender plain;
  std::shared_ptr<SwitchboardViewModel> board = vm ? vm->switchboard.lock() : nullptr;
  return board ? board->sender() : plain;
}
}  // namespace

// The owner is called back from closeEvent, so it must outlive this view; it also deletes it.
IncomingCallView::IncomingCallView(IncomingCallWindow *owner, VideoGl gl)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), owner_(owner) {
  setObjectName("incomingCallWindow");
  // Lets the corners outside the rounded box, which paintEvent leaves unpainted, show what is
  // behind the window.
  setAttribute(Qt::WA_TranslucentBackground);
  // Together with the missing focus this leaves the keyboard with the program the user is typing
  // in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  selfView = new VideoLayer(this, gl);
  selfView->setObjectName("selfView");
  selfView->setFill(true);
  // The preview is darkened, so the texts over it stay readable.
  selfView->setExposure(-1.5f);
  selfViewGradient = new Gradient(this);
  selfViewGradient->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto label = [this](const char *objectName, int points, bool bold) {
    auto *l = new QLabel(this);
    l->setObjectName(objectName);
    QFont f = l->font();
    f.setPointSize(points);
    f.setBold(bold);
    l->setFont(f);
    l->setStyleSheet("color: white;");
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
  };
  incomingCallTitle = label("incomingCallTitle", 9, false);
  name = label("name", 13, true);
  extraInformation = label("extraInformation", 10, false);
  redirectDetails = label("redirectDetails", 9, false);
  redirectIcon = picture("redirectIcon", this);
  answerButton = callButton("answerButton", QColor(0x2e, 0x9e, 0x4f), this);
  answerIcon = picture("answerIcon", answerButton);
  answerButton->layout()->addWidget(answerIcon);
  answerText = buttonText("answerText", Qt::white, answerButton);
  // The ignore button is its disc and word on the window's own dark.
  ignoreButton = callButton("ignoreButton", Qt::transparent, this);
  ignoreButton->setToolTip(l10n::localized("call_incoming_ignore_tooltip"));
  ignoreCircle = new CircleView(QRect(0, 0, 14, 14), ignoreButton);
  ignoreCircle->setObjectName("ignoreCircle");
  ignoreCircle->setFixedSize(14, 14);
  ignoreCircle->setAttribute(Qt::WA_TransparentForMouseEvents);
  ignoreButton->layout()->addWidget(ignoreCircle);
  buttonText("ignoreText", Qt::white, ignoreButton)->setText(l10n::localized("call_incoming_ignore_button"));
  rejectButton = callButton("rejectButton", QColor(0xd0, 0x35, 0x2b), this);
  rejectText = buttonText("rejectText", Qt::white, rejectButton);
  rejectText->setText(l10n::localized("call_incoming_reject_button"));

  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(incomingCallTitle);
  texts->addWidget(name);
  texts->addWidget(extraInformation);
  auto *redirect = new QHBoxLayout;
  redirect->setSpacing(4);
  redirect->addWidget(redirectIcon);
  redirect->addWidget(redirectDetails, 1);
  texts->addLayout(redirect);
  auto *buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  buttons->addWidget(rejectButton);
  buttons->addWidget(ignoreButton);
  buttons->addStretch(1);
  buttons->addWidget(answerButton);
  auto *all = new QVBoxLayout(this);
  all->setContentsMargins(12, 12, 12, 14);
  all->addLayout(texts);
  all->addStretch(1);
  all->addLayout(buttons);
  // The preview fills the whole window, so it has to lie under the texts and buttons.
  selfView->lower();
}

void IncomingCallView::resizeEvent(QResizeEvent *event) {
  QWidget::resizeEvent(event);
  selfView->setGeometry(rect());
  // The upper two thirds, 200 of 300 pixels, cover the texts and spare the lower part of the
  // preview.
  selfViewGradient->setGeometry(0, 0, width(), height() * 2 / 3);
  // The title is the first label made, so what lies under it lies under the other texts too.
  selfViewGradient->stackUnder(incomingCallTitle);
}

void IncomingCallView::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath box;
  box.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(box, QColor(32, 34, 38, 240));
}

void IncomingCallView::mousePressEvent(QMouseEvent *event) {
  // Moved by its background, as it has no title bar.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

void IncomingCallView::closeEvent(QCloseEvent *event) {
  // Releases the preview on closes that come from the desktop as well as on those made here.
  owner_->windowWillClose();
  QWidget::closeEvent(event);
}

void IncomingCallView::stickToAllDesktops() { stickWindowToAllDesktops(winId()); }

IncomingCallWindow::IncomingCallWindow(std::weak_ptr<CallViewModel> vm, LocalPreview &preview,
                                       std::shared_ptr<QZPermissions> permissions, VideoGl gl)
    : viewModel(std::move(vm)), preview_(preview), permissions_(permissionsOrDesktop(std::move(permissions))) {
  view_ = new IncomingCallView(this, gl);
  view_->ignoreButton->action = [this] { ignoreClicked(); };
  view_->rejectButton->action = [this] { rejectClicked(); };
  // Which answer is meant is looked up at the click, not fixed here, since viewNeedsReload may
  // change it while the window is open.
  view_->answerButton->action = [this] {
    if (answerEndsCurrent_) hangupAndAnswerClicked();
    else answerClicked();
  };
  selfViewPlayer_.setLayer(view_->selfView);
}

IncomingCallWindow::~IncomingCallWindow() {
  if (view_) {
    view_->hide();
    // hide() sends no close event, so the preview must be released by hand.
    windowWillClose();
    delete view_;
  }
}

QWidget *IncomingCallWindow::window() const { return view_; }

void IncomingCallWindow::close() {
  // A visible view reaches windowWillClose through its close event; a hidden one is not closed, so
  // the release is called directly.
  if (view_ && view_->isVisible()) view_->close();
  else windowWillClose();
}

void IncomingCallWindow::viewNeedsReload() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  if (!vm || !view_) return;
  if (vm->currentWindow != CallViewModel::CallWindowType::incoming) {
    close();
    return;
  }
  const CallInfo &call = *vm->callInfo;
  IncomingCallView &v = *view_;
  const int height = call.audioOnly ? voiceHeight : videoHeight;
  // Placed only when it comes up: a later update must not pull the window back from where the user
  // dragged it.
  if (!v.isVisible()) {
    logInfo(tag, "viewNeedsReload()", "Bringing incoming call window to front");
    v.setFixedSize(width, height);
    // Asking for the id creates the native window, so the request for all desktops can be made
    // before it is shown. It is repeated after the showing.
    v.winId();
    v.stickToAllDesktops();
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
      const QRect free = screen->availableGeometry();
      // Centred, its top a tenth of the free height down.
      v.move(free.x() + (free.width() - width) / 2, free.y() + static_cast<int>((free.height() - height) * 0.1));
    }
    v.show();
    v.raise();
    v.stickToAllDesktops();
  }
  // Repeated for a window already open, because an update can turn a video call into a voice call
  // or back, and the heights differ.
  v.setFixedSize(width, height);
  v.name->setText(qtext(call.shownName()));
  v.extraInformation->setText(call.number ? l10n::callerName(qtext(*call.number)) : QString());
  // An ignored call keeps its window, with the button disabled and its disc grey; it can still be
  // answered or rejected.
  v.ignoreButton->setEnabled(!call.ignored);
  v.ignoreCircle->setFillColor(call.ignored ? QColor(Qt::gray) : QColor(Qt::white));
  v.selfView->setVisible(!call.audioOnly);
  v.selfViewGradient->setVisible(!call.audioOnly);
  showCallImage(v.answerIcon, call.audioOnly ? "callWhite" : "videoWhite");
  if (call.audioOnly) {
    v.incomingCallTitle->setText(l10n::localized("call_incoming_voice_title"));
  } else {
    v.incomingCallTitle->setText(l10n::localized("call_incoming_video_title"));
    // Updates come repeatedly, but the preview is acquired once; the flag pairs that with the
    // single release in windowWillClose.
    if (!hasVideo) {
      hasVideo = true;
      preview_.acquire();
      selfViewPlayer_.start();
    }
  }
  // A forwarded call whose forwarder isn't known shows no redirect line.
  if (call.isForwarded() && call.redirectedBy) {
    // Reason 3 shows the group's name alone; any other reason shows name and number, such as
    // "Reception (100)".
    showCallImage(v.redirectIcon, call.redirectReason == 3 ? "huntGroup" : "forwarded");
    v.redirectDetails->setText(
        call.redirectReason == 3
            ? l10n::localizedFormat("call_incoming_toHuntGroup", {qtext(call.redirectedBy->name)})
            : l10n::localizedFormat("call_incoming_forwardedFrom",
                                    {qtext(call.redirectedBy->name + " (" + call.redirectedBy->number + ")")}));
    v.redirectIcon->show();
    v.redirectDetails->show();
  } else {
    v.redirectIcon->hide();
    v.redirectDetails->hide();
  }
  std::shared_ptr<SwitchboardViewModel> board = vm->switchboard.lock();
  const std::optional<uint32_t> active = board ? board->model->activeCallId() : std::nullopt;
  // False only if the active call is this very one. With call 7 active, call 9 offers to end it
  // and answer; with 9 itself active, the button just answers.
  answerEndsCurrent_ = !(active && *active == call.id);
  v.answerText->setText(l10n::localized(answerEndsCurrent_ ? "call_incoming_endCallAndAnswer_button"
                                                             : "call_incoming_answer_button"));
}

// Not a plain question: when the answer is no, the call is rejected and the user told why, so
// callers only have to return. Any status other than "allow" counts as no. The function name
// passed in serves the log.
bool IncomingCallWindow::microphoneAllowed(const char *function) {
  if (permissions_->permissionStatus(QZPermissions::MediaType::audio) == "allow") return true;
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  logWarning(tag, function, "Hanging up incoming call - no microphone permissions");
  if (vm) {
    senderOf(vm).sendAsync(RejectCallCommand(vm->callInfo->id));
    permissions_->showCallRejectedAlert(vm->callInfo->shownName());
  }
  return false;
}

void IncomingCallWindow::answerClicked() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  // The call is checked first, so nothing is asked or rejected for a call that has gone.
  if (!vm || !microphoneAllowed("answerClicked()")) return;
  senderOf(vm).sendAsync(AnswerCallCommand(vm->callInfo->id));
  // Closed at once, without waiting for the call's state to change; this also releases the
  // preview.
  close();
}

void IncomingCallWindow::hangupAndAnswerClicked() {
  std::shared_ptr<CallViewModel> vm = viewModel.lock();
  if (!vm || !microphoneAllowed("hangupAndAnswerClicked()")) return;
  // The switchboard ends the active call and answers this one in a single request. Without a
  // switchboard there is only the plain answer.
  if (std::shared_ptr<SwitchboardViewModel> board = vm->switchboard.lock())
    board->hangupActiveCallAndAnswer(vm->callInfo->id);
  else senderOf(vm).sendAsync(AnswerCallCommand(vm->callInfo->id));
  close();
}

// Does not close the window itself: that happens in viewNeedsReload once the call asks for another
// window or none.
void IncomingCallWindow::rejectClicked() {
  if (std::shared_ptr<CallViewModel> vm = viewModel.lock()) senderOf(vm).sendAsync(RejectCallCommand(vm->callInfo->id));
}

// The window stays open; the greyed button follows when the call reports itself ignored.
void IncomingCallWindow::ignoreClicked() {
  if (std::shared_ptr<CallViewModel> vm = viewModel.lock()) senderOf(vm).sendAsync(IgnoreCallCommand(vm->callInfo->id));
}

void IncomingCallWindow::windowWillClose() {
  // May be called any number of times, and for voice calls, which never took the preview; only the
  // first call after an acquire releases it.
  if (!hasVideo) return;
  hasVideo = false;
  preview_.release();
  selfViewPlayer_.stop();
}
