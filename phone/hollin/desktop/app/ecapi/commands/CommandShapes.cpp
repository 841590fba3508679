/*
 * Starts a dictionary with "action", to which commands add their keys.
 */
#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

JsonBuilder actionDict(const std::string &action) {
  JsonBuilder dict;
  dict.set("action", action);
  return dict;
}
