#pragma once
// The serial queue on which the conversation models wait for the core
// (subscribing, details, members), so the main queue never does; results
// come back to the main queue in the order they were asked for.

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

SerialQueue &conversationQueue();
