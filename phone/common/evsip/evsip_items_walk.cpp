// The walk over a container's items that the item handlers share.
#include "base/qzc/debug/debug.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_items.h"
#include "phone/dictionary/dictionary.h"

bool evsip_next_inner(const uint8_t **at, const uint8_t *end, evsip_inner_item *item) {
  if (end - *at < 8) return false;
  item->key = evsip_read_u32(*at);
  item->length = evsip_read_u32(*at + 4);
  item->value = *at + 8;
  // Logged like the message's own items: before the value is checked.
  QZ_TRACE(DEBUG_EVSIP, "Parsing message item (key=0x%X, length=%u)", item->key, item->length);
  if (static_cast<uint64_t>(end - item->value) < item->length) return false;
  *at = item->value + item->length;
  return true;
}

ptrdiff_t evsip_extra(const uint8_t *at, const uint8_t *end) {
  // A walk that stopped at a head that does not fit overruns by what the
  // head announced: report the bytes left unread as the shortfall.
  if (end - at >= 8) return static_cast<ptrdiff_t>(8 + evsip_read_u32(at + 4)) - (end - at);
  return at - end;
}

