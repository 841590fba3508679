// The local API's ports as the command line gives them: a list that names no
// usable port would leave the user interface with nothing to talk to.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "phone/action/control_ports.h"

error_code control_ports_handler(const char *name, const char *value, void *storage) {
  const char *p = value;
  bool ok = value != nullptr && *value != '\0';
  while (ok) {
    size_t digits = strspn(p, "0123456789");
    long port = digits > 0 && digits <= 5 ? strtol(p, nullptr, 10) : 0;
    ok = port >= 1 && port <= 65535;
    p += digits;
    if (!ok || *p == '\0') break;
    ok = *p++ == ',';
  }
  if (!ok) {
    fprintf(stderr, "'%s': value '%s' is not a comma-separated list of ports from 1 to 65535\n", name,
            value ? value : "");
    return ERROR_SYNTAX;
  }
  *static_cast<const char **>(storage) = value;
  return ERROR_SUCCESS;
}
