#pragma once
// What provisioning's tests share: a model and phone loop made once per
// program, module state cleared before each test, and link-time wraps that
// record what provisioning hands to its neighbours.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/qzloop/qzloop_message.h"
#include "phone/common/model/model.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_parse.h"
#include "tests/support/model_test_env.h"

std::vector<int> &pushes();
std::vector<std::string> &invites_sent();
// From the n+1th invitation on, ERROR_OUT_OF_MEMORY; -1: never.
void refuse_invites_after(int n);
int networking_restarts();
std::string last_log_url();
uint32_t cached_stbc_count();
// PMSG_PROVISIONING_FINISHED_STATE and PMSG_PROVISIONING_AUTH_STATE values, in order.
std::vector<int> &finished_posts();
std::vector<int> &auth_posts();
// What the upgrade controller answers provisioning: upgrades disabled, a
// build downloading in the background (0 or 1; -1: its own answer).
void set_upgrade_answers(int disabled, int backgrounded);

class ProvisioningUnit : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;
};
