// The committed seeds of the rtp_decrypt fuzz program, replayed in the test build.
#define LLVMFuzzerInitialize rtp_decrypt_initialize
#define LLVMFuzzerTestOneInput rtp_decrypt_one
#include "fuzz/rtp_decrypt_fuzz.cpp"

#include "base/rtcp/fuzz_seed_replay.h"

TEST(FuzzSeeds, RtpDecrypt) { EXPECT_GT(fuzz_seed_replay("rtp_decrypt", rtp_decrypt_one), 0); }
