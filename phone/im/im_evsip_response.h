#pragma once
// The service's answers to messaging requests: the response container
// (5215), matched to the request queue by request id.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/ds/bytebuf.h"

struct im_cloud_queue;
struct im_cloud_request;

// Parses a response container into its request (found in queue) and
// delivers it: 0, 7 for an id the queue does not know (acknowledged at
// once: the service would not send it again), 13 for a malformed container.
error_code im_evsip_parse_response(im_cloud_queue *queue, bytebuf *value);
