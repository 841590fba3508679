// H.263 over RTP between ffmpeg and the depacketiser and packetiser here,
// through real UDP sockets on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes read_all(const std::string &path) {
  return file_bytes(path);
}

// ffmpeg sends the file's stream as RTP to a socket here; every datagram is kept.
std::vector<bytes> receive_from_ffmpeg(const std::string &file, const std::vector<std::string> &flags) {
  // The socket exists before ffmpeg is started, and port_of(fd) below supplies the port for
  // ffmpeg's URL, so no fixed port number is needed.
  int fd = udp_socket(0);
  EXPECT_GE(fd, 0);
  std::vector<bytes> packets;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // 65536 bytes is more than a UDP payload can hold, so recv cannot cut a datagram short.
    bytes buffer(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The done flag is looked at only after 200 ms without data. Datagrams still queued when
      // ffmpeg exits are therefore read before the thread leaves; testing the flag on each pass
      // could lose the end of the stream.
      if (poll(&p, 1, 200) <= 0) {
        if (done) break;
        continue;
      }
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
  });
  // "-c copy" sends the file's own coded bytes, which is what lets the caller compare pictures
  // byte for byte. "-re" paces the sending at the stream's frame rate, so the socket's receive
  // buffer is not flooded.
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-re", "-i", file, "-c", "copy"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port_of(fd)) + "?pkt_size=1200"});
  std::string out;
  EXPECT_TRUE(test_run(args, &out)) << out;
  // The order matters: done is set once ffmpeg has exited, the join then waits for the reader to
  // drain the socket, and the close comes last so the reader does not poll a closed descriptor.
  // After the join the vector has one user again and needs no lock.
  done = true;
  reader.join();
  close(fd);
  return packets;
}

// One encode and send setup. The rtp_flags choose the payload format ffmpeg writes and
// packetisation the one the session parses, so the two must name the same format.
struct rtp_case {
  const char *name;
  int width, height, frames;
  std::vector<std::string> encode;
  std::vector<std::string> rtp_flags;
  const char *packetisation;
};

TEST(H263RtpPeer, FfmpegPacketsDepacketiseToTheFilesPicturesAndDecode) {
  const std::vector<rtp_case> cases = {
      {"rfc4629_cif", 352, 288, 30, {"-g", "300"}, {}, "rfc4629"},
      {"rfc2190_cif", 352, 288, 30, {"-g", "300", "-ps", "1000"}, {"-rtpflags", "rfc2190"}, "rfc2190"},
      {"rfc4629_4cif", 704, 576, 15, {"-g", "300"}, {}, "rfc4629"},
      {"rfc2190_4cif", 704, 576, 15, {"-g", "300", "-ps", "1000"}, {"-rtpflags", "rfc2190"}, "rfc2190"},
  };
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/s.h263";
    ASSERT_TRUE(h263_ffmpeg_encode(file, c.width, c.height, c.frames, "h263", c.encode));
    const std::vector<bytes> units = h263_pictures_of(read_all(file));
    std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", c.width, c.height);
    std::vector<bytes> packets = receive_from_ffmpeg(file, c.rtp_flags);
    // More packets than pictures means at least one picture was split, so the run does exercise
    // reassembly.
    ASSERT_GT(packets.size(), units.size()) << c.name;

    // The session allows 704x576 in each case, which also covers the 352x288 streams.
    h263_session s(704, 576, c.packetisation);
    s.start();
    uint64_t handed = 0;
    std::vector<bytes> pictures;
    for (bytes &p : packets) {
      rtp_packet_t packet{static_cast<int32_t>(p.size()), p.data(), 0, 0};
      uint64_t complete = 0;
      stream_wait_for_lump_space(&s.stream);
      ASSERT_EQ(rtp_to_lumps(&s.codec, &s.stream, &packet, &complete), ERROR_SUCCESS) << c.name;
      // 0, UINT64_MAX and an index not beyond handed all mean that this packet finished no new
      // lump. One packet can finish two, the open one by starting another and its own by the
      // marker, hence the loop from handed + 1 up to complete.
      if (complete == 0 || complete == UINT64_MAX || complete <= handed) continue;
      // Lumps handed to the decoder, glued into pictures at their start flags.
      for (uint64_t i = handed + 1; i <= complete; i++) {
        lump_t *l = stream_lump(&s.stream, i);
        EXPECT_EQ(l->start_bit, 0u);
        // A lump may be a whole picture or begin at a later GOB; one without the first flag is
        // appended to the picture before it. The empty() test keeps back() valid if the very first
        // lump lacks the flag.
        if ((l->flags & LUMP_FLAG_FIRST) || pictures.empty()) pictures.emplace_back();
        // The bytes are copied before video_decoder_next runs, so the later comparison does not
        // depend on what becomes of the lump's storage.
        pictures.back().insert(pictures.back().end(), l->data, l->data + lump_byte_length(l));
      }
      EXPECT_EQ(video_decoder_next(&s.codec, complete), ERROR_SUCCESS) << c.name;
      handed = complete;
    }
    ASSERT_EQ(pictures.size(), units.size()) << c.name;
    for (size_t i = 0; i < units.size(); i++) EXPECT_EQ(pictures[i], units[i]) << c.name << " picture " << i;
    ASSERT_EQ(s.pictures.size(), theirs.size()) << c.name;
    // h263_psnr looks at luma by default. 50 dB allows a mean squared error of about 0.65 (65025 /
    // 100000), room for small rounding differences between two inverse transforms but not for
    // wrong prediction.
    for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(h263_psnr(s.pictures[i], theirs[i]), 50) << c.name << " " << i;
  }
}

