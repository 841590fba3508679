// The one video link to the video engine of the user-interface process: the
// core listens on seven Unix-domain sockets in the private run-time folder.
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/transport/pcomms.h"
#include "base/transport/pcomms_uds.h"
#include "phone/media/phone_media.h"

namespace {

// sockaddr_un's path on the platforms the engine runs on.
constexpr size_t MAX_SOCKET_PATH = 104;

pcomms instance;
pcomms_uds_params parameters;
error_code (*parameter_filler)(void *) = unix_domain_socket_params_init;
int mode;  // 0 none, 1 the link to the local video engine

}  // namespace

error_code unix_domain_socket_params_init(void *params) {
  auto *p = static_cast<pcomms_uds_params *>(params);
  char base[MAX_SOCKET_PATH];
  error_code err = mac_hollin2_socket_path_base(base, sizeof base);
  if (err != ERROR_SUCCESS) {
    QZ_ERROR(DEBUG_PMEDIA, "No folder for the video link sockets (%p{error})", &err);
    return err;
  }
  p->role = PCOMMS_UDS_ROLE_SERVER;
  for (int n = 0; n < PCOMMS_UDS_SOCKETS; n++) {
    char path[MAX_SOCKET_PATH];
    int w = snprintf(path, sizeof path, "%s%d", base, n);
    if (w < 0 || static_cast<size_t>(w) >= sizeof path) {
      QZ_ERROR(DEBUG_PMEDIA, "Video link socket path too long (%s%d)", base, n);
      return ERROR_TRUNCATED;
    }
    err = qz_sock_addr_construct_unix_path(&p->addresses[n], path);
    if (err != ERROR_SUCCESS) return err;
  }
  return ERROR_SUCCESS;
}

error_code phone_pcomms_create() {
  if (parameter_filler) {
    // Listening on sockets without a checked path would be worse than no link.
    error_code err = parameter_filler(&parameters);
    if (err != ERROR_SUCCESS) return err;
  }
  error_code err = pcomms_create(&instance, "unix_domain_socket");
  if (err != ERROR_SUCCESS) return err;
  err = pcomms_init(&instance, &parameters);
  if (err != ERROR_SUCCESS) return err;
  if (mode == 0) mode = 1;
  pcomms_connect(&instance, 0);
  return ERROR_SUCCESS;
}

pcomms *phone_pcomms_context() { return mode == 0 ? nullptr : &instance; }

error_code phone_pcomms_vmrs_switch() {
  mode = 1;
  return ERROR_SUCCESS;
}

void phone_pcomms_update() {
  if (mode == 1) pcomms_update(&instance);
}

bool phone_pcomms_is_connected() { return mode == 1 && pcomms_is_connected(&instance); }

void phone_pcomms_disconnect() {
  if (mode == 1) pcomms_disconnect(&instance);
}
