/*
 * Offers two tiles, plain white and grey, and turns a click on one into a stored and announced
 * setting. The clicks and the start-up drawing both go through updateWallpaper, which redraws the
 * two borders first and goes on to store and broadcast only when the value differs from current_.
 * All of this works on widgets, so it belongs on the GUI thread.
 */
#include "phone/hollin/desktop/app/webview/WallpaperSelection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/images/NamedImages.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/webview/ChatWallpaper.h"

namespace {
// The width is also kept as a property, because borderWidth() reads it from there and not from the
// style sheet. Change the 3 and the 1 in both places together.
void setBorder(QPushButton *b, bool chosen) {
  b->setProperty("borderWidth", chosen ? 3 : 1);
  b->setStyleSheet(chosen ? "QPushButton { border: 3px solid rgb(66, 164, 223); min-width: 64px; min-height: 64px; }"
                          : "QPushButton { border: 1px solid rgb(128, 128, 128); min-width: 64px; min-height: 64px; }");
}
}  // namespace

WallpaperSelection::WallpaperSelection(QWidget *parent) : QWidget(parent) {
  none_ = new QPushButton(this);
  grey_ = new QPushButton(this);
  none_->setObjectName("noWallpaper");
  grey_->setObjectName("wallpaperGrey");
  // Each tile shows the background it gives the chat, named under it.
  const QSize tile(56, 56);
  QPixmap plain(tile);
  plain.fill(Qt::white);
  none_->setIcon(QIcon(plain));
  grey_->setIcon(QIcon(namedImage("background-quorvane_grey", tile)));
  auto *row = new QHBoxLayout(this);
  for (auto [button, key] : {std::pair{none_, "wallpaper_none"}, std::pair{grey_, "wallpaper_grey"}}) {
    button->setIconSize(tile);
    button->setToolTip(l10n::localized(QString::fromLatin1(key)));
    auto *column = new QVBoxLayout();
    column->addWidget(button, 0, Qt::AlignHCenter);
    auto *name = new QLabel(l10n::localized(QString::fromLatin1(key)), this);
    name->setObjectName(button->objectName() + "Name");
    name->setAlignment(Qt::AlignHCenter);
    column->addWidget(name);
    row->addLayout(column);
  }
  connect(none_, &QPushButton::clicked, this, [this] {
    if (current_ == 0) return;
    logInfo("VIEW", "noWallpaperPressed()", "WALLPAPER: No wallpaper set");
    updateWallpaper(0);
  });
  connect(grey_, &QPushButton::clicked, this, [this] {
    if (current_ == 1) return;
    logInfo("VIEW", "wallpaperGreyPressed()", "WALLPAPER: quorvane_grey set");
    updateWallpaper(1);
  });
  // current_ takes the stored value before the call, so updateWallpaper finds no change and only
  // draws: a stored 1 gives grey a border of 3 and none a border of 1, with nothing written or
  // broadcast.
  current_ = ChatWallpaper::readSetting();
  updateWallpaper(current_);
}

WallpaperSelection::~WallpaperSelection() { logInfo("VIEW", "deinit", "WALLPAPER: Closing popover"); }

int WallpaperSelection::borderWidth(const QPushButton *button) { return button->property("borderWidth").toInt(); }

void WallpaperSelection::updateWallpaper(uint32_t value) {
  logInfo("VIEW", "updateWallpaper(with:)",
          std::string("WALLPAPER: Highlighting wallpaper ") + (value == 1 ? "background-quorvane_grey" : "none"));
  setBorder(grey_, value == 1);
  // Any value but 1 marks the none tile, so one of the two is marked whatever the setting holds.
  setBorder(none_, value != 1);
  if (value == current_) return;
  current_ = value;
  // Sent without waiting for an outcome; the broadcast follows at once.
  SettingsSet(ECAPI_SETTING_CHAT_WALLPAPER, value).sendAsync(DispatchQos::userInitiated);
  broadcast(Broadcasts::jsWallpaperChanged(), WallpaperChoice{value});
}
