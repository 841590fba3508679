#pragma once
// The call screens as the switchboard's window makers: the program gives
// them to the switchboard before anyone signs in.

#include "phone/hollin/desktop/app/calling/CallWindows.h"
#include "phone/hollin/desktop/app/view/calling/CallScreenSeams.h"

CallWindowMakers callScreens(CallScreenSeams seams = {});
