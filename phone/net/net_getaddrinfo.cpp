#include "phone/net/net_getaddrinfo.h"

// Stand-in until this module is built: the least that lets lookups run,
// straight through the system resolver.

error_code net_getaddrinfo(const char *host, const char *service, const addrinfo *hints, addrinfo **list) {
  *list = nullptr;
  int rc = getaddrinfo(host, service, hints, list);
  if (rc == 0) return ERROR_SUCCESS;
  *list = nullptr;
  return rc == EAI_NONAME ? ERROR_NOT_FOUND : ERROR_UNKNOWN;
}
