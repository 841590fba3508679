// The committed seeds of the rtp_header_read fuzz program, replayed in the test build.
#define LLVMFuzzerInitialize rtp_header_read_initialize
#define LLVMFuzzerTestOneInput rtp_header_read_one
#include "fuzz/rtp_header_read_fuzz.cpp"

#include "base/rtcp/fuzz_seed_replay.h"

TEST(FuzzSeeds, RtpHeaderRead) { EXPECT_GT(fuzz_seed_replay("rtp_header_read", rtp_header_read_one), 0); }
