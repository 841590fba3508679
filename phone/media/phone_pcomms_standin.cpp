#include "phone/media/phone_media.h"

// Stand-in until the call media session is built: no device link is open.

pcomms *phone_pcomms_context() { return nullptr; }
