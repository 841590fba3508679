// The signalling connection's time from opening to its first heartbeat,
// shortened so that a test sees it run out in seconds; everything else of
// the core is the real one.
#include <cstdint>

extern "C" int64_t __wrap__Z37controller_evsip_connect_timeout_secsv() { return 3; }
