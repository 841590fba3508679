#include "base/qzc/debug/log_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

// An encoder written from the record layout, independent of ours: one
// record per group of nine arguments, one hex line each.
const char *kPythonEncoder = R"(
import struct, sys
a = sys.argv[1:]
for i in range(0, len(a), 9):
    thread, level, sec, usec, tag, line = (int(x) for x in a[i:i + 6])
    f, fn, msg = (s.encode() + b'\0' for s in a[i + 6:i + 9])
    rec = struct.pack('>IIiiqii', 0xABADEB39, 2, thread, level, sec, usec, tag)
    rec += struct.pack('>I', len(f)) + f + struct.pack('>I', len(fn)) + fn
    rec += struct.pack('>iI', line, len(msg)) + msg
    print(rec.hex())
)";

struct fields {
  int32_t thread, level;
  int64_t sec;
  int32_t usec, tag, line;
  std::string file, function, message;
};

std::vector<uint8_t> ours(const fields &f) {
  std::vector<uint8_t> buf(4096);
  size_t len = 0;
  timeval tv{static_cast<time_t>(f.sec), static_cast<suseconds_t>(f.usec)};
  EXPECT_EQ(debug_binary_write(buf.data(), buf.size(), &len, f.thread, f.level, &tv, f.tag, f.file.c_str(),
                               f.function.c_str(), f.line, f.message.c_str()),
            ERROR_SUCCESS);
  buf.resize(len);
  return buf;
}

const fields kCases[] = {
    {3, 2, 5, 6, 9, 7, "a", "f", "m"},
    {-1, 1, 1700000000123LL, 999999, 79, 65535, "phone/x.cpp", "controller_step", "call: ringing"},
    {0, 0, 0, 0, 0, 0, "", "", ""},
    {99, 5, -2, 0, 37, -4, "dir/f.cpp", "op", std::string(500, 'z')},
};

TEST(LogRecord, MatchesAnIndependentEncoderBothWays) {
  std::vector<std::string> args;
  for (const auto &f : kCases) {
    for (long long v : {(long long)f.thread, (long long)f.level, (long long)f.sec, (long long)f.usec,
                        (long long)f.tag, (long long)f.line})
      args.push_back(std::to_string(v));
    args.insert(args.end(), {f.file, f.function, f.message});
  }
  std::string hex = python_output(kPythonEncoder, args);
  size_t at = 0;
  for (const auto &f : kCases) {
    size_t nl = hex.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string bytes = from_hex(hex.substr(at, nl - at));
    std::vector<uint8_t> theirs(bytes.begin(), bytes.end());
    at = nl + 1;
    EXPECT_EQ(ours(f), theirs) << f.message.substr(0, 20);

    size_t consumed = 0;
    int32_t thread, level, tag, line;
    timeval tv;
    char file[64], function[64], message[1024];
    ASSERT_EQ(debug_binary_read(theirs.data(), theirs.size(), &consumed, &thread, &level, &tv, &tag, file,
                                sizeof file, function, sizeof function, &line, message, sizeof message),
              ERROR_SUCCESS);
    EXPECT_EQ(consumed, theirs.size());
    EXPECT_EQ(thread, f.thread);
    EXPECT_EQ(level, f.level);
    EXPECT_EQ(tv.tv_sec, f.sec);
    EXPECT_EQ(tv.tv_usec, f.usec);
    EXPECT_EQ(tag, f.tag);
    EXPECT_EQ(line, f.line);
    EXPECT_EQ(file, f.file);
    EXPECT_EQ(function, f.function);
    EXPECT_EQ(message, f.message);
  }
}

TEST(LogRecord, SizesAndErrors) {
  std::vector<uint8_t> rec = ours(kCases[0]);
  ASSERT_EQ(rec.size(), 54u);
  uint8_t small[53];
  size_t len = 0;
  timeval tv{5, 6};
  EXPECT_EQ(debug_binary_write(small, sizeof small, &len, 3, 2, &tv, 9, "a", "f", 7, "m"), ERROR_OUT_OF_MEMORY);

  auto read = [](const std::vector<uint8_t> &r, size_t length) {
    size_t consumed;
    int32_t a, b, c, d;
    timeval t;
    char s1[8], s2[8], s3[8];
    return debug_binary_read(r.data(), length, &consumed, &a, &b, &t, &c, s1, 8, s2, 8, &d, s3, 8);
  };
  std::vector<uint8_t> bad_magic = rec, old_version = rec, long_string = rec;
  bad_magic[3] ^= 1;
  old_version[7] = 1;
  long_string[35] = 200;  // file name count reaches past the record
  const struct {
    const char *name;
    const std::vector<uint8_t> &record;
    size_t length;
    error_code expected;
  } cases[] = {
      {"whole", rec, 54, ERROR_SUCCESS},
      {"first 40 bytes", rec, 40, ERROR_OUT_OF_MEMORY},
      {"one short", rec, 53, ERROR_OUT_OF_MEMORY},
      {"magic only", rec, 4, ERROR_OUT_OF_MEMORY},
      {"empty", rec, 0, ERROR_OUT_OF_MEMORY},
      {"wrong magic", bad_magic, 54, ERROR_SYNTAX},
      {"version 1", old_version, 54, ERROR_VERSION_MISMATCH},
      {"count past end", long_string, 54, ERROR_OUT_OF_MEMORY},
  };
  for (const auto &c : cases) EXPECT_EQ(read(c.record, c.length), c.expected) << c.name;
}

TEST(LogRecord, StringsAreCutToTheCallersBuffers) {
  fields f = kCases[1];
  std::vector<uint8_t> rec = ours(f);
  size_t consumed;
  int32_t a, b, c, d;
  timeval t;
  char file[5], function[1], message[6];
  ASSERT_EQ(debug_binary_read(rec.data(), rec.size(), &consumed, &a, &b, &t, &c, file, sizeof file, function,
                              sizeof function, &d, message, sizeof message),
            ERROR_SUCCESS);
  EXPECT_STREQ(file, "phon");
  EXPECT_STREQ(function, "");
  EXPECT_STREQ(message, "call:");
  EXPECT_EQ(consumed, rec.size());
}

TEST(LogRecord, ModifyTime) {
  std::vector<uint8_t> rec = ours(kCases[0]);
  timeval later{0x0102030405LL, 0x0A0B0C};
  EXPECT_EQ(debug_binary_modify_time(rec.data(), rec.size(), &later), ERROR_SUCCESS);
  fields f = kCases[0];
  f.sec = later.tv_sec;
  f.usec = static_cast<int32_t>(later.tv_usec);
  EXPECT_EQ(rec, ours(f));
  EXPECT_EQ(debug_binary_modify_time(rec.data(), 27, &later), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(debug_binary_modify_time(rec.data(), 28, &later), ERROR_SUCCESS);
  rec[0] = 0;
  EXPECT_EQ(debug_binary_modify_time(rec.data(), rec.size(), &later), ERROR_SYNTAX);
}

}  // namespace
