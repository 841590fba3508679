// The VVM reader against files written here byte by byte: good ones, and
// each way a file from the network can break its own bounds.
#include "phone/media/components/messages/messages_vvm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

// Appends the low 16 bits of x with the high byte first, so 0x0102 becomes 01 02; anything above
// bit 15 is dropped.
void put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, x >> 16);
  put16(v, x);
}

// The defaults make a file that parses. A test changes one field to break one rule, and file_of
// keeps the rest consistent with it.
struct layout {
  uint8_t magic = VVM_MAGIC, version = VVM_VERSION;
  uint32_t audio_size = 8, video_size = 4, count = 4;
  // Offsets relative to the end of the index; the file runs 64 bytes past it.
  std::vector<int64_t> offsets = {0, 16, 32, 48};
};

// Lays out 12 fixed bytes (magic, version and five 16-bit fields), then the audio and video
// parameters, the index and a tail of zeros. Sizes and count are written as given, with no check,
// so that bad values reach the parser.
std::vector<uint8_t> file_of(const layout &l) {
  std::vector<uint8_t> f = {l.magic, l.version};
  put16(f, 7);
  put16(f, l.audio_size);
  put16(f, 96);
  put16(f, l.video_size);
  put16(f, l.count);
  f.insert(f.end(), l.audio_size, 0xA1);
  f.insert(f.end(), l.video_size, 0xB2);
  // Index entries are absolute file offsets, so the end of the index has to be known before it is
  // written. With the defaults it is 12 + 8 + 4 + 4 * 4 = 40. Entries without an offset in the
  // layout point at this end.
  const int64_t end = static_cast<int64_t>(f.size() + 4 * size_t{l.count});
  for (uint32_t i = 0; i < l.count; i++)
    put32(f, static_cast<uint32_t>(end + (i < l.offsets.size() ? l.offsets[i] : 0)));
  f.insert(f.end(), 64, 0);
  return f;
}

TEST(Vvm, GoodFileIsRead) {
  std::vector<uint8_t> f = file_of({});
  auto file = std::make_unique<vvm_file>();
  ASSERT_EQ(vvm_parse_header(f.data(), f.size(), static_cast<int64_t>(f.size()), file.get()), ERROR_SUCCESS);
  EXPECT_EQ(file->audio_codec, 7);
  EXPECT_EQ(file->video_codec, 96);
  EXPECT_EQ(file->audio_params_size, 8);
  EXPECT_EQ(file->audio_params[7], 0xA1);
  EXPECT_EQ(file->video_params[3], 0xB2);
  ASSERT_EQ(file->index_count, 4u);
  EXPECT_EQ(file->header_end, 12u + 8 + 4 + 16);
  EXPECT_EQ(file->index[0], file->header_end);
  EXPECT_EQ(file->index[3], file->header_end + 48);
}

// Checks the log text as well as the error code: several rows share ERROR_SYNTAX, and the code
// alone would not show that the intended check refused the file.
TEST(Vvm, BrokenFilesAreRefusedWithTheirReason) {
  struct bad {
    const char *name;
    layout l;
    size_t cut;  // bytes held, 0: the whole file
    error_code expected;
    const char *logged;
  };
  auto with = [](auto change) {
    layout l;
    change(l);
    return l;
  };
  // Sizes sit right at the limits: 11 bytes is one short of the fixed header, 12 + 8 + 4 + 15 = 39
  // is one short of the index end, and 513 and 1001 are each one too many.
  const std::vector<bad> cases = {
      {"magic", with([](layout &l) { l.magic = 0xA4; }), 0, ERROR_SYNTAX,
       "Invalid vvm magic (expected=0xA5, actual=0xA4)"},
      {"version", with([](layout &l) { l.version = 2; }), 0, ERROR_SYNTAX,
       "Invalid vvm version (expected=0x01, actual=0x02)"},
      {"short header", {}, 11, ERROR_TRUNCATED, "too small to download VVM header"},
      {"index not held", {}, 12 + 8 + 4 + 15, ERROR_TRUNCATED, "too small to download extended VVM header"},
      {"audio parameters", with([](layout &l) { l.audio_size = 513; }), 0, ERROR_SYNTAX,
       "Audio params larger than expected! (max=512, actual=513)"},
      {"no index", with([](layout &l) { l.count = 0; }), 0, ERROR_SYNTAX, "Invalid vvm index size"},
      {"index too long", with([](layout &l) { l.count = 1001; }), 0, ERROR_SYNTAX, "Invalid vvm index size"},
      {"offset inside the header", with([](layout &l) {
         // Becomes absolute offset 39, the last byte of the index itself.
         l.offsets = {-1, 0, 0, 0};
       }),
       0, ERROR_SYNTAX, "Invalid vvm index entry 0"},
      {"offset at the end", with([](layout &l) {
         // Becomes 40 + 64 = 104, which equals the file size, so no byte is left to read there.
         l.offsets = {0, 16, 32, 64};
       }),
       0, ERROR_SYNTAX, "Invalid vvm index entry 3"},
      {"offset past the end", with([](layout &l) {
         l.offsets = {0, 1 << 20, 0, 0};
       }),
       0, ERROR_SYNTAX, "Invalid vvm index entry 1"},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = file_of(c.l);
    // Stays the full size for cut files too, so those rows fail for the bytes held and not for the
    // size of the file.
    const int64_t total = static_cast<int64_t>(f.size());
    // Held in a buffer of exactly the bytes the download gave.
    std::vector<uint8_t> held(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(c.cut ? c.cut : f.size()));
    held.shrink_to_fit();
    log_capture log;
    auto file = std::make_unique<vvm_file>();
    EXPECT_EQ(vvm_parse_header(held.data(), held.size(), total, file.get()), c.expected);
    EXPECT_TRUE(log.has(c.logged));
  }
}

