#pragma once
// What the call, conference and endpoint action tests watch: the requests
// the builders try to send (the signalling connection is down in unit tests,
// so each is logged and refused) and the calls to the controllers' doubles.

#include <string>
#include <vector>

#include "base/qzc/debug/error.h"
#include "phone/common/model/model.h"
#include "tests/support/log_capture.h"

// Calls to the doubles, each as one line such as "dial_recent 3 0".
extern std::vector<std::string> double_calls;
// What the next dial or hang-up double answers.
extern error_code double_result;
extern uint32_t double_local_id;

inline void doubles_reset() {
  double_calls.clear();
  double_result = ERROR_SUCCESS;
  double_local_id = 0;
}

// The requests the builders tried to send, as "HOLD (key=0x301, val=5)".
inline std::vector<std::string> requests_tried(const std::vector<std::string> &lines) {
  static const std::string head = "Sending PBX message (ACTION, ";
  std::vector<std::string> out;
  for (const std::string &line : lines) {
    if (line.rfind(head, 0) != 0) continue;
    std::string rest = line.substr(head.size());
    size_t version = rest.find(", version=");
    size_t colon = rest.find("):", version);
    if (version == std::string::npos || colon == std::string::npos) continue;
    out.push_back(rest.substr(0, version) + rest.substr(colon + 2));
  }
  return out;
}

inline bool logged(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A call of the phone model with its local id, service id and state.
inline model_call_t *test_call(uint32_t local_id, uint32_t evsip_id, uint32_t state) {
  model_call_t *call = model_new_call(evsip_id);
  call->local_id = local_id;
  call->evsip_state = state;
  return call;
}
