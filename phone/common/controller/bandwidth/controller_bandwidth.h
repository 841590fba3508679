#pragma once
// The service's bandwidth tests and the minimum-bandwidth filler.

#include <cstddef>
#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"

// The largest UDP payload over IPv4: a larger size cannot be sent.
constexpr uint32_t BANDWIDTH_TEST_LARGEST_PACKET = 65507;

// Starts a test, replacing a running one; false for a refused request.
bool controller_bandwidth_test_request(uint32_t tunnel, uint16_t port, const qz_sock_addr *destination,
                                       uint32_t duration, uint32_t bit_rate, uint32_t smallest, uint32_t largest);
// The start of the last test; 0 before any.
qz_time controller_bandwidth_test_last_test_time();
// Whether a test or the filler runs now.
bool controller_bandwidth_test_running();
bool controller_min_bw_running();

// The packet generator (Marsaglia's xorshift128): never reseeded, so each
// test continues the sequence.
struct bandwidth_rand {
  uint32_t x, y, z, w;
};
void bandwidth_rand_init(bandwidth_rand *r);
uint32_t bandwidth_rand_next(bandwidth_rand *r);
// Each byte the low byte of one further output.
void bandwidth_rand_fill(bandwidth_rand *r, uint8_t *bytes, size_t length);
