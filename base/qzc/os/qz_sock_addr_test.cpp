/*
 * Checks socket addresses by taking text through the parser and back out through the writer, then
 * comparing the result with fixed tables and two independent implementations, Python's ipaddress
 * module and inet_pton. Further tests build addresses from raw values and pin down size, port,
 * equality and sort order, including the special answers for empty and Unix-domain addresses. The
 * tests share no state; the round-trip test needs a working Python interpreter.
 */
#include "base/qzc/os/qz_sock_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/python_oracle.h"

namespace {

std::string text_of(const qz_sock_addr &a) {
  char buf[160];
  qz_sock_addr_write(&a, buf, sizeof buf);
  return buf;
}

}  // namespace

TEST(SockAddr, ParseTable) {
  // The zone cases need an interface that exists on the machine, so the name of interface 1 is
  // looked up; "lo" is the starting value in case the lookup fails.
  const std::string loopback_name = [] {
    char name[IF_NAMESIZE] = "lo";
    if_indextoname(1, name);
    return std::string(name);
  }();
  const uint32_t lo_index = if_nametoindex(loopback_name.c_str());
  struct {
    std::string text;
    uint32_t flags;
    error_code result;
    std::string printed;
    uint32_t scope;
  } cases[] = {
      {"192.168.1.20:5060", 0, ERROR_SUCCESS, "192.168.1.20:5060", 0},
      {"192.168.1.20", 0, ERROR_SUCCESS, "192.168.1.20", 0},
      {"0.0.0.0:0", 0, ERROR_SUCCESS, "INVALID", 0},
      {"255.255.255.255:65535", 0, ERROR_SUCCESS, "255.255.255.255:65535", 0},
      {"192.168.1.256", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.300.2.3", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4.5", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1234.1.1.1", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4%" + loopback_name, 0, ERROR_INVALID_ARGUMENT, "", 0},
      // Ports are digits only and at most 65535.
      {"1.2.3.4:abc", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {":abc", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4:70000", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4:65536", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4:", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4:-1", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"1.2.3.4:+80", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"::1", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS, "0000:0000:0000:0000:0000:0000:0000:0001", 0},
      {"::1", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"::1:443", 0, ERROR_SUCCESS, "0000:0000:0000:0000:0000:0000:0000:0001:443", 0},
      {"::", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS, "INVALID", 0},
      {"fe80::1%" + loopback_name + ":5060", 0, ERROR_SUCCESS, "FE80:0000:0000:0000:0000:0000:0000:0001:5060",
       lo_index},
      {"fe80::1%no-such-if0:5060", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"::ffff:10.1.2.3", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS, "0000:0000:0000:0000:0000:FFFF:0A01:0203",
       0},
      {"1:2:3:4:5:6:1.2.3.4", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS,
       "0001:0002:0003:0004:0005:0006:0102:0304", 0},
      {"1:2:3:4:5:6:7:1.2.3.4", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"::ffff:1.2.300.4", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"::ffff:1.2.3", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7:8", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS, "0001:0002:0003:0004:0005:0006:0007:0008",
       0},
      {"abcd:EF01::", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_SUCCESS, "ABCD:EF01:0000:0000:0000:0000:0000:0000", 0},
      {"1::2::3", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7:8:9", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7::8", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7:12345", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:2:3:4:5:6:7:8:", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {":1:2:3:4:5:6:7", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"1:g::", QZ_SOCK_ADDR_PARSE_NO_PORT, ERROR_INVALID_ARGUMENT, "", 0},
      {"[::1]:80", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {"", 0, ERROR_INVALID_ARGUMENT, "", 0},
      {std::string(77, '1'), 0, ERROR_INVALID_ARGUMENT, "", 0},
      {std::string(78, '1'), 0, ERROR_OUT_OF_MEMORY, "", 0},
  };
  for (const auto &c : cases) {
    qz_sock_addr a;
    // The fill makes stray bytes visible both ways: a failed parse must leave all 128 bytes at
    // 0xAB, and a successful one must have zeroed those past the family's own size, for IPv4 bytes
    // 16 to 127.
    std::memset(&a, 0xAB, sizeof a);
    qz_sock_addr before = a;
    EXPECT_EQ(qz_sock_addr_parse_str_ext(&a, c.text.c_str(), c.flags), c.result) << c.text;
    if (c.result != ERROR_SUCCESS) {
      EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0) << "changed on failure: " << c.text;
      continue;
    }
    EXPECT_EQ(text_of(a), c.printed) << c.text;
    // Only sockaddr_in6 has a scope field, so the column means nothing for IPv4 rows.
    if (a.sa.sa_family == AF_INET6) {
      EXPECT_EQ(a.v6.sin6_scope_id, c.scope) << c.text;
    }
    // The value is usable as a sockaddr as it stands.
    for (size_t i = qz_sock_addr_get_sockaddr_size(&a); i < sizeof a; i++) ASSERT_EQ(a.bytes[i], 0) << c.text;
  }
}

// The fixed seed gives the same 300 addresses on each run: a third IPv4, a third IPv6 and a third
// IPv4-mapped IPv6. The masks on the plain IPv6 ones leave long runs of zeros, which Python
// shortens to "::". Each output line holds the bare address, the address with port, the port, and
// the full uppercase form the writer must produce.
TEST(SockAddr, RoundTripsAgainstPythonIpaddress) {
  const char *script = R"(
import ipaddress, random
r = random.Random(5)
for i in range(300):
    kind = i % 3
    port = r.randrange(0, 65536)
    if kind == 0:
        a = ipaddress.IPv4Address(r.getrandbits(32))
        print(str(a), f'{a}:{port}', port, str(a))
    else:
        if kind == 1:
            a = ipaddress.IPv6Address(r.getrandbits(128) & r.choice([(1 << 128) - 1, 0xffff << 64 | 0xffff, 0xffff0000ffff, (1 << 64) - 1]))
        else:
            a = ipaddress.IPv6Address('::ffff:' + str(ipaddress.IPv4Address(r.getrandbits(32))))
        print(str(a), f'{a}:{port}', port, a.exploded.upper())
)";
  auto lines = split_lines(python_output(script));
  // Without this count, a script that printed nothing would let the loop below pass with no
  // address checked.
  ASSERT_EQ(lines.size(), 300u);
  for (const auto &line : lines) {
    char bare[80], with_port[96], printed[64];
    unsigned port;
    // Each width is one less than its buffer, leaving room for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "%79s %95s %u %63s", bare, with_port, &port, printed), 4) << line;
    qz_sock_addr a, b;
    // The flag is needed for the bare form, because the last group of an IPv6 address would
    // otherwise be read as a port.
    ASSERT_EQ(qz_sock_addr_parse_str_ext(&a, bare, QZ_SOCK_ADDR_PARSE_NO_PORT), ERROR_SUCCESS) << line;
    ASSERT_EQ(qz_sock_addr_parse_str(&b, with_port), ERROR_SUCCESS) << line;
    char text[64];
    qz_sock_addr_write_addr(&a, text, sizeof text);
    EXPECT_STREQ(text, printed) << line;
    // Only b was given a port, so this also shows that the comparison leaves the port out.
    EXPECT_TRUE(qz_sock_addr_equals_addr(&a, &b)) << line;
    EXPECT_EQ(qz_sock_addr_get_port(&b), port) << line;
    // The platform's own parser agrees on the bytes.
    uint8_t native[16];
    // A colon decides the family, so IPv4-mapped addresses count as IPv6 and are compared over 16
    // bytes.
    int family = std::strchr(bare, ':') ? AF_INET6 : AF_INET;
    ASSERT_EQ(inet_pton(family, bare, native), 1) << line;
    EXPECT_EQ(qz_sock_addr_get_family(&a), family);
    EXPECT_EQ(std::memcmp(native, family == AF_INET6 ? qz_sock_addr_get_addr6(&a) : (const uint8_t *)&a.v4.sin_addr,
                          family == AF_INET6 ? 16 : 4),
              0)
        << line;
  }
}

TEST(SockAddr, ConstructorsQueriesAndComparison) {
  qz_sock_addr e1, e2, v4a, v4b, v6, un;
  qz_sock_addr_clear(&e1);
  qz_sock_addr_zero(&e2);
  // Empty addresses match by address but are not equal as whole values, so qz_sock_addr_equals
  // cannot be used to detect emptiness.
  EXPECT_FALSE(qz_sock_addr_equals(&e1, &e2));
  EXPECT_TRUE(qz_sock_addr_equals_addr(&e1, &e2));
  EXPECT_TRUE(qz_sock_addr_is_empty(&e1));
  EXPECT_FALSE(qz_sock_addr_is_valid(&e1));
  EXPECT_EQ(text_of(e1), "INVALID");
  EXPECT_EQ(qz_sock_addr_get_sockaddr_size(&e1), 0u);
  char buf[16];
  qz_sock_addr_write_addr(&e1, buf, sizeof buf);
  EXPECT_STREQ(buf, "null");
  EXPECT_EQ(qz_sock_addr_write(nullptr, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "NULL");

  // The address goes in network order and the port in host order; swapping either would give
  // another endpoint on a little-endian machine.
  qz_sock_addr_construct_addr4_port(&v4a, htonl(0x7f000001), 8080);
  qz_sock_addr_construct_addr4_port(&v4b, htonl(0x7f000001), 8081);
  EXPECT_EQ(qz_sock_addr_get_port(&v4a), 8080);
  EXPECT_EQ(qz_sock_addr_get_sockaddr_size(&v4a), sizeof(sockaddr_in));
  EXPECT_TRUE(qz_sock_addr_equals_addr(&v4a, &v4b));
  EXPECT_FALSE(qz_sock_addr_equals(&v4a, &v4b));
  qz_sock_addr_set_port(&v4b, 8080);
  EXPECT_TRUE(qz_sock_addr_equals(&v4a, &v4b));
  EXPECT_FALSE(qz_sock_addr_is_inaddrany(&v4a));

  uint64_t high = 0, low = 0;
  // The words hold address bytes in memory order, so byte 7 of low is the last address byte.
  // Writing low = 1 on a little-endian machine would set address byte 8 instead and print 0100 in
  // the fifth group.
  reinterpret_cast<uint8_t *>(&low)[7] = 1;
  qz_sock_addr_construct_addr6_port(&v6, high, low, 443);
  EXPECT_EQ(text_of(v6), "0000:0000:0000:0000:0000:0000:0000:0001:443");
  EXPECT_EQ(qz_sock_addr_get_sockaddr_size(&v6), sizeof(sockaddr_in6));
  EXPECT_FALSE(qz_sock_addr_equals_addr(&v4a, &v6));

  ASSERT_EQ(qz_sock_addr_construct_unix_path(&un, "/tmp/q.sock"), ERROR_SUCCESS);
  EXPECT_TRUE(qz_sock_addr_is_valid(&un));
  EXPECT_EQ(qz_sock_addr_get_port(&un), 0xffff);
  EXPECT_EQ(text_of(un), "/tmp/q.sock:65535");
  // A Unix-domain address does not even equal itself under either comparison, so code looking for
  // one must compare paths.
  EXPECT_FALSE(qz_sock_addr_equals(&un, &un));
  EXPECT_FALSE(qz_sock_addr_equals_addr(&un, &un));
  EXPECT_EQ(qz_sock_addr_get_sockaddr_size(&un), sizeof(sockaddr_un));
  // A path that does not fit is refused, never cut.
  EXPECT_EQ(qz_sock_addr_construct_unix_path(&un, std::string(108, 'p').c_str()), ERROR_INVALID_ARGUMENT);
  // The refused call also wipes what un held before, so /tmp/q.sock is gone. On Linux sun_path has
  // 108 bytes, and 108 characters leave no room for the terminator.
  EXPECT_TRUE(qz_sock_addr_is_empty(&un));

  // Output is cut like snprintf and reports what it wanted.
  char small[8];
  // 9 is the length of the address part, 127.0.0.1. A result not below the buffer size, here 8,
  // marks cut text; 7 characters and the terminator are kept.
  EXPECT_EQ(qz_sock_addr_write(&v4a, small, sizeof small), 9);
  EXPECT_STREQ(small, "127.0.0");
}

TEST(SockAddr, LessThanOrder) {
  // IPv4 orders by the last octet first (little-endian read), then by port bytes read little-endian.
  const char *sorted[] = {"9.9.9.1:1", "1.1.1.2:256", "1.1.1.2:1", "1.1.1.2:2", "::1:1", "::2:1", "1::1:1"};
  std::vector<qz_sock_addr> addrs(std::size(sorted));
  for (size_t i = 0; i < addrs.size(); i++) ASSERT_EQ(qz_sock_addr_parse_str(&addrs[i], sorted[i]), ERROR_SUCCESS);
  // All pairs are tried in both directions, and each address against itself, which must not be
  // less.
  for (size_t i = 0; i < addrs.size(); i++)
    for (size_t j = 0; j < addrs.size(); j++)
      EXPECT_EQ(qz_sock_addr_less_than(&addrs[i], &addrs[j]), i < j) << sorted[i] << " < " << sorted[j];
  qz_sock_addr u1, u2;
  qz_sock_addr_construct_unix_path(&u1, "/a");
  qz_sock_addr_construct_unix_path(&u2, "/b");
  // Neither path sorts before the other, so a sorted container using this order treats the two as
  // the same key.
  EXPECT_FALSE(qz_sock_addr_less_than(&u1, &u2));
  EXPECT_FALSE(qz_sock_addr_less_than(&u2, &u1));
}
