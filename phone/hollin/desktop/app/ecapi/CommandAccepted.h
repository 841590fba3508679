#pragma once
// Whether the core took a command, for the screens whose next step waits
// on it: a reply with a 2xx status and without an "error_code". No reply,
// another status or an error reply is a refusal, logged under "HTTP".
// Blocks the calling thread like send(); never call it on the main thread.

#include "phone/hollin/desktop/app/ecapi/EcapiCommand.h"

bool commandAccepted(const EcapiCommand &command);
