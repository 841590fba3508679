#include "phone/common/controller/controller_media.h"

// Stand-in until the media controller is built: there are no media
// components to bring in step yet.
void controller_media_update() {}
