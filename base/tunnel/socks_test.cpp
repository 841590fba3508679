// SOCKS messages: the published vectors, and the codec's bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/tunnel/socks.h"
#include "tests/support/log_capture.h"

namespace {

// The port is given in host order; the expected strings below show it big-endian.
qz_sock_addr v4(const char *ip, uint16_t port) {
  qz_sock_addr a;
  qz_sock_addr_construct_addr4_port(&a, inet_addr(ip), port);
  return a;
}

// N is deduced from the array, so the whole message is compared and a length that differs from the
// expected text fails the test.
template <size_t N>
std::string hex(const uint8_t (&b)[N]) {
  // Two digits for each byte and one terminator. Each snprintf writes its own NUL, which the next
  // one overwrites, and the last one ends the string.
  char out[2 * N + 1];
  for (size_t i = 0; i < N; i++) snprintf(out + 2 * i, 3, "%02X", b[i]);
  return out;
}

TEST(Socks, Requests) {
  uint8_t auth[3], req[10], udp[10], s4[9];
  proxy_socks5_create_auth_msg(auth);
  EXPECT_EQ(hex(auth), "050100");
  qz_sock_addr a = v4("10.0.0.1", 5000);
  proxy_socks5_create_request_msg(req, PROXY_SOCKS5_UDP_ASSOCIATE, &a);
  EXPECT_EQ(hex(req), "050300010A0000011388");
  proxy_socks5_create_udp_header(udp, &a);
  EXPECT_EQ(hex(udp), "000000010A0000011388");
  qz_sock_addr t = v4("169.254.192.193", 443);
  proxy_socks4_create_request(s4, &t);
  EXPECT_EQ(hex(s4), "040101BBA9FEC0C100");
}

TEST(Socks, Replies) {
  // Each case feeds one parser and checks both its result and its log line; a null line means that
  // nothing may be logged.
  struct {
    std::vector<uint8_t> bytes;
    // Parsers with different array bounds fit this one pointer type because array parameters are
    // pointers.
    error_code (*check)(const uint8_t *);
    error_code want;
    const char *line;
  } cases[] = {
      {{0, 90, 0, 0, 0, 0, 0, 0}, proxy_socks4_parse_reply, ERROR_SUCCESS, "SOCKS4 reply (status=0x5A)"},
      {{4, 90, 1, 2, 3, 4, 5, 6}, proxy_socks4_parse_reply, ERROR_SUCCESS, "SOCKS4 reply (status=0x5A)"},
      {{0, 91, 0, 0, 0, 0, 0, 0}, proxy_socks4_parse_reply, ERROR_UNKNOWN,
       "SOCKS proxy rejected tunnel request (status=91)"},
      {{5, 0}, proxy_socks5_parse_auth_reply, ERROR_SUCCESS, "SOCKS auth response (version=5, status=0)"},
      {{5, 0xFF}, proxy_socks5_parse_auth_reply, ERROR_UNKNOWN, "SOCKS proxy doesn't support \"no authentication\""},
      {{4, 0}, proxy_socks5_parse_auth_reply, ERROR_UNKNOWN, "Unknown SOCKS proxy version (version=4)"},
      {{5, 0, 0, 3, 127, 0, 0, 1, 0x13, 0x88}, proxy_socks5_parse_request_reply, ERROR_SUCCESS,
       "SOCKS request reply (version=5, status=0, addr_type=3, addr=127.0.0.1:5000)"},
      {{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, proxy_socks5_parse_request_reply, ERROR_UNKNOWN,
       "SOCKS proxy rejected request (status=1)"},
      {{6, 0, 0, 1, 0, 0, 0, 0, 0, 0}, proxy_socks5_parse_request_reply, ERROR_UNKNOWN,
       "Unknown SOCKS proxy version (version=6)"},
      {{0, 0, 0x81, 1, 0, 0, 0, 0, 0, 0}, proxy_socks5_parse_udp_header, ERROR_UNKNOWN,
       "Fragmentation not supported (frag=1, eof=1)"},
      {{0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, proxy_socks5_parse_udp_header, ERROR_UNKNOWN,
       "Unsupported address type (addr_type=3)"},
      {{7, 7, 0, 1, 0, 0, 0, 0, 0, 0}, proxy_socks5_parse_udp_header, ERROR_SUCCESS, nullptr},
  };
  for (auto &c : cases) {
    log_capture logs(DEBUG_LEVEL_INFO);
    EXPECT_EQ(c.check(c.bytes.data()), c.want);
    if (c.line) {
      // The wanted line is printed on failure, as the loop would not otherwise tell which case
      // broke.
      EXPECT_TRUE(logs.has(c.line)) << c.line;
    } else {
      EXPECT_TRUE(logs.take().empty());
    }
  }
}

}  // namespace
