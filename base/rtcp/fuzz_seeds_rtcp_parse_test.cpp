// The committed seeds of the rtcp_parse fuzz program, replayed in the test build.
#define LLVMFuzzerInitialize rtcp_parse_initialize
#define LLVMFuzzerTestOneInput rtcp_parse_one
#include "fuzz/rtcp_parse_fuzz.cpp"

#include "base/rtcp/fuzz_seed_replay.h"

TEST(FuzzSeeds, RtcpParse) { EXPECT_GT(fuzz_seed_replay("rtcp_parse", rtcp_parse_one), 0); }
