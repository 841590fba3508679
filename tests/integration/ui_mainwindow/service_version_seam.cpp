// The core built for tests that start it with the service's address given
// (pbx_ip), which skips the upgrade step: the signalling version the
// service's upgrade server tells a full sign-in, and which a fast sign-in
// takes from its cached record, is put in the phone model before the
// signalling connection starts, as either would have it. The stand-in is
// told the same version (its --client-version), so both sides speak it.
#include "phone/common/model/model.h"

extern "C" void __real__Z22controller_evsip_startv();

extern "C" void __wrap__Z22controller_evsip_startv() {
  model_phone_t *phone = model_get_phone();
  phone->evsip_version[0] = 0;
  phone->evsip_version[1] = 15;
  __real__Z22controller_evsip_startv();
}
