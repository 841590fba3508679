// The cached connection record's JSON against a JSON schema written from
// its table (python3-jsonschema): every record the writer makes is valid,
// every mutant the schema rejects is rejected by the reader with 13 and the
// error line that names where it is.
#include "phone/schema/settings/settings_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_oracle.h"

namespace {

const std::string schema_file = std::string(QZ_SOURCE_DIR) + "/phone/schema/settings/settings_connection.schema.json";

// Owns one dynamic arbitree for the length of a scope, so an ASSERT that leaves a test early still
// frees it. Keep it a local and do not copy it: a copy would destroy the same tree a second time.
struct doc {
  arbitree tree;
  doc() { arbitree_init_dynamic(&tree, 4096); }
  ~doc() { arbitree_destroy(&tree); }
  arbitree_node *root() { return arbitree_get_root(&tree); }
};

// Uses EXPECT because gtest's ASSERT only compiles in functions returning void. The next call
// overwrites the static buffer, but the return has by then copied the text into a string.
std::string to_json(const settings_connection &c) {
  doc d;
  EXPECT_EQ(phone_settings_connection_to_json(&c, d.root()), ERROR_SUCCESS);
  static char text[65536];
  EXPECT_EQ(arbitree_to_json(d.root(), text, sizeof text), ERROR_SUCCESS);
  return text;
}

// Fills consecutive ports, so a count of 3 from 10 gives 10, 11, 12. The count must not pass 16,
// the size of the array; slots after it keep what they had.
void set_ports(tunnel_port_setting *s, int count, uint16_t first) {
  s->count = count;
  for (int i = 0; i < count; i++) s->ports[i] = static_cast<uint16_t>(first + i);
}

// Builds a valid record for variants 0 to 3: 2 has an empty log URL, and 3 pushes many fields to
// their limits. The result depends on the variant alone, so a test can call it again for the
// expected value.
settings_connection record(int variant) {
  settings_connection c;
  // Clears the slots past each count as well, which the memcmp of the ports relies on, and leaves
  // the terminating zero that the 383-byte URL fill needs.
  std::memset(&c, 0, sizeof c);
  qz_sock_addr_parse_str(&c.pbx_addr, variant % 2 ? "192.0.2.10:5152" : "2001:db8::7:5152");
  std::snprintf(c.log_server_url, sizeof c.log_server_url, "%s", variant == 2 ? "" : "https://log.example/log");
  // The longest URL that fits: bytes 0 to 382 become 'u' and byte 383 is still zero from the
  // memset, so the string ends inside the 384-byte array.
  if (variant == 3) std::memset(c.log_server_url, 'u', 383);
  c.tunnel_keepalive_interval = variant == 3 ? INT64_MIN : 25;
  c.evsip_major = variant == 3 ? UINT32_MAX : 3;
  c.evsip_minor = 7;
  c.fw_revision = 136821;
  // Above INT32_MAX, so a trip through a signed 32-bit integer would change it.
  c.fw_version = 0xF0000000u;
  c.tunnel_tos = variant == 3 ? 9999 : 46;
  // The product is taken before the remainder, so variants 0 to 3 give counts 1, 3, 5 and 7,
  // within the allowed 1 to 8.
  c.selector.count = 1 + variant * 2 % 8;
  // Used entries run 3, 2, 1, 0, -1 and so on, so negative values are covered from count 5. The 99
  // marks unused entries: if one were carried into the JSON and back, the check for 0 would fail.
  for (int i = 0; i < 8; i++) c.selector.order[i] = i < c.selector.count ? 3 - i : 99;
  set_ports(&c.selector.ports.udp, variant == 3 ? 16 : 2, 5000);
  set_ports(&c.selector.ports.fake_tcp, 0, 0);
  set_ports(&c.selector.ports.real_tcp, 1, 65535);
  // Gives 0, 3, 6 and 0 addresses for variants 0 to 3, since 9 % 9 is 0.
  c.stbc_addrs_length = static_cast<uint32_t>(variant * 3 % 9);
  for (uint32_t i = 0; i < c.stbc_addrs_length; i++) {
    char text[64];
    // Even indexes make IPv6 and odd ones IPv4, each ending in i + 1. The text holds no port,
    // hence the parse flag below.
    std::snprintf(text, sizeof text, i % 2 ? "198.51.100.%u" : "2001:db8::%u", i + 1);
    qz_sock_addr_parse_str_ext(&c.stbc_addrs[i], text, QZ_SOCK_ADDR_PARSE_NO_PORT);
  }
  return c;
}

// Takes the schema path and then the JSON texts, and prints one verdict per text in the same
// order, which lets the test match verdicts to variants by index.
const char *const validate = R"PY(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
v = jsonschema.Draft7Validator(schema)
for text in sys.argv[2:]:
    print('valid' if v.is_valid(json.loads(text)) else 'invalid')
)PY";

