// Messaging on the wire: the real core against the stand-in service's IM
// role.
#include <string>
#include <vector>

#include "tests/support/signalling_fixture.h"

namespace {

const std::string fixture_file = std::string(QZ_SOURCE_DIR) + "/tools/service/im_conversations.json";

class ImCore : public SignallingFixture {
 protected:
  // The fixture with extra keys merged in.
  std::string fixture(const std::string &extra_keys) {
    std::string path = (root / "im.json").string();
    python_output("import json,sys; f=json.load(open(sys.argv[1])); f.update(json.loads(sys.argv[2])); "
                  "json.dump(f, open(sys.argv[3], 'w'))",
                  {fixture_file, extra_keys, path});
    return path;
  }
};

TEST_F(ImCore, AResponseToARequestNeverSentIsAcknowledgedAtOnce) {
  Service s = start_service({"--im", fixture(R"({"replay": [{"id": 77, "status": 0}]})")});
  start_core(s.address, s);
  ASSERT_TRUE(wait_records(s, "\"event\": \"im_ack\"", 1, 60));
  // The replayed answer went out before the end of responses; the core
  // acknowledged it with one 3095 carrying its id and nothing else.
  std::vector<std::string> order = record_values(
      s, "r['event'] in ('im_replayed', 'im_ack') or r.get('what') == 'IM_END_OF_RESPONSES'",
      "[r['event'], r.get('request_id'), r.get('what')]");
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], R"(["im_replayed", 77, null])");
  EXPECT_EQ(order[1], R"(["sent", null, "IM_END_OF_RESPONSES"])");
  EXPECT_EQ(order[2], R"(["im_ack", 77, null])");
  EXPECT_EQ(record_values(s, "r['event'] == 'im_request'", "[r['line'], r['request_ids']]"),
            std::vector<std::string>{R"(["3095 5216:u32=77", [77]])"});
  EXPECT_EQ(record_values(s, "r['event'] == 'violation'", "r['detail']"), std::vector<std::string>{});
}

}  // namespace