TEST(Vvm, PacketLengthsWithinThePlayersBuffers) {
  struct row {
    uint8_t type;
    uint32_t length;
    error_code expected;
  };
  for (const row &r : std::vector<row>{{VVM_PACKET_AUDIO, 2036, ERROR_SUCCESS},
                                       {VVM_PACKET_AUDIO, 2037, ERROR_SYNTAX},
                                       {VVM_PACKET_VIDEO, 65536, ERROR_SUCCESS},
                                       {VVM_PACKET_VIDEO, 65537, ERROR_SYNTAX},
                                       {0x33, 0xFFFFFFFF, ERROR_SYNTAX}}) {
    // The type is byte 2, followed by the length and a 64-bit time stamp in two halves, high one
    // first: 1 and 0x10 make 2^32 + 16 us.
    std::vector<uint8_t> h = {0, 0, r.type, 0};
    put32(h, r.length);
    put32(h, 1);
    put32(h, 0x00000010);
    vvm_packet_header p{};
    EXPECT_EQ(vvm_read_packet_header(h.data(), &p), r.expected) << int(r.type) << " " << r.length;
    // Length and time stamp must be filled in for refused packets as well.
    EXPECT_EQ(p.length, r.length);
    EXPECT_EQ(p.timestamp_us, (uint64_t{1} << 32) + 16);
  }
}

TEST(Vvm, SeekEntriesAndTimeStamps) {
  vvm_file file{};
  for (uint32_t n : {1u, 7u, 1000u}) {
    file.index_count = n;
    EXPECT_EQ(vvm_seek_entry(&file, 0), 0u) << n;
    // Rounds down: 50 percent of 7 entries is 350 / 100 = entry 3.
    EXPECT_EQ(vvm_seek_entry(&file, 50), 50 * n / 100) << n;
    // 100 percent must give the last entry, not n, which would be one past the index. Percentages
    // outside 0 to 100 are held to the nearer end.
    EXPECT_EQ(vvm_seek_entry(&file, 100), n - 1) << n;
    EXPECT_EQ(vvm_seek_entry(&file, -5), 0u) << n;
    EXPECT_EQ(vvm_seek_entry(&file, 250), n - 1) << n;
  }
  // 1 s is 8000 audio and 90000 video ticks; the integer steps drop what is below 100 and 10 us.
  EXPECT_EQ(vvm_audio_rtp_timestamp(1000000), 8000u);
  // 20199 us holds 201 whole steps of 100 us, or 160.8 ticks, cut to 160; exact arithmetic would
  // give 161.
  EXPECT_EQ(vvm_audio_rtp_timestamp(20199), 160u);
  EXPECT_EQ(vvm_video_rtp_timestamp(1000000), 90000u);
  EXPECT_EQ(vvm_video_rtp_timestamp(33339), 2999u);
}

}  // namespace