TEST(SettingsConnection, WrittenRecordsMatchTheSchemaAndReadBack) {
  // The schema path takes index 0, so the text of variant n is args[n + 1] throughout.
  std::vector<std::string> args = {schema_file};
  for (int variant = 0; variant < 4; variant++) args.push_back(to_json(record(variant)));
  auto verdicts = split_lines(python_output(validate, args));
  ASSERT_EQ(verdicts.size(), 4u);
  for (int variant = 0; variant < 4; variant++) {
    EXPECT_EQ(verdicts[variant], "valid") << args[variant + 1];
    // got can start uninitialised because the reader clears the record before filling it.
    settings_connection want = record(variant), got;
    doc d;
    ASSERT_EQ(arbitree_from_json(&d.tree, args[variant + 1].c_str()), ERROR_SUCCESS);
    ASSERT_EQ(phone_json_to_settings_connection(d.root(), &got), ERROR_SUCCESS) << args[variant + 1];
    EXPECT_TRUE(qz_sock_addr_equals(&got.pbx_addr, &want.pbx_addr));
    EXPECT_STREQ(got.log_server_url, want.log_server_url);
    EXPECT_EQ(got.tunnel_keepalive_interval, want.tunnel_keepalive_interval);
    EXPECT_EQ(got.evsip_major, want.evsip_major);
    EXPECT_EQ(got.fw_version, want.fw_version);
    EXPECT_EQ(got.tunnel_tos, want.tunnel_tos);
    EXPECT_EQ(got.stbc_addrs_length, want.stbc_addrs_length);
    for (uint32_t i = 0; i < want.stbc_addrs_length; i++)
      EXPECT_TRUE(qz_sock_addr_equals_addr(&got.stbc_addrs[i], &want.stbc_addrs[i])) << i;
    EXPECT_EQ(got.selector.count, want.selector.count);
    // Entries beyond the counts are not carried: they read back as 0.
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(got.selector.order[i], i < want.selector.count ? want.selector.order[i] : 0);
    // A byte comparison is enough here: the struct has no padding, and unused ports are zero on
    // both sides.
    EXPECT_EQ(std::memcmp(&got.selector.ports, &want.selector.ports, sizeof got.selector.ports),
              0);
  }
}

// Each mutant of a valid record: the path and message the reader logs.
const char *const mutate = R"PY(
import json, sys, copy, jsonschema
schema = json.load(open(sys.argv[1]))
base = json.loads(sys.argv[2])
v = jsonschema.Draft7Validator(schema)
def m(fn, path, message):
    d = copy.deepcopy(base)
    r = fn(d)
    d = d if r is None else r
    print(json.dumps(d) + '\t' + path + '\t' + message + '\t' + ('valid' if v.is_valid(d) else 'invalid'))
sel = 'settings_connection.tunnel_selector'
m(lambda d: d.pop('tunnel_tos') and None, 'settings_connection', "expected property 'tunnel_tos' not found")
m(lambda d: d.update(foo=1), 'settings_connection', "found additional property 'foo', but !allow_additional_properties")
m(lambda d: d.update(stbc_addrs=['10.0.0.%d' % i for i in range(9)]), 'settings_connection.stbc_addrs', 'array size too large: 9 > 8')
m(lambda d: d['tunnel_selector'].update(count=0), sel + '.count', 'int out of range: 0 < 1')
m(lambda d: d['tunnel_selector'].update(count=9), sel + '.count', 'int out of range: 9 > 8')
m(lambda d: d['tunnel_selector']['ports']['udp'].update(ports=[1, 70000]), sel + '.tunnel_port_settings.tunnel_port_setting.ports', 'int out of range: 70000 > 65535')
m(lambda d: d['tunnel_selector']['ports']['fake_tcp'].update(count=17), sel + '.tunnel_port_settings.tunnel_port_setting.count', 'int out of range: 17 > 16')
m(lambda d: d['tunnel_selector']['ports'].pop('real_tcp') and None, sel + '.tunnel_port_settings', "expected property 'real_tcp' not found")
m(lambda d: d['tunnel_selector'].update(order=[1, 2.5]), sel + '.order', 'expected integer, got FLOATING')
m(lambda d: d.update(tunnel_tos=10000), 'settings_connection.tunnel_tos', 'int out of range: 10000 > 9999')
m(lambda d: d.update(evsip_major=-1), 'settings_connection.evsip_major', 'int out of range: -1 < 0')
m(lambda d: d.update(fw_version=4294967296), 'settings_connection.fw_version', 'int out of range: 4294967296 > 4294967295')
m(lambda d: d.update(evsip_minor='1'), 'settings_connection.evsip_minor', 'expected integer, got STRING')
m(lambda d: d.update(stbc_addrs_length=9), 'settings_connection.stbc_addrs_length', 'int out of range: 9 > 8')
m(lambda d: d.update(pbx_addr=5), 'settings_connection.pbx_addr', 'expected string, got INTEGER')
m(lambda d: d.update(log_server_url='x' * 384), 'settings_connection.log_server_url', 'string too long (>384): ' + 'x' * 384)
m(lambda d: d.update(stbc_addrs='a'), 'settings_connection.stbc_addrs', 'expected array, got STRING')
m(lambda d: d.update(stbc_addrs=[1]), 'settings_connection.stbc_addrs', 'expected string, got INTEGER')
m(lambda d: d.update(tunnel_selector=[]), sel, 'expected object, got ARRAY')
m(lambda d: [], 'settings_connection', 'expected object, got ARRAY')
)PY";

