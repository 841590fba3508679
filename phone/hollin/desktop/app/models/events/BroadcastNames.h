#pragma once
// The names of the broadcasts between models, view models and screens,
// each made once, on first use, from its own text.

#include "phone/hollin/desktop/app/models/events/Broadcast.h"

#define QZ_BROADCAST_NAMES(X) \
  X(appViewModelReady) \
  X(accountChanged) \
  X(signingOut) \
  X(couldRetrieveNotification) \
  X(imNotification) \
  X(conferenceNotification) \
  X(startupDownloadingFirmware) \
  X(startupUpgradeProgress) \
  X(signinSuccess) \
  X(connectivityChanged) \
  X(userActiveStatusChanged) \
  X(detailSidebarWillAppear) \
  X(detailSidebarWillDisappear) \
  X(updateSidebarBadgeChats) \
  X(updateSidebarBadgeFavourites) \
  X(updateSidebarBadgeMeetings) \
  X(updateSidebarBadgeCalls) \
  X(userIsInNoChats) \
  X(contentPaneWillResize) \
  X(upgradeStatusChanged) \
  X(newCallStubs) \
  X(newChatStubs) \
  X(dndChanged) \
  X(conferenceListUpdated) \
  X(conferenceDetailsChanged) \
  X(pastaPage) \
  X(pastaError) \
  X(pastaNetworkChanged) \
  X(pastaSplash) \
  X(chatChanged) \
  X(chatTitleChanged) \
  X(detailSidebarTitleChanged) \
  X(chatSubtitleChanged) \
  X(chatMembersChanged) \
  X(chatMuteChanged) \
  X(chatAdminStatusChanged) \
  X(chatFavouriteStatusChanged) \
  X(detailSidebarActivityChanged) \
  X(detailSidebarDescriptionChanged) \
  X(chatPrivacyChanged) \
  X(meetingActiveStatusChanged) \
  X(duologueDetailsChanged) \
  X(shouldShowMessageEntryChanged) \
  X(showHideAttachments) \
  X(switchToChatRequest) \
  X(messageCommandSent) \
  X(attachmentOpened) \
  X(presenceChanged) \
  X(avatarChanged) \
  X(avatarSeqChanged) \
  X(jsNewState) \
  X(jsWallpaperChanged) \
  X(audioMuteChanged) \
  X(videoMuteChanged) \
  X(audioErrorChanged) \
  X(deviceMicsChanged) \
  X(deviceSpeakersChanged) \
  X(deviceCamerasChanged) \
  X(screenShareLocal) \
  X(screenShareRemote) \
  X(screenShareEnded) \
  X(callToolbarsLocked) \
  X(callToolbarsUnlocked) \

namespace Broadcasts {
#define QZ_BROADCAST_NAME(n)                           \
  inline const NotificationName &n() {                 \
    static const NotificationName name(#n);            \
    return name;                                       \
  }
QZ_BROADCAST_NAMES(QZ_BROADCAST_NAME)
#undef QZ_BROADCAST_NAME
}  // namespace Broadcasts
