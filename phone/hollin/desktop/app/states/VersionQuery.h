#pragma once
// The core's version, asked for with "state?filter=version". Blocks the
// calling thread until the core answers: call it off the GUI thread.

#include <cstdint>
#include <optional>
#include <string>

struct VersionState {
  std::optional<std::string> versionString;
  std::optional<int64_t> revision;
};

// Both absent when the core does not answer, the body is not a JSON object,
// or its "version" is not an object or not a version record.
VersionState fetchVersionState();
