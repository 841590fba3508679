#include "base/qzc/os/qz_thread_fault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/qzc/ds/strbuf.h"

// Every capture comes from the same call site, so they share their frames.
TEST(MiniBacktrace, AddressesJoinedBySlashesAndCutToFit) {
  std::string full;
  for (size_t size : {512u, 1u, 2u, 9u, 40u, 100u}) {
    char text[512];
    memset(text, 'x', sizeof text);
    qz_mini_backtrace(text, size);
    if (full.empty()) {
      full = text;
      EXPECT_THAT(full, ::testing::MatchesRegex("0x[0-9a-f]+(/0x[0-9a-f]+){0,7}"));
      continue;
    }
    EXPECT_LT(strlen(text), size);
    EXPECT_EQ(full.compare(0, strlen(text), text), 0) << size << " " << text << " " << full;
  }
  char sb_text[512];
  strbuf sb;
  strbuf_init(&sb, sb_text, sizeof sb_text);
  strbuf_append(&sb, "at ");
  qz_thread_format_mini_backtrace(&sb);
  EXPECT_THAT(std::string(sb_text), ::testing::MatchesRegex("at 0x[0-9a-f]+(/0x[0-9a-f]+)*"));
}
