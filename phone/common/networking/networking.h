#pragma once
// Networking set-up, suspend and resume.

#include "base/qzc/debug/error.h"

bool networking_create();
const char *networking_get_interface();
