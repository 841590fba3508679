/*
 * Turns two lists of names into functions in Broadcasts, one per name, that return the same name
 * object on each call. A name in the first list yields a NotificationName, one in the second a
 * TypedNotificationName of the listed type. Moving a name between the lists therefore changes what
 * its posts must pass and what its observers receive.
 */
#pragma once
// The names of the broadcasts between models, view models and screens,
// each made once, on first use, from its own text.

#include "phone/hollin/desktop/app/models/events/Broadcast.h"
#include "phone/hollin/desktop/app/models/events/BroadcastPayloads.h"

// The last entry ends with a backslash too, so the blank line after it is what ends the macro. A
// // comment between entries would swallow the ones that follow, since the backslashes join them
// into one line.
#define QZ_BROADCAST_NAMES(X) \
  X(appViewModelReady) \
  X(accountChanged) \
  X(signingOut) \
  X(startupDownloadingFirmware) \
  X(startupUpgradeProgress) \
  X(signinSuccess) \
  X(connectivityChanged) \
  X(detailSidebarWillAppear) \
  X(detailSidebarWillDisappear) \
  X(userIsInNoChats) \
  X(contentPaneWillResize) \
  X(upgradeStatusChanged) \
  X(newCallStubs) \
  X(newChatStubs) \
  X(dndChanged) \
  X(conferenceListUpdated) \
  X(conferenceDetailsChanged) \
  X(duologueDetailsChanged) \
  X(presenceChanged) \
  X(avatarSeqChanged) \
  X(deviceMicsChanged) \
  X(deviceSpeakersChanged) \
  X(deviceCamerasChanged) \
  X(screenShareLocal) \
  X(screenShareRemote) \
  X(screenShareEnded) \
  X(callToolbarsLocked) \
  X(callToolbarsUnlocked) \

// The broadcasts that carry a value, each with the type of its value.
#define QZ_TYPED_BROADCAST_NAMES(X) \
  X(chatChanged, ChatChoice) \
  X(switchToChatRequest, ChatRequest) \
  X(audioMuteChanged, MuteState) \
  X(videoMuteChanged, MuteState) \
  X(audioErrorChanged, AudioError) \
  X(userActiveStatusChanged, ActiveStatus) \
  X(jsNewState, ChatListState) \
  X(jsWallpaperChanged, WallpaperChoice) \
  X(couldRetrieveNotification, NotificationFetch) \
  X(imNotification, ChatNotice) \
  X(conferenceNotification, MeetingNotice) \
  X(chatTitleChanged, ChatChange) \
  X(chatSubtitleChanged, ChatChange) \
  X(chatFavouriteStatusChanged, FavouriteChange) \
  X(avatarChanged, ChatChange) \
  X(meetingActiveStatusChanged, ChatChange) \
  X(detailSidebarTitleChanged, ChatChange) \
  X(detailSidebarActivityChanged, ChatChange) \
  X(detailSidebarDescriptionChanged, ChatChange) \
  X(chatMembersChanged, ChatChange) \
  X(chatMuteChanged, ChatChange) \
  X(chatAdminStatusChanged, ChatChange) \
  X(chatPrivacyChanged, ChatChange) \
  X(shouldShowMessageEntryChanged, ChatChange) \
  X(showHideAttachments, ChatChange) \
  X(attachmentOpened, ChatChange) \
  X(messageCommandSent, ChatChange) \
  X(pastaPage, ProvisioningPage) \
  X(pastaSplash, ProvisioningPage) \
  X(pastaError, ProvisioningError) \
  X(pastaNetworkChanged, ProvisioningNetwork) \
  X(updateSidebarBadgeChats, BadgeCount) \
  X(updateSidebarBadgeFavourites, BadgeCount) \
  X(updateSidebarBadgeMeetings, BadgeCount) \
  X(updateSidebarBadgeCalls, BadgeCount) \

namespace Broadcasts {
// X(dndChanged) becomes a function dndChanged() whose name has the text "dndChanged", so renaming
// an entry also changes the log line. The static local is made on the first call, which spares
// callers any worry about the order of static initialisation, and being in an inline function it
// is one object for the whole program.
#define QZ_BROADCAST_NAME(n)                           \
  inline const NotificationName &n() {                 \
    static const NotificationName name(#n);            \
    return name;                                       \
  }
// A name entered twice, even once in each list, does not compile, as the same function would be
// defined twice.
QZ_BROADCAST_NAMES(QZ_BROADCAST_NAME)
#undef QZ_BROADCAST_NAME
#define QZ_TYPED_BROADCAST_NAME(n, P)                  \
  inline const TypedNotificationName<P> &n() {         \
    static const TypedNotificationName<P> name(#n);    \
    return name;                                       \
  }
QZ_TYPED_BROADCAST_NAMES(QZ_TYPED_BROADCAST_NAME)
#undef QZ_TYPED_BROADCAST_NAME
}  // namespace Broadcasts
