#include "phone/hollin/desktop/app/view/calling/ShareSourceListing.h"

#include <unistd.h>

#include <algorithm>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

std::vector<ShareInfo> findSharableScreens(const std::vector<X11Monitor> &monitors) {
  std::vector<ShareInfo> out;
  int64_t position = 0;
  for (const X11Monitor &m : monitors) {
    // A screen left out still takes its number: the others keep theirs.
    position++;
    if (m.name == 0) {
      logError("VIEW", "findSharableScreens()", "No screen number for screen share");
      continue;
    }
    if (m.width <= 0 || m.height <= 0) continue;
    ShareInfo s;
    s.name = l10n::localizedFormat("call_shareScreen_screen_n", {position});
    s.type = ShareInfo::ShareType::screen;
    s.handle = m.name;
    out.push_back(std::move(s));
  }
  return out;
}

bool isSharableWindow(const X11ClientWindow &w, pid_t ownPid) {
  if (!w.exists || w.id == 0) return false;
  // Docks, panels, menus and desktops are the manager's furniture.
  if (!w.normalType) return false;
  // This program's own windows: only its main window may be shared.
  if (w.pid && *w.pid == ownPid) return w.windowName && *w.windowName == "Quorvane";
  if (!w.ownerName && (!w.windowName || w.windowName->empty())) return false;
  return true;
}

std::optional<QImage> iconForWindow(const X11ClientWindow &w) {
  if (!w.icon || w.icon->width <= 0 || w.icon->height <= 0) {
    logWarning("VIEW", "iconForPid",
               "Screenshare: failed to get URL for " + std::to_string(w.pid ? *w.pid : 0));
    return std::nullopt;
  }
  QImage image(w.icon->width, w.icon->height, QImage::Format_ARGB32);
  for (int y = 0; y < w.icon->height; y++)
    memcpy(image.scanLine(y), w.icon->argb.data() + static_cast<size_t>(y) * w.icon->width,
           static_cast<size_t>(w.icon->width) * 4);
  return image;
}

std::vector<ShareInfo> findSharableWindows(X11ShareSources &sources) {
  std::vector<ShareInfo> out;
  const pid_t self = getpid();
  for (const X11ClientWindow &w : sources.clientWindows()) {
    if (!isSharableWindow(w, self)) continue;
    // The server is asked once more: a window closed meanwhile is not offered.
    if (!sources.windowExists(w.id)) continue;
    const QString owner = w.pid && *w.pid == self ? QStringLiteral("Quorvane")
                                                  : QString::fromStdString(w.ownerName.value_or(""));
    const QString title = QString::fromStdString(w.windowName.value_or(""));
    ShareInfo s;
    // Desktop titles mostly end with the program's name already: it is not
    // said twice.
    s.name = title.isEmpty() ? owner : title.endsWith(owner, Qt::CaseInsensitive) ? title : owner + " - " + title;
    s.type = ShareInfo::ShareType::window;
    s.image = iconForWindow(w);
    s.handle = w.id;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ShareInfo &a, const ShareInfo &b) { return a.name.toLower() < b.name.toLower(); });
  return out;
}
