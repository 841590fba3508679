/*
 * Offers screens and windows in a table and starts sharing the one clicked. Each showing lists the
 * sources afresh and each hiding drops them, so the entries live only while the dialog is visible.
 * A click is mapped from table row to entry; an X11 entry is handed to the video engine and then
 * announced by a command. On Wayland without X there is a single entry that runs ScreenCastPortal,
 * and the same two steps follow once the portal reports a node. The dialog closes after a share
 * has been requested and stays open with a message when the portal fails.
 */
#include "phone/hollin/desktop/app/view/calling/ScreenShareViewController.h"

#include <unistd.h>

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QShowEvent>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/callviews/CallViewModel.h"
#include "phone/hollin/desktop/app/view/calling/ScreenCastPortal.h"
#include "phone/hollin/desktop/app/view/calling/ShareSourceListing.h"
#include "phone/hollin/desktop/app/view/customviews/ElidedLabel.h"
#include "phone/media/softphone_video/softphone_video.h"

namespace {

bool waylandWithoutX(bool x11) {
  const char *wayland = getenv("WAYLAND_DISPLAY");
  // A reachable X server wins even in a Wayland session, and an empty WAYLAND_DISPLAY counts as
  // not set.
  return !x11 && wayland != nullptr && wayland[0] != '\0';
}

const char *failureKey(ScreenCastPortal::Failure why) {
  using Failure = ScreenCastPortal::Failure;
  switch (why) {
    case Failure::noAnswer: return "call_shareScreen_failed_noAnswer";
    case Failure::cancelled: return "call_shareScreen_failed_cancelled";
    case Failure::refused: return "call_shareScreen_failed_refused";
    case Failure::unavailable: return "call_shareScreen_failed_unavailable";
    case Failure::noStream: return "call_shareScreen_failed_noStream";
  }
  // Reached only by a value outside the enum; the switch covers all five failures.
  return "call_shareScreen_failed_refused";
}

}  // namespace

ScreenShareViewController::ScreenShareViewController(QWidget *parent) : QDialog(parent) {
  setObjectName("ScreenShareViewController");
  setWindowModality(Qt::WindowModal);
  setWindowTitle(l10n::localized("call_shareScreen_title"));
  resize(420, 460);
  auto *layout = new QVBoxLayout(this);
  table_ = new QTableWidget(this);
  table_->setObjectName("screenShareTable");
  table_->setColumnCount(1);
  table_->horizontalHeader()->setVisible(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->setVisible(false);
  table_->setShowGrid(false);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  layout->addWidget(table_);
  failure_ = new QLabel(this);
  failure_->setObjectName("shareFailure");
  failure_->setTextFormat(Qt::PlainText);
  failure_->setWordWrap(true);
  failure_->hide();
  layout->addWidget(failure_);
  closeButton_ = new QPushButton(l10n::localized("dialog_close"), this);
  closeButton_->setObjectName("closeButton");
  auto *buttons = new QHBoxLayout();
  buttons->addStretch(1);
  buttons->addWidget(closeButton_);
  layout->addLayout(buttons);
  connect(closeButton_, &QPushButton::clicked, this, [this] { cancelPressed(); });
  // A click, not a selection change: the same entry may be picked twice in
  // a row, and a reload never shares what was selected before.
  connect(table_, &QTableWidget::cellClicked, this, [this](int row, int) { rowClicked(row); });
}

ScreenShareViewController::~ScreenShareViewController() = default;

void ScreenShareViewController::reload() {
  screens_.clear();
  windows_.clear();
  X11ShareSources sources;
  // Listing sources needs an X connection. Without one on Wayland, the portal's own chooser does
  // the listing, and this dialog only offers the way to it.
  if (waylandWithoutX(sources.connected())) {
    ShareInfo portal;
    portal.name = l10n::localized("call_shareScreen_portal");
    portal.type = ShareInfo::ShareType::portal;
    // The portal entry goes in the screen list, so it takes row 1 and is clicked like a screen;
    // the window list stays empty.
    screens_.push_back(std::move(portal));
  } else {
    screens_ = findSharableScreens(sources.monitors());
    windows_ = findSharableWindows(sources);
  }
  reloadTable();
}

void ScreenShareViewController::showEvent(QShowEvent *event) {
  QDialog::showEvent(event);
  // A message from an earlier attempt must not greet the user at the next showing.
  failure_->hide();
  reload();
}

void ScreenShareViewController::hideEvent(QHideEvent *event) {
  QDialog::hideEvent(event);
  // Runs however the dialog goes away, by accept() or reject(). Any reference to an entry is
  // invalid after this point.
  screens_.clear();
  windows_.clear();
  // The model is held weakly and may be gone before the dialog; while it lives, the toolbars are
  // released here.
  if (auto model = viewModel.lock()) model->callToolbarsAreLocked = false;
  reloadTable();
}

void ScreenShareViewController::cancelPressed() { reject(); }

// The row is returned without a parent; setCellWidget() in reloadTable() makes the table its
// owner.
QWidget *ScreenShareViewController::headingRow(const QString &text) {
  auto *row = new QWidget();
  row->setObjectName("ScreenShareSubHeader");
  auto *layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 0, 8, 0);
  auto *label = new QLabel(text, row);
  label->setObjectName("headerText");
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  layout->addWidget(label);
  return row;
}

