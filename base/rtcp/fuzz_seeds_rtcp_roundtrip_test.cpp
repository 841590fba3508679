// The committed seeds of the rtcp_roundtrip fuzz program, replayed in the test build.
#define LLVMFuzzerInitialize rtcp_roundtrip_initialize
#define LLVMFuzzerTestOneInput rtcp_roundtrip_one
#include "fuzz/rtcp_roundtrip_fuzz.cpp"

#include "base/rtcp/fuzz_seed_replay.h"

TEST(FuzzSeeds, RtcpRoundtrip) { EXPECT_GT(fuzz_seed_replay("rtcp_roundtrip", rtcp_roundtrip_one), 0); }
