// Outer packets checked, checksummed, described and answered, against the
// stand-in service's codec and scapy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "base/tunnel/ptunnel_rst.h"
#include "tests/support/python_oracle.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string &hex) {
  std::string raw = from_hex(hex);
  return bytes(raw.begin(), raw.end());
}

std::string to_hex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  // High nibble first and in lower case, as Python's bytes.hex() prints, so that the strings of
  // both sides can be compared directly.
  for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
  return s;
}

// Runs body in Python behind a prologue that imports sys, struct and the codec as tc, which is why
// the scripts below use those names without importing them. The args are read there from
// sys.argv[1] on.
std::string codec(const std::string &body, const std::vector<std::string> &args = {}) {
  std::string script = "import sys\nsys.path.insert(0, '" QZ_SOURCE_DIR "/tools/service')\n"
                       "import tunnel_codec as tc\nimport struct\n" + body;
  return python_output(script, args);
}

class PtunnelFormat : public ::testing::Test {
 protected:
  // scapy comes from the system's Python, ahead of any other on the path.
  static void SetUpTestSuite() {
    // PATH may be unset, and a std::string must not be built from a null pointer. The new value
    // holds for the whole process, so tests that run later see it too.
    const char *path = getenv("PATH");
    setenv("PATH", (std::string("/usr/bin:") + (path ? path : "")).c_str(), 1);
  }
};

// An empty string means that the header passed; otherwise it is the text of the check, ready to
// compare with the codec's.
std::string ip_message(const bytes &p) {
  char m[200] = "";
  return ptunnel_helper_valid_ip_header(p.data(), p.size(), m, sizeof m) ? "" : m;
}

// The transport check that the reply RST and the receiver use.
std::string transport_message(const bytes &p) {
  ptunnel_ip_view v;
  // The dash keeps a packet without a usable IP header apart from the empty string of a passed
  // check.
  if (!ptunnel_helper_ip_view(p.data(), p.size(), &v)) return "-";
  char m[200] = "";
  // UDP is held to the stricter UDPtun check, not the plain UDP one, and an unlisted protocol
  // passes. The table script maps protocols to checks in the same way, and the two must stay in
  // step.
  bool ok = v.protocol == 17   ? ptunnel_helper_valid_udptun_header(v.transport, v.transport_size, m, sizeof m)
            : v.protocol == 6  ? ptunnel_helper_valid_tcp_header(v.transport, v.transport_size, m, sizeof m)
            : v.protocol == 1  ? ptunnel_helper_valid_icmp_header(v.transport, v.transport_size, m, sizeof m)
                               : true;
  return ok ? "" : m;
}

// Every kind of outer packet the protocol sends, and some it must refuse,
// each line: packet, reply RST, IPv4 message, transport message.
const char *const table_script = R"PY(
A, B = bytes((10, 0, 0, 1)), bytes((169, 254, 192, 193))
sid = bytes(range(32))
inner = tc.ip_header(60, 9, 6, A, B) + bytes(40)
hello = tc.client_hello(sid, bytes(range(100, 128)), b"RTCP")
reply = tc.server_hello(sid, bytes(28)) + tc.CHANGE_CIPHER_SPEC + tc.id_record(b"server", bytes(36))
client_reply = tc.CHANGE_CIPHER_SPEC + tc.id_record(b"client", b"\x07" * 36)
P = []
for t in (tc.TYPE_TCP, tc.TYPE_UDP):
    P.append(tc.packet(t, A, B, 1000, 443, 7, 0, tc.SYN, b"" if t == 1 else tc.padded_id(b"client"), ident=1,
                       mtu=1400 if t == 1 else None))
    P.append(tc.packet(t, B, A, 443, 1000, 99, 8, tc.SYN | tc.ACK, b"" if t == 1 else tc.padded_id(b"srv"),
                       mtu=1400 if t == 1 else None))
    P.append(tc.packet(t, A, B, 1000, 443, 8, 100, tc.PSH | tc.ACK, hello, tos=0xB8))
    P.append(tc.packet(t, B, A, 443, 1000, 100, 160, tc.PSH | tc.ACK, tc.pad(reply, 600)))
    P.append(tc.packet(t, A, B, 1000, 443, 160, 826, tc.PSH | tc.ACK, client_reply + bytes(3)))
    P.append(tc.packet(t, A, B, 1000, 443, 207, 826, tc.PSH | tc.ACK, tc.item(t, inner) + tc.item(t, inner[:30], 2, 5, 0)))
    P.append(tc.packet(t, A, B, 1000, 443, 207, 826, tc.ACK))
    P.append(tc.packet(t, A, B, 1000, 443, 207, 0, tc.RST))
    P.append(tc.packet(t, A, B, 1000, 443, 0, 826, tc.RST | tc.ACK))
    P.append(tc.packet(t, A, B, 1000, 443, 5000, 0, tc.PSH, b"odd"))
