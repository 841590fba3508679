#pragma once
// Whether the program listening on the core's loopback port belongs to this
// user: another user's program there could read every request and forge
// every reply. Read from the kernel's table of TCP sockets.

#include <sys/types.h>

#include <string_view>

enum class CoreListener { ours, foreign, none };

// Judges a /proc/net/tcp table: the LISTEN rows on 127.0.0.1 or 0.0.0.0 at
// the port; ours only when there is one and every one has our uid.
CoreListener coreListenerIn(std::string_view table, int port, uid_t uid);

// The same for the running system's table.
CoreListener coreListener(int port);
