#pragma once
// The real core in a call whose audio streams the stand-in service signals,
// with the media peer's audio role at the far end: the rows of a call, the
// service's UPDATE for them, and the start of core, service and peer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"

struct call_row {
  const char *name;
  uint32_t codec;       // the signalled codec number
  const char *peer;     // the audio role's --codec
  uint32_t rate;        // the codec's sample rate
  uint32_t clock_step;  // RTP timestamp step of one packet
  bool keyed;
  bool echo;            // the peer echoes instead of sending its own tone
  const char *program;  // quorvane-c-audio: pass-through echo control; -webrtc: the real one
  // Each direction's codec parameters, as Python (scenarios_calls as s).
  const char *tx_params, *rx_params;
  // The first run's figures less 1 dB: what the peer decoded of the core's
  // tone (-1: the peer does not decode), and what the core played (-1: not
  // measured).
  double to_peer_db, from_peer_db;
};

inline void PrintTo(const call_row &r, std::ostream *os) { *os << r.name; }

// Codec parameters as the service signals them.
#define G711(pt) "[(s.PAYLOAD_TYPE, " #pt "), (s.SAMPLE_RATE, 8000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]"
#define G722 "[(s.PAYLOAD_TYPE, 9), (s.SAMPLE_RATE, 16000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]"
// AAC-ELD one 480-sample frame a packet, without low-delay SBR.
#define AAC_ELD_TX \
  "[(s.PAYLOAD_TYPE, 96), (s.SAMPLE_RATE, 48000), (s.BITRATE, 64000), (s.FRAME_SIZE, 10), (s.AAC_SBR, 0)]"
#define AAC_ELD_RX "[(s.PAYLOAD_TYPE, 96), (s.STREAM_MUX_CONFIG, bytes.fromhex('4001f1cc6000ff00'))]"

inline constexpr uint8_t KEY[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
inline constexpr double MIC_HZ = 1000, PEER_HZ = 500;

// Samples behind the 44-byte header of a WAV file still being written.
inline std::vector<int16_t> wav_samples_so_far(const std::string &bytes) {
  std::vector<int16_t> s;
  if (bytes.size() <= 44) return s;
  s.resize((bytes.size() - 44) / 2);
  memcpy(s.data(), bytes.data() + 44, s.size() * 2);
  return s;
}

// The core's local API on free loopback ports, as arguments for start_call;
// base gets its address.
inline std::vector<std::string> local_api_args(std::string *base) {
  const int port = free_tcp_port();
  *base = "http://127.0.0.1:" + std::to_string(port);
  return {"--control-bind-address", "127.0.0.1", "--control-ports",
          std::to_string(port) + "," + std::to_string(free_tcp_port())};
}

class CallAudioFixture : public SignallingFixture {
 protected:
  void SetUp() override {
    SignallingFixture::SetUp();
    install("quorvane-c-audio");
    install("quorvane-c-audio-webrtc");
    // The peer's JSON lines go to a file of their own.
    script(bin / "peer", std::string("exec python3 ") + QZ_SOURCE_DIR + "/tools/service/media_peer.py audio \"$@\" > " +
                             (root / "peer.jsonl").string());
  }

  // The service's UPDATE with both audio streams of a call with the peer.
  // With stream_dtmf (Python, direction to parameters), extra_items (a
  // Python expression of more items for the same UPDATE) and tx_codec (the
  // send stream's codec number, "None" for the row's) as the test set them.
  std::string streams_hex(const call_row &r, const std::string &peer_ip, uint16_t peer_port,
                          uint16_t local_port) const {
    std::string key = r.keyed ? hex_text(KEY, sizeof KEY) : "";
    return split_lines(python_output(std::string("import struct, sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
                                         "/tools/service')\nimport scenarios_calls as s\n"
                                         "print((s.audio_call(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), "
                                         "int(sys.argv[4]), eval(sys.argv[5]), eval(sys.argv[6]), "
                                         "bytes.fromhex(sys.argv[7]), eval(sys.argv[8]), eval(sys.argv[10])) + eval(sys.argv[9])).hex())",
                                     {peer_ip, std::to_string(peer_port), std::to_string(local_port),
                                      std::to_string(r.codec), r.tx_params, r.rx_params, key, stream_dtmf,
                                      extra_items, tx_codec}))
        .at(0);
  }
  std::string stream_dtmf = "None", extra_items = "b''", tx_codec = "None";
  bool send_opens = true;
  Service call_service;  // start_call's

  // The end of the core's log, for a failure's message.
  std::string log_tail() const {
    std::string log = out();
    return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  }

  std::vector<std::string> peer_lines(const std::string &text) const {
    std::vector<std::string> found;
    for (const std::string &line : read_lines(root / "peer.jsonl"))
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

  // The service signals the call's two audio streams and the core (the
  // row's build, with the extra arguments) opens them; then the media peer
  // starts with its own arguments behind the call's. The core's port, 0
  // when the streams did not open (the receive stream alone when the test
  // cleared send_opens).
  uint16_t start_call(const call_row &r, const std::vector<std::string> &core_args,
                      const std::vector<std::string> &peer_args) {
    std::string peer_ip = own_loopback();
    const uint16_t peer_port = 41000;  // the address is this test's own
    const auto local_port = static_cast<uint16_t>(free_udp_port());
    call_service = start_service({"--update-hex", streams_hex(r, peer_ip, peer_port, local_port)});
    std::vector<std::string> args = {"--debug", "ALL=3,PAUDIO=4"};
    args.insert(args.end(), core_args.begin(), core_args.end());
    start_core(call_service.address, call_service, args, r.program);
    if (!wait_out("Receive audio on port " + std::to_string(local_port), 120) ||
        (send_opens && !wait_out("Send audio on port " + std::to_string(local_port), 60)))
      return 0;
    std::vector<std::string> peer = {"--address", peer_ip, "--port", std::to_string(peer_port), "--to",
                                     "127.0.0.1:" + std::to_string(local_port), "--codec", r.peer};
    if (r.keyed) peer.insert(peer.end(), {"--key", hex_text(KEY, sizeof KEY)});
    if (r.echo) peer.push_back("--echo");
    peer.insert(peer.end(), peer_args.begin(), peer_args.end());
    start("peer", peer);
    return local_port;
  }
};