QWidget *ScreenShareViewController::entryRow(const ShareInfo &entry, bool divider) {
  auto *row = new QWidget();
  row->setObjectName("ScreenShareCell");
  auto *outer = new QVBoxLayout(row);
  outer->setContentsMargins(8, 0, 8, 0);
  outer->setSpacing(0);
  auto *line = new QHBoxLayout();
  line->setSpacing(12);
  auto *image = new QLabel(row);
  image->setObjectName("image");
  image->setFixedSize(32, 32);
  // Screens and the portal entry share one stock picture. A window shows its own image, and one
  // without an image leaves the 32 by 32 space empty, so the names stay in line.
  if (entry.type != ShareInfo::ShareType::window) {
    markImageName(image, "screen");
    image->setPixmap(namedImage("screen", image->size()));
  } else if (entry.image) {
    // The proportions are kept: a 64 by 32 image becomes 32 by 16.
    image->setPixmap(QPixmap::fromImage(entry.image->scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
  line->addWidget(image);
  auto *name = new ElidedLabel(entry.name, row);
  name->setObjectName("name");
  line->addWidget(name, 1);
  outer->addLayout(line, 1);
  auto *rule = new QFrame(row);
  rule->setObjectName("divider");
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  rule->setVisible(divider);
  outer->addWidget(rule);
  return row;
}

void ScreenShareViewController::reloadTable() {
  table_->clearSelection();
  table_->setCurrentCell(-1, -1);
  table_->clearContents();
  const int screens = static_cast<int>(screens_.size()), windows = static_cast<int>(windows_.size());
  // One row per entry plus two headings. With 2 screens and 3 windows there are 7 rows: heading 0,
  // screens 1 and 2, heading 3, windows 4 to 6. rowClicked() undoes this layout, so the two must
  // change together.
  table_->setRowCount(screens + windows + 2);
  auto heading = [this](int row, const QString &text) {
    table_->setRowHeight(row, headingHeight);
    // A heading is never picked: the view neither selects it nor makes it
    // the current row when the sheet takes the focus.
    auto *item = new QTableWidgetItem();
    item->setFlags(Qt::NoItemFlags);
    table_->setItem(row, 0, item);
    table_->setCellWidget(row, 0, headingRow(text));
  };
  heading(0, l10n::localized("call_shareScreen_screens_title"));
  for (int i = 0; i < screens; i++) {
    table_->setRowHeight(1 + i, entryHeight);
    // The last screen has no divider, as the next heading follows it; window rows always have one.
    table_->setCellWidget(1 + i, 0, entryRow(screens_[static_cast<size_t>(i)], i + 1 < screens));
  }
  heading(screens + 1, l10n::localized("call_shareScreen_applications_title"));
  for (int i = 0; i < windows; i++) {
    table_->setRowHeight(screens + 2 + i, entryHeight);
    table_->setCellWidget(screens + 2 + i, 0, entryRow(windows_[static_cast<size_t>(i)], true));
  }
}

void ScreenShareViewController::rowClicked(int row) {
  table_->clearSelection();
  const int screens = static_cast<int>(screens_.size()), windows = static_cast<int>(windows_.size());
  // Both headings are passed over: row 0, and the row right after the last screen.
  if (row <= 0 || row == screens + 1) return;
  if (row <= screens) {
    shareEntry(screens_[static_cast<size_t>(row - 1)]);
  } else if (row - screens - 2 < windows) {
    // With 2 screens, a click on row 5 gives 5 - 2 - 2 = 1, the second window.
    shareEntry(windows_[static_cast<size_t>(row - screens - 2)]);
  } else {
    logError("VIEW", "tableView(_:viewFor:row:)", "Couldn't render screenshare cell!");
  }
}

void ScreenShareViewController::shareEntry(const ShareInfo &entry) {
  // The portal entry has no source yet, so the dialog stays open until the portal answers.
  if (entry.type == ShareInfo::ShareType::portal) {
    startPortal();
    return;
  }
  char source[64];
  // The handle is written in hexadecimal after its kind: a window with handle 0x1f becomes
  // "window=0x1f".
  snprintf(source, sizeof source, entry.type == ShareInfo::ShareType::screen ? "monitor=0x%x" : "window=0x%x",
           entry.handle);
  // The engine has the source before the core asks it to capture.
  softphone_video_set_screen_capture_source(source);
  if (entry.type == ShareInfo::ShareType::screen)
    ShareScreenCommand(entry.handle).sendAsync(DispatchQos::defaultQos);
  else
    ShareWindowCommand(entry.handle).sendAsync(DispatchQos::defaultQos);
  // Must stay last: accept() hides the dialog, and hideEvent() empties the list that entry refers
  // to.
  accept();
}

void ScreenShareViewController::startPortal() {
  // Created at the first use and then kept, so the signals are connected once and the next start()
  // can close the session of the one before.
  if (portal_ == nullptr) {
    portal_ = new ScreenCastPortal(this);
    connect(portal_, &ScreenCastPortal::started, this, [this](uint32_t node, int fd) {
      // The engine gets the connection first, then the node to read from it, and only then is the
      // share command sent.
      softphone_video_set_pipewire_remote(fd);
      char source[64];
      snprintf(source, sizeof source, "pipewire=0x%x", node);
      softphone_video_set_screen_capture_source(source);
      // The core ignores the handle; the command is a screen share's.
      ShareScreenCommand(node).sendAsync(DispatchQos::defaultQos);
      accept();
    });
    connect(portal_, &ScreenCastPortal::failed, this, [this](ScreenCastPortal::Failure why) {
      // The dialog is not closed here, so the user can read the reason and click the entry again.
      failure_->setText(l10n::localizedFormat("call_shareScreen_failed", {l10n::localized(failureKey(why))}));
      failure_->show();
    });
  }
  failure_->hide();
  // A click while the portal's chooser is still open has no further effect, since start() returns
  // when busy.
  portal_->start();
}
