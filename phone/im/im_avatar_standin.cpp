#include "phone/im/im_avatar.h"

// Stand-in until messaging is built: no avatar is fetched.

void im_evsip_parse_contact_avatar_custom(const uint8_t *, uint64_t, uint32_t, uint32_t) {}
