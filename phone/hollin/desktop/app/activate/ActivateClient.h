#pragma once
// The client's side of the one interface per user: `quorvane-u --activate
// [URI]` (a second start, handed over by the supervisor) asks the running
// interface, which listens on "ui.sock" in the private run-time folder, to
// come to the front. The protocol is one line of at most 4 KiB, "activate"
// or "activate<TAB><uri>", answered "ok".

#include <sys/un.h>

#include <cstddef>
#include <optional>
#include <string>

constexpr size_t maxActivateLine = 4096;

// "<private run-time folder>/ui.sock"; empty when there is no such folder.
std::string instanceSocketPath();

// False when the path does not fit a socket address.
bool instanceSocketAddress(const std::string &socketPath, sockaddr_un *address);
// 0 when connected (*fd set), else the errno of the connect.
int connectInstanceSocket(const std::string &socketPath, int *fd);

// Connects (retrying for up to 5 s), sends the line and waits for "ok".
// The program's exit status: 0 on "ok", else 1.
int runActivateClient(const std::string &socketPath, const std::optional<std::string> &uri);
