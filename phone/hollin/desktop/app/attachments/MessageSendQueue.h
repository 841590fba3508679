#pragma once
// The one serial queue by which the message strip talks to the core: texts,
// files and typing notices leave in the order the user made them, and no
// command waits on the GUI thread.

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"

SerialQueue &messageSendQueue();
