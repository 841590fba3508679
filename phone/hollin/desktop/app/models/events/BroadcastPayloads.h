#pragma once
// What each broadcast that carries a value carries; the name's type in
// BroadcastNames.h picks one of these.

#include <cstdint>
#include <optional>
#include <string>

// provisioning_pasta_page.
struct ProvisioningPage {
  uint32_t page = 0;
};

// provisioning_pasta_error, never 0.
struct ProvisioningError {
  uint32_t error = 0;
};

// provisioning_pasta_network_status.
struct ProvisioningNetwork {
  uint32_t status = 0;
};

// The main window's tabs.
enum class MainWindowTab { none, favourites, chats, meetings, calls, account };

// The chat a list chose, and the tab the list belongs to.
struct ChatChoice {
  std::string convid;
  MainWindowTab tab = MainWindowTab::none;
};

// A chat to open: by conversation, else by the user whose duologue it is.
struct ChatRequest {
  std::optional<std::string> convid, uid;
};

// The microphone or the camera, muted or not.
struct MuteState {
  bool muted = false;
};

// The audio devices' error, none once it went away.
struct AudioError {
  std::optional<uint32_t> error;
};

// Whether the user is at the machine.
struct ActiveStatus {
  bool active = false;
};

// The chat list the chat page shows, as JSON, with the core's counter.
struct ChatListState {
  int64_t counter = 0;
  std::string json;
};

// The chat page's wallpaper: 1 the grey one, else none.
struct WallpaperChoice {
  uint32_t wallpaper = 0;
};

// The count a tab's badge shows.
struct BadgeCount {
  int64_t count = 0;
};

// The core's notifications up to this change sequence were fetched before.
struct NotificationFetch {
  int64_t changeSeq = 0;
};

// A chat message or an attachment-upload error to show on the desktop.
struct ChatNotice {
  std::string title, convid, message;
  uint32_t type = 0;              // IM_MESSAGE_TYPE
  std::optional<uint64_t> msgid;  // chat messages only
};

// A meeting that starts soon or has started.
struct MeetingNotice {
  std::string title, message;
};

// The chat a chat screen's view model speaks for.
struct ChatChange {
  std::string convid;
};

// The top bar names its chat; the duologue's sidebar posts none, and its
// post logs as one that carries nothing.
struct FavouriteChange {
  std::optional<std::string> convid;
  bool carriesNothing() const { return !convid; }
};
