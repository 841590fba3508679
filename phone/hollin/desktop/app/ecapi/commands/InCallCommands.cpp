/*
 * Builds what the in-call controls send: mute, layout, keypad digits, screen sharing and the
 * presenter role. Each toDict() makes a new dictionary from the record's own fields and leaves the
 * record unchanged. The free functions sit beside them: keypadCommand and presenterToggle return
 * finished records, and shareHandleText formats the handles for both share commands.
 */
#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"

#include <cstdio>

JsonBuilder ToggleAudioMuteCommand::toDict() const { return actionDict(actionName, "toggle", true); }
JsonBuilder ToggleVideoMuteCommand::toDict() const { return actionDict(actionName, "toggle", true); }
// The key carries the state and its value stays true: false gives "off":true.
JsonBuilder SetAudioMuteCommand::toDict() const { return actionDict(actionName, enabled ? "on" : "off", true); }
JsonBuilder SetVideoMuteCommand::toDict() const { return actionDict(actionName, enabled ? "on" : "off", true); }
JsonBuilder SystemMicMuteCommand::toDict() const { return actionDict(actionName, "muted", muted); }
JsonBuilder SystemSpeakerMuteCommand::toDict() const { return actionDict(actionName, "muted", muted); }
JsonBuilder ChangeLayoutCommand::toDict() const { return actionDict(actionName, "layout", layout); }

EcapiCommandGeneric keypadCommand(std::string digits) {
  JsonBuilder dict = actionDict("keypad");
  dict.set("digits", std::move(digits));
  return EcapiCommandGeneric(std::move(dict));
}

std::string shareHandleText(uint32_t handle) {
  // "0x", at most eight hex digits and the terminator take 11 bytes, so 16 is enough.
  char text[16];
  snprintf(text, sizeof text, "0x%x", handle);
  return text;
}

// The core toggles a bare "share_pc": a pick made while a share is still
// starting would stop it, so every share command names its direction.
JsonBuilder ShareScreenCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "monitor_handle", shareHandleText(monitorHandle));
  dict.set("on", true);
  return dict;
}

JsonBuilder ShareWindowCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "window_handle", shareHandleText(windowHandle));
  dict.set("on", true);
  return dict;
}

JsonBuilder CancelSharingCommand::toDict() const { return actionDict(actionName, "off", true); }

// Returns null for other roles, so callers must check before sending.
std::unique_ptr<EcapiCommand> presenterToggle(uint32_t callId, uint32_t partId, uint32_t role) {
  if (role == CALL_ROLE_PRESENTER) return std::make_unique<UnmakePresenter>(callId, partId);
  if (role == CALL_ROLE_ATTENDEE) return std::make_unique<MakePresenter>(callId, partId);
  return nullptr;
}
