// The "version", "options" and "debug" parts: the build, the endpoint's
// settings and packet capture.

#include "phone/action/action_state.h"
#include "phone/action/state_parts.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/model/model.h"
#include "phone/net/tunnel/tunnel_capture.h"

namespace {

// Callers that fail state_caller_has with this value still get a "version" part, but without
// revisions, the firmware string or the build stamp.
constexpr int FULL = 17;

int64_t below_or_minus_one(uint32_t value, uint32_t limit) { return value < limit ? value : -1; }

error_code render_adjunct(action *a, arbitree_node *object) {
  controller_device_attached device;
  controller_device_get_attached(&device);
  // Type 0 leaves the "adjunct" object out altogether and still counts as success.
  if (device.type == 0) return ERROR_SUCCESS;
  bool full = state_caller_has(a, FULL);
  // For callers without full access these three types look the same as nothing attached, so the
  // object must not be created before this test.
  if (!full && (device.type == 3 || device.type == 8 || device.type == 9)) return ERROR_SUCCESS;
  arbitree_node *adjunct = nullptr;
  error_code err = arbitree_add_object_to_object(object, &adjunct, "adjunct");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(adjunct, "type", below_or_minus_one(device.type, 10));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(adjunct, "version", device.version);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectf(adjunct, "version_string", "%p{fw}", &device.version);
  if (err == ERROR_SUCCESS && full) err = arbitree_add_integer_to_object(adjunct, "revision", device.revision);
  // The name lookup is asked only for types 1 to 7; type 8, for example, reaches a full caller
  // with an empty type_string.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_object(adjunct, "type_string",
                                        device.type >= 1 && device.type <= 7 ? model_device_to_str(device.type) : "");
  return err;
}

// Adds fields in a chain where the first error skips everything after it and is returned, so a
// failure can leave the object partly filled.
error_code render_version(action *a, arbitree_node *object) {
  unsigned version = quorvane_encoded_version();
  error_code err = arbitree_add_integer_to_object(object, "version", version);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object(object, "version_string", QZ_BUILD_VERSION);
  if (err == ERROR_SUCCESS && state_caller_has(a, FULL)) {
    const model_phone_t *phone = model_get_phone();
    err = arbitree_add_string_to_objectf(object, "fw_version_string", "%p{fw} (%u)", &phone->fw_version,
                                         phone->fw_revision);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "revision", QZ_BUILD_NUMBER);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object(object, "build_stamp", build_stamp());
  }
  // The adjunct is tried only when the fields before it went in; the earlier error is passed on
  // unchanged.
  return err == ERROR_SUCCESS ? render_adjunct(a, object) : err;
}

error_code render_network_options(arbitree_node *object) {
  const model_phone_t *phone = model_get_phone();
  const model_local_settings_t *local = &phone->local;
  // Read once so that test_running and media_availability describe the same moment: a value of 8
  // gives true and 8, a value of 7 gives false and 7.
  uint32_t availability = controller_bandwidth_test_media_availability();
  arbitree_node *net = nullptr;
  error_code err = arbitree_add_object_to_object(object, &net, "network");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(net, "send_bandwidth", phone->send_bandwidth);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(net, "receive_bandwidth", phone->receive_bandwidth);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_boolean_to_object(net, "test_running", availability == 8 || availability == 9);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(net, "media_availability", availability);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(net, "dhcp_enabled", local->dhcp != 0);
  // Holds pointers rather than values because the %p{ip} format is given the address of the field.
  const struct {
    const char *name;
    const uint32_t *address;
  } addresses[] = {{"ip", &local->static_ip},
                   {"netmask", &local->netmask},
                   {"gateway", &local->gateway},
                   {"nameserver", &local->nameserver}};
  // After an error the loop still goes round, but adds nothing more and keeps the first error.
  for (const auto &field : addresses) {
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectf(net, field.name, "%p{ip}", field.address);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(net, "auto_discovery", local->auto_discovery != 0);
  if (err == ERROR_SUCCESS) {
    // With automatic discovery off and an all-ones address, the phone's MAC address is written in
    // place of an IP address. Bytes 0, 26, 43, 1, 2, 3 become "00:1A:2B:01:02:03", so readers of
    // provisioning_ip must accept both forms.
    if (!local->auto_discovery && local->provisioning_ip == 0xFFFFFFFFu) {
      const uint8_t *m = phone->mac_address;
      err = arbitree_add_string_to_objectf(net, "provisioning_ip", "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2],
                                           m[3], m[4], m[5]);
    } else {
      err = arbitree_add_string_to_objectf(net, "provisioning_ip", "%p{ip}", &local->provisioning_ip);
    }
  }
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(net, "net_port_speed", below_or_minus_one(local->net_port_speed, 6));
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(net, "pc_port_speed", below_or_minus_one(local->pc_port_speed, 6));
  return err;
}

error_code render_options(action *, arbitree_node *object) {
  const model_pushed_settings_t *pushed = &model_get_phone()->pushed;
  uint32_t order = pushed->directory_contact_order;
  error_code err = arbitree_add_integer_to_object(object, "brightness", pushed->brightness);
  // Shifts the stored order down by one: 1 becomes 0 and 2 becomes 1, while other values, 0
  // included, become -1.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "directory_contact_order", order == 1 ? 0 : order == 2 ? 1 : -1);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "ringtone", below_or_minus_one(pushed->ringtone, 8));
  // The nested "network" object comes last and is skipped when one of the plain settings could not
  // be added.
  return err == ERROR_SUCCESS ? render_network_options(object) : err;
}

error_code render_debug(action *, arbitree_node *object) {
  int64_t size = 0;
  bool active = tunnel_debug_pcap_active(&size);
  error_code err = arbitree_add_boolean_to_object(object, "pcap_active", active);
  // The size is written only during a capture, so an absent pcap_size means none is active, not
  // that the capture is empty.
  if (err == ERROR_SUCCESS && active) err = arbitree_add_integer_to_object(object, "pcap_size", size);
  return err;
}

// Each row ties a state type and its name to the renderer that fills it. "version" needs only the
// basic feature, so render_version checks the caller again before adding its restricted fields;
// "options" and "debug" ask for the full feature here and their renderers do no check of their
// own.
state_handler version_parts[] = {
    {nullptr, STATE_TYPE_VERSION, "version", ACTION_FEATURE_BASIC, false, render_version, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_OPTIONS, "options", ACTION_FEATURE_FULL, true, render_options, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_DEBUG, "debug", ACTION_FEATURE_FULL, true, render_debug, nullptr, 0, 0, 0, false},
};

}  // namespace

STATE_REGISTER_GROUP(version, version_parts)
