#include "phone/hollin/desktop/app/about/AboutMenuController.h"

#include <algorithm>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/dispatch/MainQueue.h"
#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/states/VersionQuery.h"

namespace {

const QString privacyId = QStringLiteral("about_privacyPolicy");

ClickableTextField *link(QWidget *parent, const QString &identifier, const char *key) {
  auto *field = new ClickableTextField(parent);
  field->setObjectName(identifier);
  field->setText(QString::fromLatin1(key));
  field->setProperty(StaticFormatter::keyProperty, QString::fromLatin1(key));
  field->setStyleSheet(QStringLiteral("color: #2f80ed;"));
  field->setCursor(Qt::PointingHandCursor);
  field->setAlignment(Qt::AlignHCenter);
  return field;
}

}  // namespace

AboutMenuController::AboutMenuController(QWidget *parent, UrlOpener opener)
    : QWidget(parent, Qt::Window),
      opener_(std::move(opener)),
      versionString_(new QLabel(this)),
      privacyPolicy_(link(this, privacyId, "about_privacyPolicy")),
      termsConditions_(link(this, QStringLiteral("about_termsConditions"), "about_termsConditions")) {
  setObjectName(QStringLiteral("AboutMenuController"));
  setWindowTitle(l10n::localized(QStringLiteral("about_window_title")));
  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(32, 24, 32, 20);
  column->setSpacing(8);
  auto *name = new QLabel(QStringLiteral("Quorvane"), this);
  QFont big = name->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.6);
  name->setFont(big);
  name->setAlignment(Qt::AlignHCenter);
  column->addWidget(name);
  versionString_->setObjectName(QStringLiteral("about_version"));
  versionString_->setTextFormat(Qt::PlainText);
  versionString_->setAlignment(Qt::AlignHCenter);
  column->addWidget(versionString_);
  column->addSpacing(8);
  column->addWidget(privacyPolicy_);
  column->addWidget(termsConditions_);
  column->addSpacing(12);
  closeButton_ = new QPushButton(l10n::localized(QStringLiteral("dialog_close")), this);
  closeButton_->setObjectName(QStringLiteral("closeButton"));
  closeButton_->setDefault(true);
  connect(closeButton_, &QPushButton::clicked, this, &QWidget::close);
  column->addWidget(closeButton_, 0, Qt::AlignHCenter);
  auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  setMinimumWidth(340);
}

void AboutMenuController::placeOverParent() {
  const QWidget *over = parentWidget() && parentWidget()->isVisible() ? parentWidget()->window() : nullptr;
  const QRect area = over ? over->frameGeometry() : screen()->availableGeometry();
  adjustSize();
  move(area.center() - rect().center());
}

void AboutMenuController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  placeOverParent();
  viewDidAppear();
}

void AboutMenuController::viewDidAppear() {
  StaticFormatter(this, opener_).localize();
  const QString format = l10n::localized(versionString_->objectName());
  versionQueries_++;
  // With the client's deadline, off the main thread: the panel never waits
  // for a core that does not answer.
  runOnWorkerThenOwner(
      globalQueue(DispatchQos::userInitiated), this, [] { return fetchVersionState(); },
      [format](AboutMenuController &self, const VersionState &v) {
        const QString version = QString::fromStdString(v.versionString.value_or(""));
        const QString revision = v.revision ? QString::number(*v.revision) : QString();
        self.versionString_->setText(l10n::format(format, {version, revision}));
      });
  privacyPolicy_->clickableDelegate = this;
  termsConditions_->clickableDelegate = this;
}

QString AboutMenuController::addressFor(const QString &identifier) {
  if (identifier == privacyId)
    return l10n::localizedIfPresent(QStringLiteral("about_url_privacy")).value_or(QStringLiteral(QZ_PRIVACY_URL));
  return l10n::localizedIfPresent(QStringLiteral("about_url_terms")).value_or(QStringLiteral(QZ_TERMS_URL));
}

void AboutMenuController::textFieldClicked(QMouseEvent *, const QString &identifier) {
  if (identifier.isEmpty()) return;
  if (opener_.openServiceUrl(addressFor(identifier)))
    logInfo("VIEW", "textFieldClicked(event:identifier:)", "Browser successfully opened to display T&C/PP");
  else
    logError("VIEW", "textFieldClicked(event:identifier:)", "Failed to open browser to display T&C/PP");
}

namespace {
constexpr int arrow = 7;
}  // namespace

PlusMenuHintController::PlusMenuHintController(QWidget *parent) : QWidget(parent) {
  qApp->installEventFilter(this);
  setObjectName(QStringLiteral("PlusMenuHintController"));
  auto *column = new QVBoxLayout(this);
  // Room at the top for the arrow.
  column->setContentsMargins(10, 10 + arrow, 10, 8);
  auto *hint = new QLabel(QStringLiteral("plus_menu_hint"), this);
  hint->setObjectName(QStringLiteral("hint"));
  hint->setProperty(StaticFormatter::keyProperty, QStringLiteral("plus_menu_hint"));
  hint->setWordWrap(true);
  // Light on dark, as a hint rather than a part of the window.
  hint->setStyleSheet(QStringLiteral("color: white;"));
  column->addWidget(hint);
  StaticFormatter(this).localize();
}

void PlusMenuHintController::pointAt(QWidget *button) {
  button_ = button;
  update();
}

void PlusMenuHintController::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor dark(0x2d, 0x2f, 0x33);
  p.setPen(Qt::NoPen);
  p.setBrush(dark);
  p.drawRoundedRect(QRectF(rect()).adjusted(0, arrow, 0, 0), 6, 6);
  qreal x = width() - 16;
  if (button_) x = std::clamp<qreal>(mapFromGlobal(button_->mapToGlobal(button_->rect().center())).x(), 12, width() - 12);
  p.drawPolygon(QPolygonF({QPointF(x - arrow, arrow + 1), QPointF(x, 0), QPointF(x + arrow, arrow + 1)}));
}

void PlusMenuHintController::dismiss() {
  // Not close(): beside the chat page's native windows the hint may have a
  // native window of its own, and a child's window refuses to close.
  hide();
  deleteLater();
}

bool PlusMenuHintController::eventFilter(QObject *, QEvent *event) {
  if (!isVisible()) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::ApplicationDeactivate:
      dismiss();
      break;
    case QEvent::MouseButtonPress: {
      const QPoint at = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
      if (!rect().contains(mapFromGlobal(at))) dismiss();
      break;
    }
    default:
      break;
  }
  return false;
}