// Lumps of a file, cut into packets here and sent to ffmpeg, which reads
// them by an SDP description.
TEST(H263RtpPeer, OurPacketsDecodeInFfmpegWithoutComplaint) {
  // Mode, payload type and encoding name must agree, since the packetiser uses the first two and
  // ffmpeg's SDP the last two. The 2190 case asks for small GOBs with "-ps 500" and a coarse
  // quantiser, because in that mode a GOB too big for a packet is given up and info.produced would
  // be false.
  struct {
    uint32_t mode;
    int payload_type;
    const char *encoding;
    std::vector<std::string> encode;
  } cases[] = {{2190, 34, "H263/90000", {"-g", "300", "-ps", "500", "-q:v", "20"}},
               {4629, 96, "H263-1998/90000", {"-g", "300"}}};
  for (const auto &c : cases) {
    temp_dir dir;
    const std::string file = dir.path + "/s.h263";
    const int frames = 20;
    ASSERT_TRUE(h263_ffmpeg_encode(file, 352, 288, frames, "h263", c.encode));
    const std::vector<bytes> units = h263_pictures_of(read_all(file));
    // The receiver is set up before the first packet is sent. "-frames:v" makes ffmpeg end by
    // itself after 20 pictures, which wait_exit below relies on.
    ffmpeg_rtp_receiver receiver(dir.path + "/s.sdp", c.payload_type, c.encoding,
                                 {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                  "-y", dir.path + "/out.yuv"});
    ASSERT_TRUE(receiver) << receiver.failures;
    test_process &ffmpeg = *receiver.process;
    const int port = receiver.port;
    const std::string yuv = dir.path + "/out.yuv";

    bytes ring(1 << 22);
    std::vector<lump_t> lumps(64);
    lump_stream_t stream{};
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1 << 20, lumps.data(), lumps.size());
    h263_rtp_encode_t enc;
    h263_rtp_encode_init(&enc, &stream, c.mode);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The sequence number runs on across pictures, as a restart would look like loss or reordering
    // to the receiver.
    uint16_t seq = 1000;
    bytes packet(1500);
    for (size_t n = 0; n < units.size(); n++) {
      uint64_t index = lump_next(&stream);
      lump_t *l = stream_lump(&stream, index);
      memcpy(l->data, units[n].data(), units[n].size());
      l->end_bit = static_cast<uint32_t>(units[n].size() * 8);
      // 7 marks the first picture, which is intra, and 3 the rest; with "-g 300" the 20 pictures
      // hold no later periodic intra picture.
      l->flags = n == 0 ? 7 : 3;
      // 3003 ticks of a 90 kHz clock are one picture at 30000/1001 Hz, and 100/9 turns ticks into
      // microseconds: n = 1 gives 300300 / 9 = 33366. Multiplying before dividing keeps the
      // rounding error below one microsecond per timestamp.
      l->timestamp = static_cast<int64_t>(n) * 3003 * 100 / 9 * time_internal_clock_mhz;
      enc.next_lump = index;
      rtp_lump_info_t info{};
      do {
        // A fresh info for each packet keeps results of the previous call from being taken for new
        // ones. p.length likewise goes in as the buffer's capacity and comes back as the packet's
        // size.
        info = rtp_lump_info_t{};
        info.seq = seq++;
        info.payload_type = static_cast<uint8_t>(c.payload_type);
        info.ssrc = 0x1234;
        rtp_packet_t p{static_cast<int32_t>(packet.size()), packet.data(), 0, 0};
        ASSERT_EQ(h263_rtp_encode(&enc, &p, &info), ERROR_SUCCESS);
        ASSERT_TRUE(info.produced);
        sendto(fd, packet.data(), static_cast<size_t>(p.length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        // A short gap between datagrams, since UDP has no flow control and a burst could overflow
        // the receiver's buffer.
        usleep(300);
      } while (info.more);
      // Released after the last packet of the picture, because the packetiser reads from the lump
      // until info.more is false.
      stream_release_lumps(&stream, index);
    }
    close(fd);
    const int status = ffmpeg.wait_exit();
    ffmpeg.pump(100);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.mode;
    EXPECT_EQ(ffmpeg.output, "") << c.mode;
    std::ifstream out(yuv, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so tellg is its size: 20 pictures of 352 * 288 * 3 / 2 =
    // 152064 bytes make 3041280. A lost picture would make it shorter.
    EXPECT_EQ(static_cast<long>(out.tellg()), static_cast<long>(frames) * 352 * 288 * 3 / 2) << c.mode;
    stream_destroy(&stream);
  }
}

}  // namespace

namespace {

// Mode B packets cut inside bytes by a packetiser written apart from ours.
TEST(H263RtpPeer, ModeBPacketsMergeTheirSharedBytes) {
  temp_dir dir;
  const std::string file = dir.path + "/s.h263", packets_file = dir.path + "/s.packets";
  ASSERT_TRUE(h263_ffmpeg_encode(file, 352, 288, 12, "h263", {"-g", "300"}));
  const std::vector<bytes> units = h263_pictures_of(read_all(file));
  std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", 352, 288);
  std::string out;
  ASSERT_TRUE(test_run({"python3", std::string(QZ_SOURCE_DIR) + "/codecs/video/h263/h263_mode_b.py", file,
                        packets_file, "7"},
                       &out))
      << out;
  const bytes all = read_all(packets_file);
  h263_session s(352, 288, "rfc2190");
  s.start();
  uint64_t handed = 0;
  std::vector<bytes> pictures;
  size_t count = 0;
  for (size_t at = 0; at + 2 <= all.size(); count++) {
    // Each record is a 16-bit big-endian length followed by that many bytes of RTP packet; 0x04
    // 0xB0 announces 1200 bytes.
    const size_t n = static_cast<size_t>(all[at] << 8 | all[at + 1]);
    bytes p(all.begin() + static_cast<long>(at + 2), all.begin() + static_cast<long>(at + 2 + n));
    at += 2 + n;
    rtp_packet_t packet{static_cast<int32_t>(p.size()), p.data(), 0, 0};
    uint64_t complete = 0;
    stream_wait_for_lump_space(&s.stream);
    ASSERT_EQ(rtp_to_lumps(&s.codec, &s.stream, &packet, &complete), ERROR_SUCCESS) << count;
    if (complete <= handed) continue;
    for (uint64_t i = handed + 1; i <= complete; i++) {
      lump_t *l = stream_lump(&s.stream, i);
      EXPECT_EQ(l->start_bit, 0u);
      // An end on a byte boundary shows that the partial bytes at the cuts were joined and none
      // was left over at the picture's end.
      EXPECT_EQ(l->end_bit % 8, 0u);
      // Here each lump is taken as one whole picture, so the first flag is not consulted.
      pictures.emplace_back(l->data, l->data + lump_byte_length(l));
    }
    EXPECT_EQ(video_decoder_next(&s.codec, complete), ERROR_SUCCESS);
    handed = complete;
  }
  // On average more than three packets a picture, so there are plenty of cuts inside pictures to
  // merge.
  EXPECT_GT(count, 3 * units.size());
  ASSERT_EQ(pictures.size(), units.size());
  for (size_t i = 0; i < units.size(); i++) EXPECT_EQ(pictures[i], units[i]) << i;
  ASSERT_EQ(s.pictures.size(), theirs.size());
  for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(h263_psnr(s.pictures[i], theirs[i]), 50) << i;
}

}  // namespace
