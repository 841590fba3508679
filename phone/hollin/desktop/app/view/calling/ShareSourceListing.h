#pragma once
// The picker's lists from what the X server offers: screens in RandR's
// order named by position, shareable windows named "owner - title" and
// sorted by their lower-cased names.

#include <vector>

#include "phone/hollin/desktop/app/view/calling/ShareInfo.h"
#include "phone/hollin/desktop/app/view/calling/X11ShareSources.h"

std::vector<ShareInfo> findSharableScreens(const std::vector<X11Monitor> &monitors);
std::vector<ShareInfo> findSharableWindows(X11ShareSources &sources);
// isSharableWindow's rules on what the server said of one client window;
// `ownPid` is this program's process id.
bool isSharableWindow(const X11ClientWindow &window, pid_t ownPid);
std::optional<QImage> iconForWindow(const X11ClientWindow &window);
