#pragma once
// What the reply readers share beyond the state records': the caller-name
// mapping of names the core may write as placeholders, and a failure of a
// nested record folded into its parent's reader.

#include <optional>
#include <string>
#include <string_view>

#include "phone/hollin/desktop/app/states/StateDecode.h"

// The name as the screens show it: the core's placeholders for unknown,
// withheld and voicemail callers become their localised texts.
std::string shownCallerName(const std::string &name);

// The nested record when it read; otherwise its failure is kept by the
// parent's reader under the key.
template <class T>
std::optional<T> nested(JsonViewReader &parent, std::string_view key, std::optional<T> value, const std::string &why) {
  if (!value) parent.failNested(key, why);
  return value;
}