P.append(tc.packet(2, A, B, 1000, 443, 0, 0, tc.SYN | tc.RST, tc.padded_id(b"punch")))
P.append(tc.packet(2, A, B, 1000, 443, 3, 4, tc.PSH | tc.ACK, tc.heartbeat_item()))
for flags, seq, ack in ((tc.PSH | tc.SYN | tc.RST, 0, 0), (tc.PSH | tc.SYN, 0, 0), (tc.PSH | tc.FIN, 0, 1),
                        (tc.RST | tc.FIN, 0, 0), (tc.SYN | tc.FIN, 0, 0), (tc.SYN | tc.RST | tc.ACK, 0, 0),
                        (tc.SYN | tc.RST | tc.ACK, 5, 0), (tc.SYN | tc.RST, 0, 9), (tc.SYN, 1, 2),
                        (tc.ACK | 0x80, 1, 2), (tc.ACK | 0x60, 1, 2)):
    P.append(tc.packet(2, A, B, 1, 2, seq, ack, flags))
short = bytearray(tc.packet(2, A, B, 1, 2, 0, 0, tc.ACK))
struct.pack_into("!H", short, 2, 36)
P.append(tc.fill_checksums(bytes(short)))
for res in (0x51, 0x58, 0x57):
    p = bytearray(tc.packet(1, A, B, 1, 2, 0, 0, tc.ACK))
    p[32] = res
    P.append(tc.fill_checksums(bytes(p)))
for icmp_type in (0, 3, 5, 8, 11, 15, 16, 42, 1, 7, 19, 29, 43):
    body = struct.pack("!BBHHH", icmp_type, 1, 0, 0x1234, 7) + b"abcde"
    P.append(tc.fill_checksums(tc.ip_header(20 + len(body), 4, 1, A, B) + body))
P.append(tc.fill_checksums(tc.ip_header(30, 4, 47, A, B) + bytes(10)))
for p in P:
    rst = tc.reply_rst(p)
    hl, proto, t = tc.transport_of(p)
    check = {17: tc.check_udptun, 6: tc.check_tcp, 1: tc.check_icmp}.get(proto, lambda h: None)
    print(p.hex(), rst.hex() if rst else "-", tc.check_ip(p) or "", check(t) or "", sep="|")
)PY";

// Splits at each bar and keeps empty fields, also at the end: "a||" gives "a", "" and "". A packet
// that passes both checks ends in two empty messages, and its line must still give four fields.
std::vector<std::string> fields(const std::string &line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t bar = line.find('|', at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 1;
  }
}

// Runs each table packet through the header checks, the checksum update and the reply RST, and
// compares the results with the four fields that the codec printed for it.
TEST_F(PtunnelFormat, CodecPacketsCheckSumAndAnswerAlike) {
  auto lines = split_lines(codec(table_script));
  // The script builds 51 packets: 10 for each of the two tunnel types and 31 others. Without this
  // bound, empty output would run the loop zero times and pass.
  ASSERT_GE(lines.size(), 40u);
  for (const auto &line : lines) {
    auto f = fields(line);
    ASSERT_EQ(f.size(), 4u) << line;
    bytes p = unhex(f[0]);
    SCOPED_TRACE(f[0]);
    EXPECT_EQ(ip_message(p), f[2]);
    EXPECT_EQ(transport_message(p), f[3]);
    // Checksums computed here equal the codec's, also from an odd address.
    bytes odd(p.size() + 1);
    // One byte into the vector's storage gives an odd address, which code that loads whole words
    // might not bear.
    memcpy(odd.data() + 1, p.data(), p.size());
    // Spoils the stored IP checksum, so the comparison below holds only if the update really
    // computes it again.
    odd[1 + 10] = odd[1 + 11] = 0xAA;
    // The result is ignored because some packets, such as the one of protocol 47, have no
    // transport checksum and give false. Their IP checksum is rewritten all the same, so the bytes
    // must still match.
    ptunnel_checksum_update_raw(odd.data() + 1, p.size());
    EXPECT_EQ(to_hex(odd.data() + 1, p.size()), f[0]);
    uint8_t rst[64];
    ptunnel_packet pkt{p.data(), (int32_t)p.size(), {p.data(), (uint32_t)p.size()}, nullptr, nullptr};
    size_t n = ptunnel_send_rst(&pkt, rst, sizeof rst);
    // A length of 0 means that no reply is due, which the script prints as a dash.
    EXPECT_EQ(n ? to_hex(rst, n) : "-", f[1]);
  }
}

