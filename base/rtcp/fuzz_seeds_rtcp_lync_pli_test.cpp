// The committed seeds of the rtcp_lync_pli fuzz program, replayed in the test build.
#define LLVMFuzzerInitialize rtcp_lync_pli_initialize
#define LLVMFuzzerTestOneInput rtcp_lync_pli_one
#include "fuzz/rtcp_lync_pli_fuzz.cpp"

#include "base/rtcp/fuzz_seed_replay.h"

TEST(FuzzSeeds, RtcpLyncPli) { EXPECT_GT(fuzz_seed_replay("rtcp_lync_pli", rtcp_lync_pli_one), 0); }
