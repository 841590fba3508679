#include "phone/hollin/desktop/app/states/VersionQuery.h"

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/states/State.h"

VersionState fetchVersionState() {
  HttpResult reply = EcapiHttpHandler::shared().get("state?filter=version");
  if (!reply.data) return {};
  std::optional<JsonDocument> body = jsonDataToDocument(*reply.data, "APPVERSION");
  if (!body) return {};
  JsonObjectView member = body->root().object().find("version").object();
  if (!member) return {};
  std::string why;
  std::optional<State::Version> version = State::Version::decode(member, &why);
  // A record that lacks keys is no version: the about window shows nothing
  // rather than an empty version with revision 0.
  if (!version) return {};
  return {version->versionString, version->revision};
}
