// Which interface the kernel would send a packet to an address through: the
// routing answer of the connectivity probe. Nothing leaves the host.
#include <net/if.h>

#include <cstdio>

#include "phone/common/logging/logging.h"
#include "phone/common/networking/connectivity.h"

bool logging_route_interface(const qz_sock_addr *address, char *name, size_t size) {
  uint32_t link = 0;
  char text[IF_NAMESIZE];
  if (size == 0 || !connectivity_route_lookup(address, nullptr, &link) || link == 0 || !if_indextoname(link, text))
    return false;
  snprintf(name, size, "%s", text);
  return true;
}