// The reply RSTs the codec reads back: built here, judged there.
TEST_F(PtunnelFormat, ReplyRstsParseInTheCodec) {
  // Three cases: a UDP SYN, a TCP segment without ACK, and a TCP segment that acknowledges 4242.
  // The replies go back to the codec as one argument, separated by spaces.
  std::string packets = codec(R"PY(
A, B = bytes((10, 0, 0, 1)), bytes((10, 0, 0, 2))
print(tc.packet(2, A, B, 5, 6, 1000, 0, tc.SYN, tc.padded_id(b"x")).hex())
print(tc.packet(1, A, B, 5, 6, 1000, 0, tc.PSH, b"abcd").hex())
print(tc.packet(1, A, B, 5, 6, 1000, 4242, tc.PSH | tc.ACK, b"abcd").hex())
)PY");
  std::string replies;
  for (const auto &line : split_lines(packets)) {
    bytes p = unhex(line);
    // Forty bytes hold the longest reply wanted here, a 20-byte IP header and a 20-byte TCP
    // header; a UDPtun reply needs 37.
    uint8_t rst[40];
    size_t n = ptunnel_send_rst_raw(p.data(), p.size(), rst, sizeof rst);
    replies += to_hex(rst, n) + " ";
  }
  // Filling the checksums again must change nothing, which shows that the reply already carried
  // the right ones. A UDPtun header has its sequence, acknowledgement and flags from byte 8 on, a
  // TCP header from byte 4 on, hence the two formats.
  std::string verdict = codec(R"PY(
for h in sys.argv[1].split():
    r = bytes.fromhex(h)
    hl, proto, t = tc.transport_of(r)
    ok = tc.fill_checksums(r) == r and not tc.check_ip(r)
    if proto == 17:
        print(ok, not tc.check_udptun(t), *struct.unpack_from("!HHIIB", t, 0)[:2], *struct.unpack_from("!IIB", t, 8))
    else:
        print(ok, not tc.check_tcp(t), *struct.unpack_from("!HHIIBB", t, 0))
)PY",
                              {replies});
  // The ports come back swapped. Without an ACK to answer, the reply has sequence 0, acknowledges
  // the packet and carries RST and ACK, 16 + 4 = 20; for the SYN the acknowledgement is 1000 + 1.
  // The segment with ACK gets a bare RST, 4, whose sequence is the acknowledged 4242. The 80 is
  // 0x50, a TCP header of five words.
  EXPECT_EQ(verdict,
            "True True 6 5 0 1001 20\n"
            "True True 6 5 0 1005 80 20\n"
            "True True 6 5 4242 0 80 4\n");
}

