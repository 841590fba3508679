#pragma once
// The alerts the view models ask for, shown here at the screen's edge so
// that the models stay free of widgets. Each runs modally on the main
// queue and answers 1000 plus the index of the clicked button.

#include "phone/hollin/desktop/app/models/callviews/DeviceWarning.h"
#include "phone/hollin/desktop/app/models/notifications/NotificationsViewModel.h"
#include "phone/hollin/desktop/app/signin/QZPermissions.h"

int runDeviceWarning(const DeviceWarning &warning);
int runUploadErrorAlert(const UploadErrorAlert &alert);
// True for the first button.
bool runPermissionAlert(const PermissionAlert &alert);
