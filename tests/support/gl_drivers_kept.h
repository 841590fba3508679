#pragma once
// The display's GL driver, which the web engine and Qt's GL integration load,
// is unloaded when the application closes its display. Its own allocations
// are then reachable only from memory that is gone, and the leak checker
// reports them as ours. Marking every loaded driver never to be unloaded,
// just before the display closes, keeps them reachable and the check whole.

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

inline void keep_gl_drivers_loaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *out) {
        const char *name = info->dlpi_name;
        if (name != nullptr && (std::strstr(name, "/dri/") != nullptr || std::strstr(name, "libgallium") != nullptr))
          static_cast<std::vector<std::string> *>(out)->push_back(name);
        return 0;
      },
      &drivers);
  // A handle taken with RTLD_NOLOAD only marks the loaded object; it is
  // left open on purpose.
  for (const std::string &d : drivers) dlopen(d.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
