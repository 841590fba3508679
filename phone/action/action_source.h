#pragma once
// Which kind of peer a request came from, and the id that ties sessions and
// challenges to that peer.

#include <sys/socket.h>

#include <cstdint>

void action_source_from_peer(const sockaddr *peer, int32_t *source, uint64_t *source_id);
