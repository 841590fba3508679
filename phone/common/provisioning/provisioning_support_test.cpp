// The shared fixture and the link-time wraps of provisioning's tests.
#include <cstring>

#include "base/qzc/os/qz_sock_addr.h"
#include "phone/schema/settings/settings_connection.h"
#include "tests/support/provisioning_test_support.h"

namespace {

std::vector<int> push_log;
std::vector<std::string> invite_log;
// Negative: no invitation is refused.
int refuse_after = -1;
int restart_count = 0;
// Tells "not called yet" apart from a call with null, which the wrap records as "<default>".
std::string log_url = "<unset>";
uint32_t stbc_cached = 0;
std::vector<int> finished_log, auth_log;
// -1: the upgrade controller's own answer.
int upgrades_disabled = -1, upgrade_backgrounded = -1;

void on_finished(qzloop_message *m, void *) { finished_log.push_back(static_cast<int>(m->word1)); }
void on_auth(qzloop_message *m, void *) { auth_log.push_back(static_cast<int>(m->word1)); }

}  // namespace

// The logs are handed out by reference so that a test can clear them halfway through.
std::vector<int> &pushes() { return push_log; }
std::vector<std::string> &invites_sent() { return invite_log; }
void refuse_invites_after(int n) { refuse_after = n; }
int networking_restarts() { return restart_count; }
std::string last_log_url() { return log_url; }
uint32_t cached_stbc_count() { return stbc_cached; }
std::vector<int> &finished_posts() { return finished_log; }
std::vector<int> &auth_posts() { return auth_log; }
void set_upgrade_answers(int disabled, int backgrounded) {
  upgrades_disabled = disabled;
  upgrade_backgrounded = backgrounded;
}

extern "C" {
// The linker's wrap option sends calls of a symbol to __wrap_ and keeps the original under
// __real_. The names are mangled signatures (27 is the length of controller_upgrade_disabled), so
// a changed name or parameter list must be changed here too.
bool __real__Z27controller_upgrade_disabledv();
bool __real__Z34controller_upgrade_is_backgroundedv();
bool __wrap__Z27controller_upgrade_disabledv() {
  return upgrades_disabled < 0 ? __real__Z27controller_upgrade_disabledv() : upgrades_disabled != 0;
}
bool __wrap__Z34controller_upgrade_is_backgroundedv() {
  return upgrade_backgrounded < 0 ? __real__Z34controller_upgrade_is_backgroundedv() : upgrade_backgrounded != 0;
}
void __wrap__Z25state_update_push_by_typei(int type) { push_log.push_back(type); }
void __wrap__Z18networking_restartv() { restart_count++; }
void __wrap__Z26logging_remote_set_log_urlPKc(const char *text) { log_url = text ? text : "<default>"; }
void __wrap__Z23logging_remote_set_suidPKc(const char *) {}
error_code __wrap__Z25controller_invites_invitePKc(const char *address) {
  // Logged before the refusal is decided: with a limit of 2 the third address is refused and still
  // appears in the log.
  invite_log.push_back(address);
  if (refuse_after >= 0 && static_cast<int>(invite_log.size()) > refuse_after) return ERROR_OUT_OF_MEMORY;
  return ERROR_SUCCESS;
}
void __wrap__Z55controller_connection_cache_provisioning_server_resultsPK12qz_sock_addrjPK15tunnel_selectorlj(
    const qz_sock_addr *, uint32_t count, const tunnel_selector *, int64_t, uint32_t) {
  stbc_cached = count;
}
}

void ProvisioningUnit::SetUpTestSuite() {
  // Runs once for each suite built on this fixture, but the loop, the model and the listeners are
  // made once per process.
  static bool made = false;
  if (made) return;
  made = true;
  model_test_env::get();
  ASSERT_EQ(ploop_create(), ERROR_SUCCESS);
  ASSERT_TRUE(model_create());
  ploop_message_listen_simple(PMSG_PROVISIONING_FINISHED_STATE, on_finished, nullptr);
  ploop_message_listen_simple(PMSG_PROVISIONING_AUTH_STATE, on_auth, nullptr);
}

void ProvisioningUnit::SetUp() {
  // Destroying first gives a clean start even when a test calls SetUp() again in its own loop.
  provisioning_destroy();
  provisioning_create();
  provisioning_default_config_server_name();
  model_phone_t *p = model_get_phone();
  p->local.token_present = 0;
  p->local.cached_credentials = 0;
  p->recovery_chunk = 0;
  p->provisioning_value = 0;
  // Cleared after provisioning is created, so nothing recorded on the way counts. The restart
  // count, the log address and the invitation limit carry over between tests.
  push_log.clear();
  invite_log.clear();
  finished_log.clear();
  auth_log.clear();
  set_upgrade_answers(-1, -1);
}

void ProvisioningUnit::TearDown() { provisioning_destroy(); }