TEST(SettingsConnection, MutantsAreRejectedWithTheirPath) {
  std::string base = to_json(record(1));
  // Each script line changes one thing in a deep copy of variant 1. A lambda that returns None has
  // edited the copy in place, which is why the pops end in 'and None'; another result replaces the
  // whole document, as the final [] does.
  auto lines = split_lines(python_output(mutate, {schema_file, base}));
  ASSERT_EQ(lines.size(), 20u);
  for (const auto &line : lines) {
    // Splits JSON, path, message and verdict at the first three tabs. json.dumps escapes a tab
    // inside a string, so the first tab found is the separator.
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    std::string text = line.substr(0, a), where = line.substr(a + 1, b - a - 1),
                message = line.substr(b + 1, c - b - 1), verdict = line.substr(c + 1);
    EXPECT_EQ(verdict, "invalid") << text;
    doc d;
    ASSERT_EQ(arbitree_from_json(&d.tree, text.c_str()), ERROR_SUCCESS) << text;
    log_capture log(DEBUG_LEVEL_WARNING);
    settings_connection got;
    EXPECT_EQ(phone_json_to_settings_connection(d.root(), &got), ERROR_SYNTAX) << text;
    // Only the start and end of a log line are compared, leaving the text between them free. One
    // matching line among those captured is enough, because enclosing levels log the same failure
    // under their own shorter paths.
    std::string expected_start = "Error: " + where + ": [13]";
    bool found = false;
    for (const auto &l : log.lines)
      found |= l.rfind(expected_start, 0) == 0 && l.size() >= message.size() &&
               l.compare(l.size() - message.size(), message.size(), message) == 0;
    EXPECT_TRUE(found) << "want " << expected_start << " ... " << message << "\nfor " << text << "\ngot "
                       << (log.lines.empty() ? "" : log.lines[0]);
  }
}

TEST(SettingsConnection, NestedFailureIsReportedAtEachLevel) {
  settings_connection c = record(0);
  std::string text = to_json(c);
  // Relies on the writer's compact form with count first. The search text is 16 characters long,
  // the length replaced below, so only the 2 becomes 99 and the JSON stays well formed.
  size_t at = text.find("\"udp\":{\"count\":2");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 16, "\"udp\":{\"count\":99");
  doc d;
  ASSERT_EQ(arbitree_from_json(&d.tree, text.c_str()), ERROR_SUCCESS);
  log_capture log(DEBUG_LEVEL_WARNING);
  EXPECT_EQ(phone_json_to_settings_connection(d.root(), &c), ERROR_SYNTAX);
  // One line for the bad count and one for each enclosing member, innermost first: udp, ports,
  // tunnel_selector.
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_NE(log.lines[1].find("tunnel_port_settings.udp: [13]"), std::string::npos) << log.lines[1];
  EXPECT_NE(log.lines[1].find("phone_json_to_tunnel_port_setting_internal() failed"), std::string::npos);
  EXPECT_NE(log.lines[3].find("Error: settings_connection.tunnel_selector: [13]"), std::string::npos);
  EXPECT_NE(log.lines[3].find("phone_json_to_tunnel_selector_internal() failed"), std::string::npos);
}

TEST(SettingsConnection, WriterRefusesCountsOutOfRange) {
  struct {
    void (*change)(settings_connection *);
    const char *message;
  } cases[] = {
      {[](settings_connection *c) { c->tunnel_tos = 10000; }, "int out of range: 10000 > 9999"},
      {[](settings_connection *c) { c->stbc_addrs_length = 9; }, "stbc_addrs"},
      {[](settings_connection *c) { c->selector.count = 0; }, "int out of range: 0 < 1"},
      {[](settings_connection *c) { c->selector.ports.udp.count = 17; }, "int out of range: 17 > 16"},
  };
  for (const auto &k : cases) {
    // A fresh valid record for each case, so the refusal can only come from the one changed field.
    settings_connection c = record(0);
    k.change(&c);
    doc d;
    log_capture log(DEBUG_LEVEL_WARNING);
    EXPECT_EQ(phone_settings_connection_to_json(&c, d.root()), ERROR_SYNTAX) << k.message;
    EXPECT_TRUE(log.has(k.message)) << k.message;
  }
  tunnel_port_setting p = {};
  set_ports(&p, 3, 10);
  doc d;
  ASSERT_EQ(phone_tunnel_port_setting_to_json(&p, d.root()), ERROR_SUCCESS);
  char text[256];
  ASSERT_EQ(arbitree_to_json(d.root(), text, sizeof text), ERROR_SUCCESS);
  // Pins the writer's form: no spaces, count before ports, and only the first 3 of the 16 slots.
  EXPECT_STREQ(text, "{\"count\":3,\"ports\":[10,11,12]}");
  tunnel_port_setting back;
  EXPECT_EQ(phone_json_to_tunnel_port_setting(d.root(), &back), ERROR_SUCCESS);
  EXPECT_EQ(back.ports[2], 12);
}

}  // namespace