TEST_F(PtunnelFormat, ChecksumsEqualScapys) {
  std::string out = python_output(R"PY(
import scapy.all as s
for payload in (b"", b"a", b"xyz" * 111, bytes(range(256)) * 5 + b"q"):
    for layer in (s.UDP(sport=5, dport=6), s.TCP(sport=5, dport=6, flags="PA"), s.ICMP(type=8, id=7, seq=1)):
        print(bytes(s.IP(src="192.168.7.1", dst="10.9.8.7", id=3, flags="DF") / layer / payload).hex())
# A sum whose complement is zero stays zero: 0xFFFF words only.
print(bytes(s.IP(src="255.255.255.255", dst="255.255.255.255", id=0xFFFF, ttl=255, proto=253, len=20, flags=0, tos=0)).hex())
)PY");
  auto lines = split_lines(out);
  // Four payloads times three transport layers make 12 packets, and the bare IP header of protocol
  // 253 is the last. Payload lengths 0, 1, 333 and 1281 bring in the odd last byte.
  ASSERT_EQ(lines.size(), 13u);
  for (size_t i = 0; i < lines.size(); i++) {
    bytes ref = unhex(lines[i]);
    // The second pass puts the same packet one byte further on; the buffer has a spare byte for
    // that.
    for (int odd = 0; odd < 2; odd++) {
      bytes buf(ref.size() + 1, 0);
      uint8_t *p = buf.data() + odd;
      memcpy(p, ref.data(), ref.size());
      ptunnel_packet pkt{p, (int32_t)ref.size(), {buf.data(), (uint32_t)buf.size()}, nullptr, nullptr};
      uint16_t stored_ip = 0, stored_transport = 0;
      // The stored values must be read before the bytes are spoiled below, as they are the
      // reference for the final comparison.
      ASSERT_TRUE(ptunnel_checksum_get_ip_checksum(&pkt, &stored_ip));
      bool has_transport = ptunnel_checksum_get_transport_checksum(&pkt, &stored_transport);
      memset(p + 10, 0x5A, 2);
      // The first 12 packets have a transport checksum. For the last one the update reports false,
      // yet the next line expects its IP checksum to be right.
      EXPECT_EQ(ptunnel_checksum_update(&pkt), i < 12) << lines[i];
      EXPECT_EQ(to_hex(p, ref.size()), lines[i]);
      uint16_t again = 0;
      ptunnel_checksum_get_ip_checksum(&pkt, &again);
      EXPECT_EQ(again, stored_ip);
      EXPECT_EQ(has_transport, i < 12);
    }
  }
}

// Hand-made packets for what the codec cannot send: short totals and
// header lengths below five words.
bytes udptun_packet(uint8_t flags, uint32_t seq, uint32_t ack, size_t payload) {
  // The 37 bytes are a 20-byte IP header and a 17-byte UDPtun header. Both checksums stay zero, so
  // a caller that needs them must run the update.
  bytes p(37 + payload, 0);
  p[0] = 0x45;
  ptunnel_put16(p.data() + 2, (uint16_t)p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t addr[8] = {169, 254, 192, 192, 169, 254, 192, 193};
  memcpy(p.data() + 12, addr, 8);
  ptunnel_put16(p.data() + 20, 4000);
  ptunnel_put16(p.data() + 22, 5000);
  // The UDP length counts the 17 header bytes and the payload, but not the IP header: a payload of
  // 3 gives 20 here and 40 in the IP total.
  ptunnel_put16(p.data() + 24, (uint16_t)(17 + payload));
  ptunnel_put32(p.data() + 28, seq);
  ptunnel_put32(p.data() + 32, ack);
  // Byte 36 is byte 16 of the transport header, behind the ports, length, checksum, sequence and
  // acknowledgement.
  p[36] = flags;
  return p;
}

TEST(PtunnelFaults, ShortTotalLengthLeavesNoTransportBytes) {
  // These totals are smaller than the 20-byte header itself, so subtracting the header from them
  // without a check would wrap round to a huge size.
  for (uint16_t total : {0, 10, 19}) {
    bytes p = udptun_packet(PTUNNEL_ACK, 1, 2, 8);
    ptunnel_put16(p.data() + 2, total);
    EXPECT_EQ(ip_message(p), "");
    ptunnel_ip_view v;
    // The IP check accepts such a packet and the view exists, so code that uses the view must cope
    // with a transport size of 0.
    ASSERT_TRUE(ptunnel_helper_ip_view(p.data(), p.size(), &v));
    EXPECT_EQ(v.transport_size, 0u);
    bytes before = p;
    EXPECT_FALSE(ptunnel_checksum_update_raw(p.data(), p.size()));
    // The comparison starts at byte 20 because the update may still rewrite the checksum inside
    // the IP header before it gives up on the transport part.
    EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), before.begin() + 20)) << "transport bytes touched";
    uint8_t rst[40];
    EXPECT_EQ(ptunnel_send_rst_raw(p.data(), p.size(), rst, sizeof rst), 0u);
    char text[200];
    EXPECT_NE(std::string(ptunnel_debug_print_packet_raw(p.data(), p.size(), text, sizeof text))
                  .find("Malformed UDP packet (payload_size=0)"),
              std::string::npos)
        << text;
  }
}

