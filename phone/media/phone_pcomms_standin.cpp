#include "phone/media/phone_media.h"

// Stand-in until the call media session is built: no device link is open.

pcomms *phone_pcomms_context() { return nullptr; }

error_code phone_pcomms_create() { return ERROR_SUCCESS; }

int phone_pcomms_vmrs_switch() { return 0; }

void phone_pcomms_update() {}

bool phone_pcomms_is_connected() { return false; }

void phone_pcomms_disconnect() {}
