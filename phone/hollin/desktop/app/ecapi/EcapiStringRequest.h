#pragma once
// Actions the core answers with one JSON value (a path, a setting, an id,
// an address): send() gives its text, or nothing after any failure.

#include <cstdint>
#include <optional>
#include <string>

#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"

class EcapiStringRequest : public EcapiAction {
 public:
  std::optional<std::string> send() const;
};

// The text of a string request's answer: a JSON string's text, a number's
// or boolean's JSON text; nothing for null, "undefined", an object or
// array, or text that is not JSON. An empty body gives the empty text.
std::optional<std::string> decodeStringAnswer(std::string_view body);

// The core's setting numbers.
enum : uint32_t {
  ECAPI_SETTING_SUPPRESS_PLUS_MENU_HINT = 0,
  ECAPI_SETTING_CHAT_WALLPAPER = 1,
  ECAPI_SETTING_LAST_OPEN_TAB = 2,
};

class StoreReservePathRequest : public EcapiStringRequest {
 public:
  StoreReservePathRequest(std::optional<std::string> fileName, std::optional<std::string> fileExtension,
                          std::string action = "im_store_reserve_path")
      : actionName(std::move(action)), fileName(std::move(fileName)), fileExtension(std::move(fileExtension)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::optional<std::string> fileName, fileExtension;
};

class SettingsGet : public EcapiStringRequest {
 public:
  explicit SettingsGet(uint32_t key, std::string action = "settings_get") : actionName(std::move(action)), key(key) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t key;
};

// A request that sends nothing but its action.
class PlainStringRequest : public EcapiStringRequest {
 public:
  explicit PlainStringRequest(std::string action) : actionName(std::move(action)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
};

class CreateGroupRequest : public PlainStringRequest {
 public:
  explicit CreateGroupRequest(std::string action = "im_create_group") : PlainStringRequest(std::move(action)) {}
};

class CreateDuologueRequest : public EcapiStringRequest {
 public:
  explicit CreateDuologueRequest(std::string userUid, std::string action = "im_create_duologue")
      : actionName(std::move(action)), userUid(std::move(userUid)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string userUid;
  // A duologue the user did not open stays out of the chats list until
  // someone writes in it.
  bool startHidden = false;
  // For a person's details, which need the conversation, not a chat.
  static CreateDuologueRequest forDetails(std::string userUid) {
    CreateDuologueRequest request(std::move(userUid));
    request.startHidden = true;
    return request;
  }
};

class ManageConferencesRequest : public PlainStringRequest {
 public:
  explicit ManageConferencesRequest(std::string action = "manage_conferences")
      : PlainStringRequest(std::move(action)) {}
};

class ManageAccountRequest : public PlainStringRequest {
 public:
  explicit ManageAccountRequest(std::string action = "manage_account") : PlainStringRequest(std::move(action)) {}
};
