#pragma once
// The names of the video layouts shared with the core (vm_pcomms_layout),
// for log lines.

#include <cstdint>
#include <string>

// 1 "self", 2 "video", 3 "local", 4 "shared"; any other value its decimal
// digits.
std::string videoLayoutDescription(uint32_t layout);