TEST(PtunnelFaults, HeaderLengthBelowFiveWordsPassesAndStaysInside) {
  // The low nibble counts four-byte words, so these first bytes claim headers of 0, 4 and 16
  // bytes, and the transport part would start inside the real IP header.
  for (uint8_t first : {0x40, 0x41, 0x44}) {
    bytes p = udptun_packet(PTUNNEL_ACK, 1, 2, 3);
    p[0] = first;
    EXPECT_EQ(ip_message(p), "");
    char text[300];
    ptunnel_debug_print_packet_raw(p.data(), p.size(), text, sizeof text);
    // Searching backwards from position 0 can match at the start only, so this tests the beginning
    // of the line. What follows depends on where the transport header is taken to begin.
    EXPECT_EQ(std::string(text).rfind(" UDP 0040 bytes (", 0), 0u) << text;
    uint8_t rst[40];
    // The results of these two calls are not compared. They run on a vector of exactly 40 bytes,
    // where a memory checker can notice an access beyond the end.
    ptunnel_send_rst_raw(p.data(), p.size(), rst, sizeof rst);
    ptunnel_checksum_update_raw(p.data(), p.size());
  }
}

TEST(PtunnelChecks, Messages) {
  // Parentheses matter in the rows: bytes(20, 0x46) is twenty bytes of 0x46, while braces would
  // make two elements. That row claims 6 words, 24 bytes, in a buffer of 20; the row with total
  // length 41 leaves a payload of 41 - 20 = 21.
  struct {
    bytes header;
    bool (*check)(const uint8_t *, size_t, char *, size_t);
    std::string message;
  } cases[] = {
      {bytes(19, 0x45), ptunnel_helper_valid_ip_header, "Malformed IP packet (size=19)"},
      {bytes(20, 0x65), ptunnel_helper_valid_ip_header, "Invalid IP packet (version=6)"},
      {bytes(20, 0x46), ptunnel_helper_valid_ip_header, "Malformed IP packet (header_size=24, size=20)"},
      {{0x45, 0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ptunnel_helper_valid_ip_header,
       "Malformed IP packet (header_size=20, payload_size=21, size=20)"},
      {bytes(7, 0), ptunnel_helper_valid_icmp_header, "Malformed ICMP packet (payload_size=7)"},
      {bytes(19, 0), ptunnel_helper_valid_tcp_header, "Malformed TCP packet (payload_size=19)"},
      {[] { bytes h(20, 0); h[12] = 0x60; return h; }(), ptunnel_helper_valid_tcp_header,
       "Malformed TCP packet (header_size=24, payload_size=20)"},
      {bytes(7, 0), ptunnel_helper_valid_udp_header, "Malformed UDP packet (payload_size=7)"},
      {bytes(16, 0), ptunnel_helper_valid_udptun_header, "Malformed UDPtun packet (payload_size=16)"},
  };
  for (auto &c : cases) {
    char m[120] = "";
    EXPECT_FALSE(c.check(c.header.data(), c.header.size(), m, sizeof m));
    EXPECT_EQ(std::string(m), c.message);
    // With no message buffer the verdict must be the same, because the checksum code passes null
    // and 0 to these checks.
    EXPECT_FALSE(c.check(c.header.data(), c.header.size(), nullptr, 0));
  }
  // A message cut to the buffer is still terminated.
  char small[8];
  // Eight bytes hold seven characters and the terminating zero. The temporary vector lives until
  // the end of the full expression, so its data stays valid during the call.
  EXPECT_FALSE(ptunnel_helper_valid_udptun_header(bytes(3).data(), 3, small, sizeof small));
  EXPECT_STREQ(small, "Malform");
}

TEST(PtunnelDebug, Lines) {
  bytes punch = udptun_packet(PTUNNEL_SYN | PTUNNEL_RST, 0, 0, 36);
  char text[300];
  std::string line = ptunnel_debug_print_packet_raw(punch.data(), punch.size(), text, sizeof text);
  // The total is 37 + 36 = 73 and the UDP length 17 + 36 = 53. S and R are printed, and since ACK
  // is clear there is no ack field.
  EXPECT_EQ(line,
            " UDP 0073 bytes (05/0x00/00000/0x0/0000/064/017/0000) 169.254.192.192:4000->169.254.192.193:5000 "
            "SR seq=0, len=53, check=0x0000");

  bytes data = udptun_packet(PTUNNEL_PSH | PTUNNEL_ACK, 77, 88, 3);
  ptunnel_put16(data.data() + 4, 513);
  // 0x4000 is the don't-fragment bit, which the line shows as 0x1 because the word is shifted
  // right by 14.
  ptunnel_put16(data.data() + 6, 0x4000);
  ptunnel_checksum_update_raw(data.data(), data.size());
  ptunnel_packet pkt{data.data(), (int32_t)data.size(), {data.data(), (uint32_t)data.size()}, nullptr, nullptr};
  line = ptunnel_debug_print_packet(&pkt, text, sizeof text);
  char want[300];
  // The wanted line takes its checksums from the packet, as the update has just filled them in.
  // The IP one is read low byte first, as the printer does, and the UDP one high byte first at 20
  // + 6.
  snprintf(want, sizeof want,
           " UDP 0040 bytes (05/0x00/00513/0x1/0000/064/017/%.4X) 169.254.192.192:4000->169.254.192.193:5000 "
           "P seq=77, ack=88, len=20, check=0x%.4X",
           (unsigned)(data[10] | data[11] << 8), (unsigned)ptunnel_get16(data.data() + 26));
  EXPECT_EQ(line, want);

  // TCP with urgent pointer, ICMP, another protocol, and a cut line.
  bytes tcp(40, 0);
  tcp[0] = 0x45, tcp[3] = 40, tcp[8] = 64, tcp[9] = 6;
  tcp[12] = 10, tcp[15] = 1, tcp[16] = 10, tcp[19] = 2;
  // Byte 32 gives a TCP header of five words, and 0x80 in the high byte of the window makes 32768.
  // Without that header length the TCP check would have to judge a header of zero words.
  tcp[32] = 0x50, tcp[33] = PTUNNEL_ACK | PTUNNEL_URG | PTUNNEL_FIN, tcp[34] = 0x80, tcp[39] = 9;
  ptunnel_put32(tcp.data() + 24, 5);
  ptunnel_put32(tcp.data() + 28, 6);
  line = ptunnel_debug_print_packet_raw(tcp.data(), tcp.size(), text, sizeof text);
  EXPECT_EQ(line,
            " TCP 0040 bytes (05/0x00/00000/0x0/0000/064/006/0000) 10.0.0.1:0->10.0.0.2:0 F seq=5, ack=6, "
            "ws=32768, cs=0000ws=32768, cs=0009");
  bytes icmp(28, 0);
  // Type 3 takes its MTU from bytes 6 and 7 of the ICMP header, here 0x05DC, which is 1500. The
  // addresses and the time to live stay zero and are printed so.
  icmp[0] = 0x45, icmp[3] = 28, icmp[9] = 1, icmp[20] = 3, icmp[26] = 0x05, icmp[27] = 0xDC;
  line = ptunnel_debug_print_packet_raw(icmp.data(), icmp.size(), text, sizeof text);
  EXPECT_EQ(line,
            "ICMP 0028 bytes (05/0x00/00000/0x0/0000/000/001/0000) 0.0.0.0->0.0.0.0 "
            "Destination Unreachable (code=0, check=0x0000, mtu=1500)");
  // The same bytes under a protocol without a case: the label is IP, padded to four characters,
  // and just the addresses follow the header fields.
  icmp[9] = 99;
  line = ptunnel_debug_print_packet_raw(icmp.data(), icmp.size(), text, sizeof text);
  EXPECT_EQ(line, "  IP 0028 bytes (05/0x00/00000/0x0/0000/000/099/0000) 0.0.0.0->0.0.0.0");
  char small[10];
  // Ten bytes leave room for nine characters, so the line is cut right after the size, and what
  // would follow is dropped without harm to the terminator.
  EXPECT_STREQ(ptunnel_debug_print_packet_raw(icmp.data(), icmp.size(), small, sizeof small), "  IP 0028");
  // Ten bytes are too few for an IP header, so the check's message stands alone, without label or
  // header fields.
  EXPECT_STREQ(ptunnel_debug_print_packet_raw(icmp.data(), 10, text, sizeof text), "Malformed IP packet (size=10)");
}

}  // namespace
