#include "phone/im/im_preview.h"

// Stand-in until messaging parses previews: their items are skipped, so a
// preview keeps its empty member list and its zeroed message.

error_code im_evsip_common_parse_message(bytebuf *, im_message *) { return ERROR_SUCCESS; }

error_code im_evsip_common_parse_member_list(bytebuf *, im_message_preview *) { return ERROR_SUCCESS; }
