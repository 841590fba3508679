#include "phone/hollin/desktop/app/ecapi/CoreIdentity.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

CoreListener coreListenerIn(std::string_view table, int port, uid_t uid) {
  bool found = false, foreign = false;
  size_t start = table.find('\n');  // the heading
  while (start != std::string_view::npos && start < table.size()) {
    size_t end = table.find('\n', start + 1);
    std::string row(table.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    start = end;
    unsigned address = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
    unsigned long rowUid = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (sscanf(row.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &address, &localPort, &remote,
               &remotePort, &state, &rowUid) != 6)
      continue;
    // The address is printed in the kernel's byte order: 127.0.0.1 reads 0100007F here.
    const unsigned loopback = 0x0100007F, any = 0;
    if (state != 0x0A || static_cast<int>(localPort) != port || (address != loopback && address != any)) continue;
    found = true;
    if (rowUid != uid) foreign = true;
  }
  if (!found) return CoreListener::none;
  return foreign ? CoreListener::foreign : CoreListener::ours;
}

CoreListener coreListener(int port) {
  std::ifstream f("/proc/net/tcp");
  std::stringstream s;
  s << f.rdbuf();
  return coreListenerIn(s.str(), port, geteuid());
}
